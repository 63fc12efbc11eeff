// The desktop window's speed, on an Xvfb of its own:
//   the font atlas: time to build it and the memory of its texture,
//   start to first frame of the real program (in its own network namespace),
//   the program's resident memory once idle,
//   idle CPU of the real program over a while,
//   CPU of one Settings frame with 200 log lines, outside GL.
// Each against a baseline measured in the same run: an atlas of the toolkit's
// built-in font alone (atlas), a bare GLFW window that clears once (start),
// redraws at the idle pace (idle, memory), and the Settings frame with an
// empty log (frame).
// Usage: desk_bench [--idle-seconds N]   (60 by default; needs root for unshare)
#include <imgui.h>
#include <imgui_internal.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>

#include "support/temp_dir.h"
#include "vlx_desk/app/desk_app.h"
#include "vlx_desk/x_session.h"

using namespace vlx_desk;
using namespace std::chrono;

namespace {

const std::string PROGRAM = std::string(VL_BINARY_DIR) + "/src/vlx_desk/vorlan";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The bare baseline window: clears to the sidebar colour, then paints at the
// idle pace until killed.
int bare_window() {
  if (!glfwInit()) return 1;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  GLFWwindow* w = glfwCreateWindow(980, 700, "bare", nullptr, nullptr);
  if (!w) return 1;
  glfwMakeContextCurrent(w);
  glfwSwapInterval(0);
  for (;;) {
    glClearColor(7 / 255.f, 13 / 255.f, 27 / 255.f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glfwSwapBuffers(w);
    glfwWaitEventsTimeout(0.7);
  }
}

std::vector<std::string> env_for(const vl_test::XServer& x, const std::filesystem::path& home) {
  return {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + home.string(), "DISPLAY=" + x.display()};
}

vl_test::Child start(const std::string& what, const vl_test::XServer& x, const std::filesystem::path& home) {
  return vl_test::Child({"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"", what.c_str()},
                        env_for(x, home), "");
}

// Seconds from start until the sidebar colour shows at (100, 400) of the screen.
double first_frame(const std::string& what, vl_test::XServer& x, const std::filesystem::path& home) {
  Display* dpy = x.dpy();
  const Window root = DefaultRootWindow(dpy);
  // Clear the spot first: a black window under everything.
  const auto t0 = steady_clock::now();
  auto child = what == "bare" ? vl_test::Child({"/proc/self/exe", "--bare-window"}, env_for(x, home), "")
                              : start(what, x, home);
  for (;;) {
    XImage* img = XGetImage(dpy, root, 100, 400, 1, 1, AllPlanes, ZPixmap);
    const unsigned long p = img ? XGetPixel(img, 0, 0) : 0;
    if (img) XDestroyImage(img);
    if (p == 0x070D1B) break;
    if (steady_clock::now() - t0 > seconds(20)) return -1;
    std::this_thread::sleep_for(microseconds(500));
  }
  const double s = duration<double>(steady_clock::now() - t0).count();
  child.stop();
  // Let the window go before the next run.
  std::this_thread::sleep_for(milliseconds(200));
  return s;
}

double rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

struct AtlasFigures {
  double build_ms = 0;
  int width = 0, height = 0, glyphs = 0;
};

// Median time to build an atlas, as the program does before its first
// frame, and its size.
AtlasFigures atlas_figures(bool ours) {
  std::vector<double> t;
  AtlasFigures f;
  for (int i = 0; i < 5; ++i) {
    ImFontAtlas atlas;
    const auto t0 = steady_clock::now();
    if (ours) {
      theme::install_fonts(atlas);
    } else {
      atlas.AddFontDefault();
      atlas.Build();
    }
    unsigned char* px = nullptr;
    atlas.GetTexDataAsAlpha8(&px, &f.width, &f.height);
    t.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    f.glyphs = 0;
    for (ImFont* font : atlas.Fonts) f.glyphs += font->Glyphs.Size;
  }
  f.build_ms = median(t);
  return f;
}

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string f;
  unsigned long long ut = 0, st = 0;
  for (int i = 3; i <= 15; ++i) {
    rest >> f;
    if (i == 14) ut = std::stoull(f);
    if (i == 15) st = std::stoull(f);
  }
  return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Median CPU of one main-window frame (ImGui layout and draw lists, no GL).
double frame_cpu(app::DeskApp& desk, int frames) {
  std::vector<double> t;
  ImGuiIO& io = ImGui::GetIO();
  for (int i = 0; i < frames; ++i) {
    io.DisplaySize = ImVec2(980, 700);
    io.DeltaTime = 1.f / 60.f;
    const double a = thread_cpu();
    ImGui::NewFrame();
    desk.update();
    ImGui::Render();
    t.push_back(thread_cpu() - a);
    // Open the event log once the page has laid it out.
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
      if (std::strstr(w->Name, "##diagnostics")) w->DC.StateStorage->SetInt(w->GetID("Event log"), 1);
  }
  return median(t);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--bare-window") == 0) return bare_window();
  int idle_seconds = 60;
  if (argc > 2 && std::strcmp(argv[1], "--idle-seconds") == 0) idle_seconds = std::atoi(argv[2]);
  vl_test::XServer x;
  if (x.display().empty()) return 1;
  vl_test::TempDir home;

  // 0. The font atlas. The program keeps it as one GL texture of one byte a
  // pixel and frees the pixels on its side once uploaded.
  {
    const AtlasFigures ours = atlas_figures(true), builtin = atlas_figures(false);
    const double px = double(ours.width) * ours.height, bpx = double(builtin.width) * builtin.height;
    std::printf("font atlas: %d glyphs, %d x %d, %.1f MiB texture; built in median %.0f ms "
                "(built-in font alone %.1f ms, %d x %d; ratio %.0f in time, %.0f in pixels)\n",
                ours.glyphs, ours.width, ours.height, px / 1048576.0, ours.build_ms, builtin.build_ms, builtin.width,
                builtin.height, ours.build_ms / builtin.build_ms, px / bpx);
  }

  // 1. Start to first frame.
  std::vector<double> prog, bare;
  for (int i = 0; i < 5; ++i) {
    prog.push_back(first_frame(PROGRAM, x, home.path()));
    bare.push_back(first_frame("bare", x, home.path()));
  }
  const double p = median(prog), b = median(bare);
  std::printf("start to first frame: median %.0f ms (bare GLFW window %.0f ms, ratio %.2f)\n", p * 1e3, b * 1e3, p / b);

  // 2. Idle CPU, both at once.
  {
    vl_test::TempDir h1, h2;
    auto a = start(PROGRAM, x, h1.path());
    std::this_thread::sleep_for(seconds(3));
    auto bw = vl_test::Child({"/proc/self/exe", "--bare-window"}, env_for(x, h2.path()), "");
    std::this_thread::sleep_for(seconds(1));
    const double a0 = cpu_seconds(a.pid()), b0 = cpu_seconds(bw.pid());
    std::this_thread::sleep_for(seconds(idle_seconds));
    const double a1 = cpu_seconds(a.pid()), b1 = cpu_seconds(bw.pid());
    const double am = rss_mib(a.pid()), bm = rss_mib(bw.pid());
    const double ap = (a1 - a0) / idle_seconds * 100, bp = (b1 - b0) / idle_seconds * 100;
    std::printf("idle over %d s: %.2f %% of one core (bare window at the 700 ms pace %.2f %%, ratio %.2f)\n",
                idle_seconds, ap, bp, bp > 0 ? ap / bp : 0.0);
    std::printf("resident memory once idle: %.1f MiB (bare window %.1f MiB, ratio %.2f)\n", am, bm,
                bm > 0 ? am / bm : 0.0);
  }

  // 3. One Settings frame with 200 log lines.
  setenv("DISPLAY", x.display().c_str(), 1);
  std::string error;
  WindowSpec spec;
  spec.title = "bench";
  auto host = WindowHost::create(spec, &error);
  if (!host) return 1;
  auto bridge = std::make_shared<Bridge>(std::vector<Transfer>{}, home / "h.jsonl");
  app::DeskApp desk(*host, bridge, std::make_shared<Runtime>(1), home / "id.json", home / "vlx" / "settings.json",
                    Settings{"/in", ""}, Shell::platform());
  desk.page = app::Page::Settings;
  ImGui::SetCurrentContext(host->main_context());
  ImGui::GetIO().Fonts->SetTexID(reinterpret_cast<ImTextureID>(intptr_t(1)));
  const double empty = frame_cpu(desk, 200);
  auto sink = bridge->sink();
  for (int i = 0; i < 200; ++i)
    sink(Event::Note{"Connected over LAN to 192.168.1." + std::to_string(i) + ":7847 — line " + std::to_string(i)});
  const double full = frame_cpu(desk, 200);
  std::printf("settings frame, 200 log lines: median %.3f ms CPU (empty log %.3f ms, ratio %.2f)\n", full * 1e3,
              empty * 1e3, full / empty);
  return 0;
}
