// Remote control's host side beside the VNC servers a Linux user would pick,
// on the same private 1920x1080 Xvfb, the same workloads, in the same run:
//   (a) an idle desktop, (b) a full-screen xterm scrolling text, (c) a
//   640x480 region animating at 30 fps.
// Columns: the Vorlan host loop (screen capture, tile encoder, secure channel
// on 127.0.0.1) read by a viewer that decodes every update and acknowledges it
// at once; x11vnc and x0vncserver, each with Tight and with ZRLE, read by a
// small RFB 3.8 client that asks for the next update as soon as one ends and
// only parses what it gets.
// Every server runs in a process of its own, so its CPU is read from /proc;
// the viewer's is this process's own.
// Then, for Vorlan alone: motion to photon (a block painted on the display
// until the viewer's decoded canvas holds it) and the time to the first
// picture of a session.
//
//   remote_vnc_bench [seconds=10] [windows=5] [rounds=1] [changes=50]
// VL_THREADS=n sets the host's worker threads; VL_VNC_WORKLOADS=a runs only
// the named workloads (of a, b, c).
//
// A column whose server (or the xterm of workload b) is not installed is
// skipped with a line saying so. Everything listens and connects on
// 127.0.0.1 only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "loopback_ssh.h"
#include "support/runtime.h"
#include "vl_core/async/runtime.h"
#include "support/secure_pair.h"
#include "vl_remote/capture.h"
#include "vl_remote/input.h"
#include "vl_session/desktop/desktop_host.h"
#include "vl_session/desktop/remote_view.h"
#include "vl_session/stream/stream.h"
#include "vl_session/desktop/viewer.h"
#include "vl_transport/secure.h"
#include "vl_transport/tcp.h"

// After our own headers: Xlib's macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace desktop = vl_session::desktop;
namespace remote = vl_proto::remote;

constexpr int W = 1920, H = 1080;
// Workload c's region.
constexpr int ANIM_X = 640, ANIM_Y = 300, ANIM_W = 640, ANIM_H = 480, ANIM_FPS = 30;
// Lines per second the xterm of workload b is given.
constexpr int TEXT_RATE = 600;
// The block of the motion-to-photon probe, away from the animated region.
constexpr int PROBE_X = 1600, PROBE_Y = 120, PROBE_SIDE = 96;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = size_t(std::ceil(p * double(v.size())));
  return v[std::min(v.size() - 1, i == 0 ? 0 : i - 1)];
}

std::string self_exe() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("/proc/self/exe") : p.string();
}

// The program's full path on PATH, or empty.
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    auto p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// ---------------------------------------------------------------- processes

// Process groups this bench started, killed on the way out whatever happens.
std::array<std::atomic<pid_t>, 64> g_groups{};

void remember(pid_t pid) {
  for (auto& g : g_groups) {
    pid_t none = 0;
    if (g.compare_exchange_strong(none, pid)) return;
  }
}
void forget(pid_t pid) {
  for (auto& g : g_groups) {
    pid_t p = pid;
    if (g.compare_exchange_strong(p, 0)) return;
  }
}
void kill_all_groups() {
  for (auto& g : g_groups)
    if (pid_t p = g.exchange(0); p > 0) ::kill(-p, SIGKILL);
}
void on_signal(int) {
  kill_all_groups();
  _exit(130);
}

struct SpawnOpts {
  std::string display;  // DISPLAY for the child, when not empty
  std::string log;      // stdout and stderr go here ("/dev/null" when empty)
  int stdout_fd = -1;   // instead of the log for stdout
};
SpawnOpts on(std::string display, std::string log, int stdout_fd = -1) {
  return SpawnOpts{std::move(display), std::move(log), stdout_fd};
}

// Starts `args` in a process group of its own; -1 when it cannot start.
pid_t spawn(const std::vector<std::string>& args, const SpawnOpts& o) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (o.display.empty() || std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
  if (!o.display.empty()) env.push_back("DISPLAY=" + o.display);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const std::string log = o.log.empty() ? "/dev/null" : o.log;
  if (o.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, o.stdout_fd, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setpgroup(&at, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, &at, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (rc != 0) return -1;
  remember(pid);
  return pid;
}

bool exited(pid_t pid) {
  int st = 0;
  return ::waitpid(pid, &st, WNOHANG) == pid;
}

// Ends the child's whole process group: politely, then not.
void stop_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  const auto t0 = Clock::now();
  bool gone = false;
  while (!(gone = exited(pid)) && since(t0) < 3) std::this_thread::sleep_for(10ms);
  ::kill(-pid, SIGKILL);  // the rest of the group, if any stayed
  if (!gone) ::waitpid(pid, nullptr, 0);
  forget(pid);
}

struct Child {
  pid_t pid = -1;
  Child() = default;
  explicit Child(pid_t p) : pid(p) {}
  Child(Child&& o) noexcept : pid(std::exchange(o.pid, -1)) {}
  Child& operator=(Child&& o) noexcept {
    stop();
    pid = std::exchange(o.pid, -1);
    return *this;
  }
  ~Child() { stop(); }
  void stop() {
    stop_child(pid);
    pid = -1;
  }
  bool running() const { return pid > 0; }
};

// ---------------------------------------------------------------- CPU time

const double TICK = double(::sysconf(_SC_CLK_TCK));

struct ProcStat {
  pid_t ppid = 0;
  double cpu = 0;  // user + system seconds
};

std::optional<ProcStat> proc_stat(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(f, s)) return std::nullopt;
  auto close = s.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(s.substr(close + 2));
  std::vector<std::string> tok;
  for (std::string t; in >> t && tok.size() < 14;) tok.push_back(t);
  if (tok.size() < 13) return std::nullopt;
  return ProcStat{pid_t(std::stol(tok[1])), (std::stod(tok[11]) + std::stod(tok[12])) / TICK};
}

// CPU seconds of a process and every process below it.
double tree_cpu(pid_t root) {
  if (root <= 0) return 0;
  std::map<pid_t, ProcStat> all;
  for (auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    if (auto st = proc_stat(pid_t(std::stol(name)))) all[pid_t(std::stol(name))] = *st;
  }
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto& [pid, st] : all)
      if (!tree.count(pid) && tree.count(st.ppid)) grew = tree.insert(pid).second;
  }
  double cpu = 0;
  for (pid_t p : tree)
    if (auto it = all.find(p); it != all.end()) cpu += it->second.cpu;
  return cpu;
}

double cpu_of(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
// This process less the calling thread: the viewer's threads, when the
// measuring thread calls it (its own reading of /proc is no viewer's work).
double viewer_cpu() {
  const double mine = cpu_of(RUSAGE_THREAD);
  return std::max(0.0, cpu_of(RUSAGE_SELF) - mine);
}

// ---------------------------------------------------------------- X server

struct XServer {
  Child proc;
  std::string display;
};

std::optional<XServer> start_xvfb(const std::string& log) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  const std::string screen = std::to_string(W) + "x" + std::to_string(H) + "x24";
  XServer x;
  x.proc = Child(spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp",
                        "-noreset", "+extension", "RANDR", "+extension", "DAMAGE", "+extension", "XFIXES"},
                       on("", log)));
  ::close(fds[1]);
  std::string number;
  char buf[32];
  for (ssize_t n; number.find('\n') == std::string::npos && (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    number.append(buf, size_t(n));
  ::close(fds[0]);
  while (!number.empty() && std::isspace(static_cast<unsigned char>(number.back()))) number.pop_back();
  if (!x.proc.running() || number.empty()) return std::nullopt;
  x.display = ":" + number;
  return x;
}

// ---------------------------------------------------------------- workloads (child modes)

// Workload b's text: lines of changing words, at `rate` lines a second, so
// that every frame scrolls and no two screens look alike.
int text_main(int rate) {
  static const char* words[] = {"remote", "desktop", "capture", "tile", "encoder", "frame", "viewer", "update",
                                "pixels", "scroll", "terminal", "compile", "warning:", "error", "src/file.cpp:",
                                "linking", "0x7ffd", "ok", "[ 42%]", "Building", "CXX", "object", "-O2", "done"};
  std::mt19937 rng(11);
  uint64_t line = 0;
  const auto t0 = Clock::now();
  std::string out;
  for (int tick = 1;; ++tick) {
    const uint64_t due = uint64_t(double(rate) * since(t0));
    out.clear();
    for (; line < due; ++line) {
      char head[32];
      const size_t start = out.size();
      std::snprintf(head, sizeof head, "%08llu ", static_cast<unsigned long long>(line));
      out += head;
      const size_t len = 40 + rng() % 240;
      while (out.size() - start < len) {
        out += words[rng() % (sizeof words / sizeof *words)];
        out += ' ';
      }
      out += '\n';
    }
    if (!out.empty() && std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return 0;
    if (std::fflush(stdout) != 0) return 0;
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(10 * tick));
  }
}

// Workload c: an override-redirect window whose whole content changes 30
// times a second, like a video: moving gradients and a bouncing ball.
int animate_main() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;
  const int scr = DefaultScreen(dpy);
  XSetWindowAttributes wa{};
  wa.override_redirect = True;
  wa.background_pixel = BlackPixel(dpy, scr);
  Window win = XCreateWindow(dpy, RootWindow(dpy, scr), ANIM_X, ANIM_Y, ANIM_W, ANIM_H, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWBackPixel, &wa);
  XMapRaised(dpy, win);
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  std::vector<uint32_t> px(size_t(ANIM_W) * ANIM_H);
  XImage* img = XCreateImage(dpy, DefaultVisual(dpy, scr), 24, ZPixmap, 0, reinterpret_cast<char*>(px.data()), ANIM_W,
                             ANIM_H, 32, ANIM_W * 4);
  if (!img) return 1;
  std::array<uint8_t, 1024> wave{};
  for (size_t i = 0; i < wave.size(); ++i) wave[i] = uint8_t(128 + 100 * std::sin(double(i) * 2 * M_PI / 256));
  const auto t0 = Clock::now();
  const auto period = std::chrono::nanoseconds(1'000'000'000 / ANIM_FPS);
  for (int n = 0;; ++n) {
    const double bx = 60 + std::fabs(std::fmod(n * 7.0, 2.0 * (ANIM_W - 120)) - (ANIM_W - 120));
    const double by = 60 + std::fabs(std::fmod(n * 5.0, 2.0 * (ANIM_H - 120)) - (ANIM_H - 120));
    for (int y = 0; y < ANIM_H; ++y) {
      uint32_t* row = px.data() + size_t(y) * ANIM_W;
      const double dy = y - by;
      for (int x = 0; x < ANIM_W; ++x) {
        uint32_t r = uint8_t(x / 3 + n * 2), g = uint8_t(y / 2 + n), b = wave[size_t(x + y + n * 8) & 1023];
        const double dx = x - bx;
        if (dx * dx + dy * dy < 50 * 50) r = 250, g = 240, b = uint8_t(40 + (n * 4) % 200);
        row[x] = r << 16 | g << 8 | b;
      }
    }
    XPutImage(dpy, win, gc, img, 0, 0, 0, 0, ANIM_W, ANIM_H);
    XSync(dpy, False);
    std::this_thread::sleep_until(t0 + period * (n + 1));
  }
}

// ---------------------------------------------------------------- the Vorlan host (child mode)

// Listens on 127.0.0.1, says its port on stdout, and runs one host session
// with the platform capturer and input sink until the viewer leaves.
// It runs on the program's own run time (VL_THREADS=n workers, default one
// per logical processor), so that what its workers cost while they wait is in
// the host's CPU as it is in the program's.
int host_main() {
  const char* threads = std::getenv("VL_THREADS");
  vl_core::async::Runtime rt(threads ? unsigned(std::max(1, std::atoi(threads)))
                                     : std::max(2u, std::thread::hardware_concurrency()));
  std::promise<void> ended;
  vl_core::async::spawn(rt.executor(), [](std::promise<void>& ended) -> asio::awaitable<void> {
    (void)co_await []() -> asio::awaitable<bool> {
    using asio::ip::tcp;
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor listener(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::printf("%u\n", unsigned(listener.local_endpoint().port()));
    std::fflush(stdout);
    auto c = co_await vl_transport::tcp::accept(listener);
    if (!c.ok()) co_return false;
    auto s = co_await vl_transport::secure::accept(std::move(*c), vl_test::random_key());
    if (!s.ok()) co_return false;
    desktop::HostOpts opts;
    opts.stop = std::make_shared<std::atomic<bool>>(false);
    opts.fps = 30;
    opts.grants.screen_view = true;
    std::unique_ptr<vl_remote::input::InputSink> input;
    if (auto in = vl_remote::input::platform(); in.ok()) {
      input = std::move(*in);
      opts.grants.input = true;
    }
    auto r = co_await desktop::host(std::move(s->reader), std::move(s->writer), std::move(opts),
                                    vl_remote::capture::platform, std::move(input));
    if (!r.ok()) std::fprintf(stderr, "host: %s\n", r.error().full_text().c_str());
    co_return r.ok();
    }();
    ended.set_value();
  }(ended));
  ended.get_future().wait();
  return 0;
}

// ---------------------------------------------------------------- what a column measures

struct Counters {
  std::atomic<uint64_t> updates{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::string error;
  void fail(std::string e) {
    std::lock_guard l(mu);
    if (error.empty()) error = std::move(e);
    failed = true;
  }
};

struct Column {
  std::string name;
  std::string skipped;  // why there are no figures
  double ups = 0;       // updates a second, median of the windows
  double mbps = 0;      // MB a second on the wire, median of the windows
  double bytes_per_update = 0;
  double host_cpu = 0;    // %, whole span
  double viewer_cpu = 0;  // %, whole span
  double xvfb_cpu = 0;    // %, whole span
  double host_ms_per_update = 0;
  double keyframe_ms = -1;  // Vorlan: secure channel up -> first picture decoded
  uint64_t updates = 0;
  double span_s = 0;
  double host_x_ms_per_update = 0;  // with the X server's extra work
};

struct Span {
  double seconds = 10;
  int windows = 5;
};

// Samples the counters and the processes' CPU over `span` after a warm-up.
void measure(Column& col, Counters& c, pid_t host, pid_t xvfb, const Span& span) {
  std::this_thread::sleep_for(2s);
  struct Sample {
    Clock::time_point t;
    uint64_t updates, bytes;
    double host, viewer, xvfb;
  };
  auto sample = [&] {
    return Sample{Clock::now(), c.updates.load(), c.bytes.load(), tree_cpu(host), viewer_cpu(), tree_cpu(xvfb)};
  };
  std::vector<Sample> s{sample()};
  const auto window = std::chrono::duration<double>(span.seconds / span.windows);
  for (int i = 0; i < span.windows && !c.failed; ++i) {
    std::this_thread::sleep_until(s.front().t + std::chrono::duration_cast<Clock::duration>(window * (i + 1)));
    s.push_back(sample());
  }
  if (c.failed) {
    std::lock_guard l(c.mu);
    col.skipped = "failed: " + c.error;
    return;
  }
  std::vector<double> ups, mbps;
  for (size_t i = 1; i < s.size(); ++i) {
    const double dt = std::chrono::duration<double>(s[i].t - s[i - 1].t).count();
    ups.push_back(double(s[i].updates - s[i - 1].updates) / dt);
    mbps.push_back(double(s[i].bytes - s[i - 1].bytes) / dt / 1e6);
  }
  const auto& a = s.front();
  const auto& b = s.back();
  const double dt = std::chrono::duration<double>(b.t - a.t).count();
  col.updates = b.updates - a.updates;
  col.span_s = dt;
  col.ups = median(ups);
  col.mbps = median(mbps);
  col.bytes_per_update = col.updates ? double(b.bytes - a.bytes) / double(col.updates) : 0;
  col.host_cpu = 100 * (b.host - a.host) / dt;
  col.viewer_cpu = std::max(0.0, 100 * (b.viewer - a.viewer) / dt);
  col.xvfb_cpu = 100 * (b.xvfb - a.xvfb) / dt;
  col.host_ms_per_update = col.updates ? 1000 * (b.host - a.host) / double(col.updates) : 0;
}

// ---------------------------------------------------------------- the Vorlan viewer

// Counts every byte the secure channel reads from the socket.
class CountingReader final : public vl_transport::ByteReader {
 public:
  CountingReader(vl_transport::BoxedReader inner, std::atomic<uint64_t>& n) : inner_(std::move(inner)), n_(n) {}
  asio::awaitable<std::pair<std::error_code, size_t>> read_some(std::span<uint8_t> buf) override {
    auto r = co_await inner_->read_some(buf);
    n_ += r.second;
    co_return r;
  }

 private:
  vl_transport::BoxedReader inner_;
  std::atomic<uint64_t>& n_;
};

struct ViewerTimes {
  Clock::time_point connect, secure, hello, first_picture;
  bool greeted = false, pictured = false;
  uint64_t first_bytes = 0;  // on the wire up to the first picture
};

// Called on the stand-in window's thread, under the view's lock, whenever
// the view holds a newer picture.
using OnPicture = std::function<void(const desktop::Canvas&)>;

// The viewer loop of the program over a secure channel to the host.
asio::awaitable<void> vorlan_viewer(uint16_t port, Counters& c, ViewerTimes& times,
                                    std::shared_ptr<desktop::RemoteView> view, fs::path downloads) {
  times.connect = Clock::now();
  auto conn = co_await vl_transport::tcp::connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  if (!conn.ok()) {
    c.fail("cannot connect to the host");
    co_return;
  }
  conn->reader = std::make_unique<CountingReader>(std::move(conn->reader), c.bytes);
  auto s = co_await vl_transport::secure::connect(std::move(*conn), vl_test::random_key());
  if (!s.ok()) {
    c.fail("no secure channel");
    co_return;
  }
  times.secure = Clock::now();
  auto [control, inbox] = desktop::viewer_channel(co_await asio::this_coro::executor);
  co_await desktop::view(std::move(s->reader), std::move(s->writer), std::move(inbox), std::move(view),
                         std::move(downloads), [](std::string) {});
}

// The host in its own process; the viewer loop on a run time of this one,
// and a thread that stands in for the window: at each of its frames it takes
// the changed rectangles (without uploading them anywhere) and notes new
// pictures. 60 frames a second as a window would, or every millisecond where
// a latency is measured.
struct VorlanSession {
  Child host;
  Counters counters;
  ViewerTimes times;
  std::shared_ptr<desktop::RemoteView> view = std::make_shared<desktop::RemoteView>();
  std::thread viewer, window;
  std::atomic<bool> stopping{false};
  fs::path downloads;

  bool start(const std::string& display, const std::string& log, OnPicture on_picture = {},
             Clock::duration window_frame = 16667us) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    host = Child(spawn({self_exe(), "--host"}, on(display, log, p[1])));
    ::close(p[1]);
    std::string line;
    char ch;
    while (::read(p[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(p[0]);
    const int port = std::atoi(line.c_str());
    if (!host.running() || port <= 0) return false;
    downloads = fs::temp_directory_path() / ("vl-vnc-bench-downloads-" + std::to_string(::getpid()));
    viewer = std::thread([this, port] {
      vl_test::Runtime rt(2);
      rt.run([](uint16_t port, Counters& c, ViewerTimes& t, std::shared_ptr<desktop::RemoteView> v,
                fs::path d) -> asio::awaitable<bool> {
        co_await vorlan_viewer(port, c, t, std::move(v), std::move(d));
        co_return true;
      }(uint16_t(port), counters, times, view, downloads));
    });
    window = std::thread([this, on_picture, window_frame] {
      uint64_t seen = 0;
      bool ended = false;
      while (!ended) {
        view->lock([&](desktop::RemoteViewState& st) {
          st.dirty.clear();
          st.full_redraw = false;
          if (!times.greeted && !st.monitors.empty()) {
            times.hello = Clock::now();
            times.greeted = true;
          }
          if (st.frames != seen) {
            seen = st.frames;
            counters.updates = seen;
            if (!times.pictured) {
              times.first_picture = Clock::now();
              times.first_bytes = counters.bytes;
              times.pictured = true;
            }
            if (on_picture) on_picture(st.canvas);
          }
          if (st.ended) {
            ended = true;
            if (!stopping) counters.fail("the session ended: " + *st.ended);
          }
        });
        std::this_thread::sleep_for(window_frame);
      }
    });
    return true;
  }
  // Ends the host; the viewer loop then meets the end of the stream.
  void stop() {
    stopping = true;
    host.stop();
    if (viewer.joinable()) viewer.join();
    if (window.joinable()) window.join();
    if (!downloads.empty()) {
      std::error_code ec;
      fs::remove_all(downloads, ec);
    }
  }
  ~VorlanSession() { stop(); }
};

// ---------------------------------------------------------------- the RFB client

constexpr int32_t ENC_RAW = 0, ENC_COPYRECT = 1, ENC_TIGHT = 7, ENC_ZRLE = 16;
// Tight's pseudo-encodings, as TigerVNC's viewer sets them by default.
constexpr int32_t ENC_COMPRESS_2 = -256 + 2, ENC_QUALITY_8 = -32 + 8;

class RfbClient {
 public:
  explicit RfbClient(std::atomic<uint64_t>& bytes) : bytes_(bytes) {}
  ~RfbClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connect(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }
  // Unblocks a read in progress on another thread.
  void shut() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

  // Version 3.8, security None, a shared session, 32-bit true colour.
  std::string handshake(const std::vector<int32_t>& encodings) {
    char version[12];
    if (!read(version, 12)) return "no protocol version";
    if (std::memcmp(version, "RFB 003.", 8) != 0) return "not an RFB server";
    if (!write("RFB 003.008\n", 12)) return "write failed";
    const uint8_t n = u8();
    if (n == 0) return "server refused: " + text(u32());
    bool none = false;
    for (int i = 0; i < n; ++i) none |= u8() == 1;
    if (!ok_) return "closed during security";
    if (!none) return "security type None not offered";
    const uint8_t pick = 1;
    write(&pick, 1);
    if (u32() != 0) return "security failed";
    const uint8_t shared = 1;
    write(&shared, 1);
    width_ = u16();
    height_ = u16();
    skip(16);
    skip(u32());  // the desktop's name
    if (!ok_) return "closed during initialisation";

    uint8_t pf[20] = {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
    write(pf, sizeof pf);
    std::vector<uint8_t> se{2, 0, uint8_t(encodings.size() >> 8), uint8_t(encodings.size())};
    for (int32_t e : encodings)
      for (int s = 24; s >= 0; s -= 8) se.push_back(uint8_t(uint32_t(e) >> s));
    write(se.data(), se.size());
    request(false);
    return ok_ ? "" : "write failed";
  }

  // Reads one server message; counts a framebuffer update with at least one
  // rectangle and asks for the next at once. False at the end of the stream
  // or on anything it cannot parse (`error` says what).
  bool next(std::atomic<uint64_t>& updates, std::string& error) {
    const uint8_t type = u8();
    if (!ok_) return false;
    switch (type) {
      case 0: {
        skip(1);
        const uint16_t rects = u16();
        for (int i = 0; i < rects && ok_; ++i) {
          const uint16_t x = u16(), y = u16(), w = u16(), h = u16();
          const auto enc = int32_t(u32());
          // A rectangle outside the screen means the previous one was misread.
          if (ok_ && (uint32_t(x) + w > width_ || uint32_t(y) + h > height_)) {
            error = "rectangle outside the screen after encoding " + std::to_string(enc);
            return false;
          }
          if (!rect(enc, w, h, error)) return false;
        }
        if (!ok_) return false;
        if (rects > 0) updates++;
        request(true);
        return ok_;
      }
      case 1: {  // colour map entries
        skip(3);
        skip(size_t(u16()) * 6);
        return ok_;
      }
      case 2:  // bell
        return true;
      case 3: {  // cut text
        skip(3);
        skip(u32());
        return ok_;
      }
      default:
        error = "unknown server message " + std::to_string(type);
        return false;
    }
  }

 private:
  bool rect(int32_t enc, uint32_t w, uint32_t h, std::string& error) {
    switch (enc) {
      case ENC_RAW:
        skip(size_t(w) * h * 4);
        return ok_;
      case ENC_COPYRECT:
        skip(4);
        return ok_;
      case ENC_ZRLE:
        skip(u32());
        return ok_;
      case ENC_TIGHT:
        return tight(w, h, error);
      default:
        error = "encoding " + std::to_string(enc) + " was not asked for";
        return false;
    }
  }

  // A Tight rectangle's length from its own rules: fill is one 3-byte pixel;
  // JPEG a compact length and the data; basic has an optional filter (palette
  // colours follow it), and data shorter than 12 bytes come uncompressed
  // without a length.
  bool tight(uint32_t w, uint32_t h, std::string& error) {
    constexpr size_t TPIXEL = 3;
    const uint8_t ctl = u8();
    const uint8_t kind = ctl >> 4;
    if (kind == 0x08) {
      skip(TPIXEL);
      return ok_;
    }
    if (kind == 0x09 || kind == 0x0A) {  // JPEG, or PNG from a TightPNG server
      skip(compact());
      return ok_;
    }
    if (kind > 0x0A) {
      error = "bad Tight control byte " + std::to_string(ctl);
      return false;
    }
    size_t row = w * TPIXEL;
    if (kind & 0x04) {
      const uint8_t filter = u8();
      if (filter == 1) {
        const size_t colours = size_t(u8()) + 1;
        skip(colours * TPIXEL);
        row = colours == 2 ? (w + 7) / 8 : w;
      } else if (filter > 2) {
        error = "bad Tight filter " + std::to_string(filter);
        return false;
      }
    }
    const size_t size = row * h;
    skip(size < 12 ? size : compact());
    return ok_;
  }

  size_t compact() {
    size_t len = 0;
    for (int i = 0; i < 3; ++i) {
      const uint8_t b = u8();
      len |= size_t(i == 2 ? b : (b & 0x7f)) << (7 * i);
      if (i < 2 && !(b & 0x80)) break;
    }
    return len;
  }

  void request(bool incremental) {
    const uint8_t r[10] = {3, uint8_t(incremental), 0, 0, 0, 0, uint8_t(width_ >> 8), uint8_t(width_),
                           uint8_t(height_ >> 8), uint8_t(height_)};
    write(r, sizeof r);
  }

  bool fill() {
    if (!ok_) return false;
    ssize_t n;
    do n = ::recv(fd_, buf_.data(), buf_.size(), 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return ok_ = false;
    bytes_ += uint64_t(n);
    pos_ = 0;
    end_ = size_t(n);
    return true;
  }
  bool read(void* out, size_t n) {
    auto* p = static_cast<uint8_t*>(out);
    while (n > 0) {
      if (pos_ == end_ && !fill()) return false;
      const size_t k = std::min(n, end_ - pos_);
      if (p) std::memcpy(p, buf_.data() + pos_, k), p += k;
      pos_ += k;
      n -= k;
    }
    return true;
  }
  void skip(size_t n) { read(nullptr, n); }
  uint8_t u8() {
    uint8_t b = 0;
    read(&b, 1);
    return b;
  }
  uint16_t u16() {
    uint8_t b[2] = {};
    read(b, 2);
    return uint16_t(b[0] << 8 | b[1]);
  }
  uint32_t u32() {
    uint8_t b[4] = {};
    read(b, 4);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  }
  std::string text(uint32_t n) {
    std::string s(std::min<uint32_t>(n, 4096), '\0');
    read(s.data(), s.size());
    return s;
  }
  bool write(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    while (n > 0 && ok_) {
      const ssize_t k = ::send(fd_, b, n, MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return ok_ = false;
      b += k;
      n -= size_t(k);
    }
    return ok_;
  }

  int fd_ = -1;
  std::atomic<uint64_t>& bytes_;
  std::array<uint8_t, 1 << 16> buf_{};
  size_t pos_ = 0, end_ = 0;
  bool ok_ = true;
  uint16_t width_ = 0, height_ = 0;
};

struct VncServer {
  std::string label;    // "x11vnc"
  std::string program;  // full path, empty when not installed
  std::function<std::vector<std::string>(const std::string& display, uint16_t port)> args;
};

std::vector<VncServer> vnc_servers() {
  std::vector<VncServer> v;
  v.push_back({"x11vnc", find_program("x11vnc"), [](const std::string& d, uint16_t p) {
                 return std::vector<std::string>{find_program("x11vnc"), "-display", d, "-localhost", "-rfbport",
                                                 std::to_string(p), "-nopw", "-shared", "-forever", "-quiet"};
               }});
  // The server itself rather than Debian's Perl wrapper around it, when it
  // is there: the CPU read is then the server's alone.
  std::string x0 = find_program("X0tigervnc");
  if (x0.empty()) x0 = find_program("x0vncserver");
  v.push_back({"x0vncserver", x0, [x0](const std::string& d, uint16_t p) {
                 return std::vector<std::string>{x0, "-display", d, "-rfbport", std::to_string(p), "-localhost",
                                                 "-SecurityTypes", "None"};
               }});
  return v;
}

Column vnc_column(const VncServer& server, const std::string& encoding, const std::string& display, pid_t xvfb,
                  const Span& span, const std::string& log) {
  Column col;
  col.name = server.label + " " + encoding;
  if (server.program.empty()) {
    col.skipped = server.label + " is not installed (Debian: " +
                  (server.label == "x11vnc" ? "x11vnc" : "tigervnc-scraping-server") + ")";
    return col;
  }
  // The server binds the port it is given itself: one taken by another
  // program first makes it exit, and another port is tried.
  Child proc;
  uint16_t port = 0;
  bool listening = false;
  for (int attempt = 0; attempt < 5 && !listening; ++attempt) {
    port = bench_ssh::free_loopback_port();
    proc = Child(spawn(server.args(display, port), on(display, log)));
    if (!proc.running()) {
      col.skipped = "cannot start " + server.program;
      return col;
    }
    const auto t0 = Clock::now();
    while (!(listening = bench_ssh::listens_on(proc.pid, port)) && since(t0) < 15 && !exited(proc.pid))
      std::this_thread::sleep_for(50ms);
  }
  if (!listening) {
    col.skipped = server.label + " did not listen on 127.0.0.1:" + std::to_string(port) + " (see " + log + ")";
    return col;
  }
  Counters c;
  RfbClient client(c.bytes);
  if (!client.connect(port)) {
    col.skipped = "cannot connect to " + server.label;
    return col;
  }
  const std::vector<int32_t> enc =
      encoding == "Tight" ? std::vector<int32_t>{ENC_TIGHT, ENC_COPYRECT, ENC_RAW, ENC_COMPRESS_2, ENC_QUALITY_8}
                          : std::vector<int32_t>{ENC_ZRLE, ENC_COPYRECT, ENC_RAW};
  if (auto e = client.handshake(enc); !e.empty()) {
    col.skipped = server.label + ": " + e;
    return col;
  }
  std::atomic<bool> stopping{false};
  std::thread reader([&] {
    std::string error;
    while (client.next(c.updates, error)) {
    }
    if (!stopping) c.fail(error.empty() ? "the server closed the connection" : error);
  });
  measure(col, c, proc.pid, xvfb, span);
  stopping = true;
  client.shut();
  reader.join();
  return col;
}

Column vorlan_column(const std::string& display, pid_t xvfb, const Span& span, const std::string& log) {
  Column col;
  col.name = "Vorlan";
  VorlanSession s;
  if (!s.start(display, log)) {
    col.skipped = "the host did not start (see " + log + ")";
    return col;
  }
  measure(col, s.counters, s.host.pid, xvfb, span);
  s.stop();
  if (s.times.pictured)
    col.keyframe_ms = 1000 * std::chrono::duration<double>(s.times.first_picture - s.times.secure).count();
  return col;
}

// ---------------------------------------------------------------- motion to photon

struct Latencies {
  std::vector<double> ms;
  int missed = 0;
};

// Paints a block in a new colour at a known time, `changes` times at random
// moments, and takes the time until the viewer's decoded canvas holds it.
Latencies motion_to_photon(const std::string& display, int changes, const std::string& log) {
  Latencies out;
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    bool waiting = false;
    uint32_t rgb = 0;
    Clock::time_point painted;
    double ms = -1;
  } p;
  auto on_picture = [&p](const desktop::Canvas& c) {
    std::lock_guard l(p.mu);
    if (!p.waiting || c.width < PROBE_X + PROBE_SIDE || c.height < PROBE_Y + PROBE_SIDE) return;
    const size_t at = (size_t(PROBE_Y + PROBE_SIDE / 2) * c.width + PROBE_X + PROBE_SIDE / 2) * 4;
    const uint8_t* px = c.rgba.data() + at;
    const int want[3] = {int(p.rgb >> 16 & 255), int(p.rgb >> 8 & 255), int(p.rgb & 255)};
    for (int i = 0; i < 3; ++i)
      if (std::abs(int(px[i]) - want[i]) > 24) return;  // JPEG tiles are near, not exact
    p.ms = 1000 * since(p.painted);
    p.waiting = false;
    p.cv.notify_all();
  };
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return out;
  const int scr = DefaultScreen(dpy);
  XSetWindowAttributes wa{};
  wa.override_redirect = True;
  wa.background_pixel = BlackPixel(dpy, scr);
  Window win = XCreateWindow(dpy, RootWindow(dpy, scr), PROBE_X, PROBE_Y, PROBE_SIDE, PROBE_SIDE, 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &wa);
  XMapRaised(dpy, win);
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  XSync(dpy, False);
  {
    VorlanSession s;
    if (s.start(display, log, on_picture, 1ms)) {
      std::this_thread::sleep_for(1500ms);  // past the first picture
      static const uint32_t colours[] = {0xe03020, 0x20c040, 0x2050e0, 0xf0d020, 0xd020d0, 0x20d0d0, 0xffffff, 0x808080};
      std::mt19937 rng(5);
      for (int i = 0; i < changes && !s.counters.failed; ++i) {
        const uint32_t rgb = colours[size_t(i) % (sizeof colours / sizeof *colours)];
        {
          std::lock_guard l(p.mu);
          p.rgb = rgb;
          p.ms = -1;
          p.waiting = true;
          p.painted = Clock::now();
        }
        XSetForeground(dpy, gc, rgb);
        XFillRectangle(dpy, win, gc, 0, 0, PROBE_SIDE, PROBE_SIDE);
        XSync(dpy, False);
        std::unique_lock l(p.mu);
        if (p.cv.wait_for(l, 2s, [&] { return !p.waiting; })) out.ms.push_back(p.ms);
        else out.missed++, p.waiting = false;
        l.unlock();
        // Lands at a different moment of the capture cadence each time.
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + rng() % 120));
      }
    }
    s.stop();
  }
  XCloseDisplay(dpy);
  return out;
}

// Session start to the first decoded picture, each a session of its own.
std::vector<double> keyframe_times(const std::string& display, int sessions, const std::string& log,
                                   std::vector<double>* with_handshake, std::vector<double>* bytes,
                                   std::vector<double>* to_hello) {
  std::vector<double> ms;
  for (int i = 0; i < sessions; ++i) {
    VorlanSession s;
    if (!s.start(display, log, {}, 1ms)) continue;
    const auto t0 = Clock::now();
    while (!s.counters.updates && since(t0) < 5 && !s.counters.failed) std::this_thread::sleep_for(1ms);
    s.stop();
    if (!s.times.pictured) continue;
    ms.push_back(1000 * std::chrono::duration<double>(s.times.first_picture - s.times.secure).count());
    if (bytes) bytes->push_back(double(s.times.first_bytes));
    if (to_hello && s.times.greeted)
      to_hello->push_back(1000 * std::chrono::duration<double>(s.times.hello - s.times.secure).count());
    if (with_handshake)
      with_handshake->push_back(1000 * std::chrono::duration<double>(s.times.first_picture - s.times.connect).count());
  }
  return ms;
}

// ---------------------------------------------------------------- printing

std::string loadavg() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The X server's CPU beyond what the workload alone costs it, per update,
// added to the host's: a grab's copy is the X server's work.
void add_x_share(std::vector<Column>& cols, double xvfb_alone) {
  for (auto& c : cols)
    if (c.skipped.empty() && c.updates > 0)
      c.host_x_ms_per_update =
          c.host_ms_per_update + 1000 * std::max(0.0, c.xvfb_cpu - xvfb_alone) / 100 * c.span_s / double(c.updates);
}

void print_table(const std::string& title, const std::vector<Column>& cols) {
  std::printf("\n%s\n", title.c_str());
  std::printf("  %-18s %7s %7s %9s %9s %9s %8s %11s %12s\n", "", "upd/s", "MB/s", "B/update", "host CPU", "view CPU",
              "Xvfb CPU", "host ms/upd", "host+X ms/up");
  for (const auto& c : cols) {
    if (!c.skipped.empty()) {
      std::printf("  %-18s skipped: %s\n", c.name.c_str(), c.skipped.c_str());
      continue;
    }
    char per[32] = "-", perx[32] = "-", bpu[32] = "-";
    if (c.updates > 0) {
      std::snprintf(per, sizeof per, "%.2f", c.host_ms_per_update);
      std::snprintf(perx, sizeof perx, "%.2f", c.host_x_ms_per_update);
      std::snprintf(bpu, sizeof bpu, "%.0f", c.bytes_per_update);
    }
    std::printf("  %-18s %7.1f %7.2f %9s %8.1f%% %8.1f%% %7.1f%% %11s %12s\n", c.name.c_str(), c.ups, c.mbps, bpu,
                c.host_cpu, c.viewer_cpu, c.xvfb_cpu, per, perx);
  }
}

const Column* best(const std::vector<Column>& cols, const std::function<double(const Column&)>& key, bool highest) {
  const Column* b = nullptr;
  for (const auto& c : cols) {
    if (c.name == "Vorlan" || !c.skipped.empty() || c.updates == 0) continue;
    if (!b || (highest ? key(c) > key(*b) : key(c) < key(*b))) b = &c;
  }
  return b;
}

void print_ratios(const std::vector<Column>& cols) {
  const Column* v = nullptr;
  for (const auto& c : cols)
    if (c.name == "Vorlan" && c.skipped.empty()) v = &c;
  if (!v) return;
  auto ratio = [&](const char* what, const std::function<double(const Column&)>& key, bool highest) {
    const Column* b = best(cols, key, highest);
    if (!b || key(*b) <= 0 || v->updates == 0) {
      std::printf("  Vorlan / best VNC, %-18s -\n", what);
      return;
    }
    std::printf("  Vorlan / best VNC, %-18s %6.2f  (best: %s)\n", what, key(*v) / key(*b), b->name.c_str());
  };
  ratio("updates/s", [](const Column& c) { return c.ups; }, true);
  ratio("bytes/update", [](const Column& c) { return c.bytes_per_update; }, false);
  ratio("host ms/update", [](const Column& c) { return c.host_ms_per_update; }, false);
  ratio("host+X ms/update", [](const Column& c) { return c.host_x_ms_per_update; }, false);
}

// The medians of each column over the rounds.
std::vector<Column> median_of(const std::vector<std::vector<Column>>& rounds) {
  std::vector<Column> out = rounds.front();
  for (size_t i = 0; i < out.size(); ++i) {
    std::vector<const Column*> ok;
    for (const auto& r : rounds)
      if (r[i].skipped.empty()) ok.push_back(&r[i]);
    if (ok.empty()) continue;
    auto med = [&](double Column::*f) {
      std::vector<double> v;
      for (auto* c : ok) v.push_back(c->*f);
      return median(v);
    };
    Column& c = out[i];
    c.skipped.clear();
    c.ups = med(&Column::ups);
    c.mbps = med(&Column::mbps);
    c.bytes_per_update = med(&Column::bytes_per_update);
    c.host_cpu = med(&Column::host_cpu);
    c.viewer_cpu = med(&Column::viewer_cpu);
    c.xvfb_cpu = med(&Column::xvfb_cpu);
    c.host_ms_per_update = med(&Column::host_ms_per_update);
    c.keyframe_ms = med(&Column::keyframe_ms);
    c.span_s = med(&Column::span_s);
    std::vector<double> u;
    for (auto* k : ok) u.push_back(double(k->updates));
    c.updates = uint64_t(median(u));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--host") == 0) return host_main();
  if (argc > 1 && std::strcmp(argv[1], "--animate") == 0) return animate_main();
  if (argc > 2 && std::strcmp(argv[1], "--text") == 0) return text_main(std::atoi(argv[2]));

  Span span;
  if (argc > 1) span.seconds = std::max(1.0, std::atof(argv[1]));
  if (argc > 2) span.windows = std::max(1, std::atoi(argv[2]));
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  const int changes = argc > 4 ? std::max(1, std::atoi(argv[4])) : 50;

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGPIPE, SIG_IGN);
  const fs::path logs = fs::temp_directory_path() / ("vl-vnc-bench-" + std::to_string(::getpid()));
  fs::create_directories(logs);
  auto log = [&](const std::string& name) { return (logs / (name + ".log")).string(); };

  auto x = start_xvfb(log("xvfb"));
  if (!x) {
    std::printf("remote_vnc_bench: Xvfb did not start (see %s)\n", log("xvfb").c_str());
    return 1;
  }
  const pid_t xvfb = x->proc.pid;
  std::printf("remote_vnc_bench: Xvfb %s %dx%dx24, %u cores, load %s\n", x->display.c_str(), W, H,
              std::thread::hardware_concurrency(), loadavg().c_str());
  std::printf("  each column: 2 s warm-up, then %.0f s in %d windows; upd/s and MB/s are medians of the windows,\n"
              "  CPU over the whole span (100%% = one core), medians over %d round(s); logs in %s\n",
              span.seconds, span.windows, rounds, logs.c_str());
  std::printf("  Vorlan: host loop in a process of its own, 30 fps cap, secure channel on 127.0.0.1; the viewer\n"
              "  loop decodes every update into the shared view and acknowledges it; a stand-in window takes the\n"
              "  changed rectangles 60 times a second (every 1 ms where a latency is measured).\n"
              "  VNC: a client that parses but does not decode; Tight with compress level 2 and JPEG quality 8\n"
              "  (TigerVNC viewer's defaults), ZRLE; CopyRect and raw allowed; security None (no encryption).\n"
              "  host+X ms/upd adds the X server's CPU beyond the workload's own: a grab's copy is its work.\n");

  const auto servers = vnc_servers();
  for (const auto& s : servers)
    if (s.program.empty()) std::printf("  %s is not installed: its columns are skipped\n", s.label.c_str());
  const std::string xterm = find_program("xterm");

  struct Workload {
    std::string title;
    std::string key;
  };
  const std::vector<Workload> workloads = {{"(a) idle desktop", "a"},
                                           {"(b) full-screen xterm scrolling text", "b"},
                                           {"(c) 640x480 region animating at 30 fps", "c"}};
  // VL_VNC_WORKLOADS=a (any of a, b, c) runs only those workloads and skips
  // the latency figures after them.
  const char* only = std::getenv("VL_VNC_WORKLOADS");
  std::map<std::string, std::vector<Column>> results;
  for (const auto& w : workloads) {
    if (only && !std::strstr(only, w.key.c_str())) continue;
    Child load;
    if (w.key == "b") {
      if (xterm.empty()) {
        std::printf("\n%s\n  skipped: xterm is not installed (Debian: xterm)\n", w.title.c_str());
        continue;
      }
      // The "fixed" font's 6x13 cells fill 1920x1079.
      load = Child(spawn({xterm, "-b", "0", "-geometry", "320x83+0+0", "-e", self_exe(), "--text",
                          std::to_string(TEXT_RATE)},
                         on(x->display, log("xterm"))));
    } else if (w.key == "c") {
      load = Child(spawn({self_exe(), "--animate"}, on(x->display, log("animate"))));
    }
    std::this_thread::sleep_for(1500ms);
    if (w.key != "a" && (!load.running() || exited(load.pid))) {
      std::printf("\n%s\n  skipped: the workload did not start (see %s)\n", w.title.c_str(), log(w.key == "b" ? "xterm" : "animate").c_str());
      continue;
    }
    // The workload alone: what it costs the X server with nobody reading.
    const double x0 = tree_cpu(xvfb), l0 = tree_cpu(load.pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(3s);
    const double alone = since(t0);
    const double xvfb_alone = 100 * (tree_cpu(xvfb) - x0) / alone, load_alone = 100 * (tree_cpu(load.pid) - l0) / alone;

    std::vector<std::vector<Column>> per_round;
    for (int r = 0; r < rounds; ++r) {
      std::vector<Column> cols;
      cols.push_back(vorlan_column(x->display, xvfb, span, log("vorlan-host")));
      for (const auto& s : servers)
        for (const char* enc : {"Tight", "ZRLE"})
          cols.push_back(vnc_column(s, enc, x->display, xvfb, span, log(s.label)));
      per_round.push_back(std::move(cols));
    }
    auto cols = median_of(per_round);
    add_x_share(cols, xvfb_alone);
    print_table(w.title, cols);
    std::printf("  workload alone, nobody reading: Xvfb %.1f%%, its X client %.1f%%\n", xvfb_alone, load_alone);
    for (const auto& c : cols)
      if (c.name == "Vorlan" && c.keyframe_ms >= 0)
        std::printf("  Vorlan first picture after the secure channel: %.0f ms\n", c.keyframe_ms);
    print_ratios(cols);
    std::fflush(stdout);
    results[w.key] = std::move(cols);
  }

  if (only) {
    x->proc.stop();
    std::error_code ec;
    fs::remove_all(logs, ec);
    return 0;
  }
  // Motion to photon and the first picture, on the idle desktop and beside
  // the animation.
  std::printf("\nVorlan, motion to photon (block painted -> decoded canvas holds it), %d changes:\n", changes);
  std::vector<double> m2p_idle_ms;
  for (const char* where : {"idle desktop", "beside the 30 fps animation"}) {
    Child load;
    if (std::strcmp(where, "idle desktop") != 0) {
      load = Child(spawn({self_exe(), "--animate"}, on(x->display, log("animate"))));
      std::this_thread::sleep_for(1s);
    }
    auto l = motion_to_photon(x->display, changes, log("vorlan-host"));
    if (l.ms.empty()) {
      std::printf("  %-28s no change arrived (%d missed)\n", where, l.missed);
    } else {
      std::printf("  %-28s median %6.1f ms, p95 %6.1f ms, max %6.1f ms, %zu arrived, %d missed\n", where,
                  median(l.ms), percentile(l.ms, 0.95), *std::max_element(l.ms.begin(), l.ms.end()), l.ms.size(),
                  l.missed);
    }
    if (!load.running()) m2p_idle_ms = l.ms;
  }
  std::vector<double> kf_total, kf_bytes, kf_hello;
  const auto kf = keyframe_times(x->display, 7, log("vorlan-host"), &kf_total, &kf_bytes, &kf_hello);
  if (kf.empty()) {
    std::printf("  first picture: none arrived\n");
  } else {
    std::printf("  first picture, idle desktop, %zu sessions: median %.0f ms from the secure channel up "
                "(%.0f ms from the TCP connect), %.0f KB on the wire; the host's hello came after %.0f ms\n",
                kf.size(), median(kf), median(kf_total), median(kf_bytes) / 1e3, median(kf_hello));
  }

  // The goals beside what was measured.
  std::printf("\ngoals (load now %s):\n", loadavg().c_str());
  for (const char* key : {"b", "c"}) {
    auto it = results.find(key);
    if (it == results.end()) continue;
    const Column* v = nullptr;
    for (const auto& c : it->second)
      if (c.name == "Vorlan" && c.skipped.empty()) v = &c;
    if (!v) continue;
    std::printf("  (%s) >= 29 updates/s: Vorlan %.1f  %s\n", key, v->ups, v->ups >= 29 ? "met" : "NOT MET");
    const Column* b = best(it->second, [](const Column& c) { return c.host_ms_per_update; }, false);
    const Column* bx = best(it->second, [](const Column& c) { return c.host_x_ms_per_update; }, false);
    if (b && bx && v->updates > 0) {
      std::printf("  (%s) host CPU per update <= the VNC servers': Vorlan %.2f ms, lowest %.2f ms (%s)  %s\n", key,
                  v->host_ms_per_update, b->host_ms_per_update, b->name.c_str(),
                  v->host_ms_per_update <= b->host_ms_per_update ? "met" : "NOT MET");
      std::printf("  (%s)   the same with the X server's share: Vorlan %.2f ms, lowest %.2f ms (%s)  %s\n", key,
                  v->host_x_ms_per_update, bx->host_x_ms_per_update, bx->name.c_str(),
                  v->host_x_ms_per_update <= bx->host_x_ms_per_update ? "met" : "NOT MET");
    } else
      std::printf("  (%s) host CPU per update: no Vorlan updates to divide by  NOT MET\n", key);
    const Column* tight = best(it->second, [](const Column& c) { return c.bytes_per_update; }, false);
    if (tight && v->updates > 0)
      std::printf("  (%s) bytes per update: Vorlan %.0f, smallest VNC %.0f (%s): %.1fx\n", key, v->bytes_per_update,
                  tight->bytes_per_update, tight->name.c_str(), v->bytes_per_update / tight->bytes_per_update);
  }
  if (!m2p_idle_ms.empty()) {
    const double med = median(m2p_idle_ms), p95 = percentile(m2p_idle_ms, 0.95);
    std::printf("  motion to photon median <= 50 ms: %.1f  %s\n", med, med <= 50 ? "met" : "NOT MET");
    std::printf("  motion to photon p95 <= 80 ms: %.1f  %s\n", p95, p95 <= 80 ? "met" : "NOT MET");
  }
  if (!kf.empty())
    std::printf("  first picture <= 300 ms from the session's first byte: %.0f ms  %s\n", median(kf),
                median(kf) <= 300 ? "met" : "NOT MET");
  std::printf("  (the window's texture upload is not in these figures: the viewer here stops at the decoded canvas;\n"
              "   in-session upload beside the transfer job: desktop_host_bench upload)\n");

  x->proc.stop();
  std::error_code ec;
  fs::remove_all(logs, ec);
  return 0;
}
