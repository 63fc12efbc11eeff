// The clipboard on X11. X keeps no clipboard contents: whoever owns the
// CLIPBOARD selection must stay and answer requests. So one owner per display
// serves the text for the whole process, with a connection, a hidden window
// and a thread of its own: a text set by a session stays on the clipboard
// after the session ends, and when the program exits it is handed to a
// clipboard manager where one runs. Each clipboard thread reads through a
// connection of its own; its change counter counts XFixes selection-owner
// notifications.
//
// Sections: text forms; reading another program's text; the process-wide
// owner; the owners of the process; the clipboard of one thread.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "vl_core/threads.h"
#include "vl_core/utf8.h"
#include "vl_remote/clipboard.h"
#include "vl_remote/x11_conn.h"

// X11 after our own headers: its macros (Status, Bool, None) would break them.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

namespace vl_remote::clipboard {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Texts larger than this go out in chunks of this size (INCR).
constexpr size_t INCR_CHUNK = 256 * 1024;
// An owner that has not answered a read within this is given up, as a
// clipboard that stays locked is after ten tries 15 ms apart.
constexpr auto ANSWER_LIMIT = 150ms;
// Once a transfer in chunks runs, each chunk may take this long, and the
// whole read at most READ_LIMIT, so an owner that dribbles cannot hold it.
constexpr auto CHUNK_LIMIT = 1000ms;
constexpr auto READ_LIMIT = 5000ms;
// Raw bytes a read takes at most: more than any encoding of MAX_READ_UNITS.
constexpr size_t MAX_READ_BYTES = 4 * (MAX_READ_UNITS + 1);
// Transfers in chunks that the owner serves. They share the text, so they
// cost little; a reader that stops taking chunks is dropped after a while,
// and when the slots are full the transfer idle longest makes room, so
// readers that stall never keep others out.
constexpr auto TRANSFER_IDLE = 5s;
constexpr size_t MAX_TRANSFERS = 64;
constexpr size_t MAX_TRANSFERS_PER_READER = 16;
// Target pairs taken from one MULTIPLE request.
constexpr size_t MAX_MULTIPLE_PAIRS = 64;
// How long the exit waits for a clipboard manager to take the text.
constexpr auto HAND_OVER_LIMIT = 2000ms;

int millis_until(Clock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

struct Atoms {
  Atom clipboard = 0, targets = 0, multiple = 0, timestamp = 0, text = 0, compound_text = 0, utf8 = 0,
       text_plain = 0, incr = 0, atom_pair = 0, manager = 0, save_targets = 0, prop = 0, stamp = 0;

  explicit Atoms(Display* d) {
    const char* names[] = {"CLIPBOARD",     "TARGETS",     "MULTIPLE", "TIMESTAMP",
                           "TEXT",          "COMPOUND_TEXT", "UTF8_STRING", "text/plain;charset=utf-8",
                           "INCR",          "ATOM_PAIR",   "CLIPBOARD_MANAGER", "SAVE_TARGETS",
                           "VL_CLIPBOARD",  "VL_CLIPBOARD_TIME"};
    Atom* out[] = {&clipboard, &targets, &multiple,   &timestamp, &text,         &compound_text, &utf8,
                   &text_plain, &incr,   &atom_pair,  &manager,   &save_targets, &prop,          &stamp};
    constexpr int n = sizeof names / sizeof names[0];
    Atom got[n] = {};
    XInternAtoms(d, const_cast<char**>(names), n, False, got);
    for (int i = 0; i < n; ++i) *out[i] = got[i];
  }
};

// ---- Text forms ------------------------------------------------------------

// Valid UTF-8 (malformed bytes become U+FFFD) and its length in UTF-16
// units.
std::string clean_utf8(std::string_view in, size_t& units) {
  std::string out;
  out.reserve(in.size());
  units = 0;
  for (size_t i = 0; i < in.size();) {
    size_t at = i;
    uint32_t cp = vl_core::next_utf8(in, i);
    if (cp == 0xFFFD && i == at + 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(in.substr(at, i - at));
    }
    units += cp >= 0x10000 ? 2 : 1;
  }
  return out;
}

std::string latin1_to_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    auto b = static_cast<uint8_t>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// Latin-1, characters beyond it as '?'; `exact` tells whether none was.
std::string utf8_to_latin1(std::string_view in, bool& exact) {
  std::string out;
  out.reserve(in.size());
  exact = true;
  for (size_t i = 0; i < in.size();) {
    uint32_t cp = vl_core::next_utf8(in, i);
    if (cp > 0xFF) {
      exact = false;
      cp = '?';
    }
    out.push_back(static_cast<char>(cp));
  }
  return out;
}

// Compound text through Xlib's converters; nothing when they fail.
std::optional<std::string> utf8_to_compound(Display* d, const std::string& text) {
  char* list[] = {const_cast<char*>(text.c_str())};
  XTextProperty prop{};
  if (Xutf8TextListToTextProperty(d, list, 1, XCompoundTextStyle, &prop) < 0) return std::nullopt;
  std::string out;
  if (prop.value) {
    out.assign(reinterpret_cast<char*>(prop.value), prop.nitems);
    XFree(prop.value);
  }
  return out;
}

// Another program's text as UTF-8, read by the type its owner gave it
// (which need not be the type asked for); nothing for a type that is not
// text.
std::optional<std::string> decode(Display* d, const Atoms& a, Atom type, int format, std::string bytes) {
  if (format != 8) return std::nullopt;
  if (type == a.utf8 || type == a.text_plain) return bytes;
  if (type == XA_STRING) return latin1_to_utf8(bytes);
  if (type != a.compound_text && type != a.text) return std::nullopt;
  XTextProperty prop{reinterpret_cast<unsigned char*>(bytes.data()), type, 8, bytes.size()};
  char** list = nullptr;
  int count = 0;
  if (Xutf8TextPropertyToTextList(d, &prop, &list, &count) < 0) return std::nullopt;
  std::string out;
  for (int i = 0; i < count; ++i) out += list[i];  // pieces that NULs separated
  if (list) XFreeStringList(list);
  return out;
}

// ---- The process-wide owner -----------------------------------------------

// The owner's text in each form asked for so far; a form is made once and
// shared by the transfers that send it.
struct Forms {
  std::shared_ptr<const std::string> utf8;
  std::shared_ptr<const std::string> latin1;  // STRING
  bool latin1_exact = false;
  std::optional<std::shared_ptr<const std::string>> compound;  // COMPOUND_TEXT; null when it cannot be made
};

struct Transfer {  // one text going out in chunks to a reader
  Window requestor;
  Atom property;
  Atom type;
  std::shared_ptr<const std::string> data;
  size_t offset = 0;
  Clock::time_point touched;
};

// Holds CLIPBOARD for the process on one display and answers every request
// for it. Only its own thread talks to its connection (libX11 also hangs
// closing a connection that failed on another thread); other threads hand it
// jobs and wait for their results.
class Owner {
 public:
  explicit Owner(x11::DisplayPtr dpy) : dpy_(std::move(dpy)) { wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }
  ~Owner() {
    if (wake_ >= 0) close(wake_);
  }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // Takes CLIPBOARD with `text` (line ends already converted); false when the
  // server did not give it.
  bool set(std::string text) {
    return call([this, text = std::move(text)]() mutable { return take(std::move(text)); }, JOB_LIMIT);
  }

  // The connection still works (a round trip proves it).
  bool alive() {
    return call([this] {
      XSync(dpy_.get(), False);
      return !x11::connection_lost(dpy_.get());
    }, JOB_LIMIT);
  }

  // At exit: when this owner holds the clipboard and a clipboard manager
  // runs, asks it to save the text (SAVE_TARGETS) and serves its reads until
  // it says it is done or HAND_OVER_LIMIT has passed.
  void hand_over() {
    (void)call([this] { return save_with_manager(); }, HAND_OVER_LIMIT + JOB_LIMIT);
  }

  // The owner's thread: serves until the connection is lost, then closes it.
  void run() {
    setup();
    for (;;) {
      run_jobs();
      Display* d = dpy_.get();
      while (!x11::connection_lost(d) && XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        handle(ev);
      }
      expire();
      if (x11::connection_lost(d)) break;
      pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_, POLLIN, 0}};
      // Wakes at least once a second to drop transfers that went idle.
      poll(p, wake_ >= 0 ? 2 : 1, 1000);
      if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) XSync(d, False);  // lets Xlib see the loss
      if (wake_ >= 0 && (p[1].revents & POLLIN)) {
        uint64_t n = 0;
        (void)!read(wake_, &n, sizeof n);
      }
    }
    {
      std::lock_guard lock(m_);
      dead_ = true;
    }
    run_jobs();  // each fails on the lost connection
    dpy_.reset();
  }

 private:
  // How long a caller waits for the owner's thread to run its job.
  static constexpr auto JOB_LIMIT = std::chrono::milliseconds(2000);

  struct Job {
    std::function<bool()> work;
    std::shared_ptr<std::promise<bool>> done;
  };

  bool call(std::function<bool()> work, Clock::duration limit) {
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    {
      std::lock_guard lock(m_);
      if (dead_) return false;
      jobs_.push_back(Job{std::move(work), std::move(done)});
    }
    wake();
    if (result.wait_for(limit) != std::future_status::ready) return false;
    return result.get();
  }

  void run_jobs() {
    std::deque<Job> jobs;
    {
      std::lock_guard lock(m_);
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) job.done->set_value(!x11::connection_lost(dpy_.get()) && job.work());
  }

  void setup() {
    Display* d = dpy_.get();
    a_.emplace(d);
    win_ = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, win_, PropertyChangeMask);  // server times come as property events
    XSync(d, False);
  }

  bool take(std::string text) {
    Display* d = dpy_.get();
    auto time = server_time();
    if (!time) return false;
    auto forms = std::make_shared<Forms>();
    forms->utf8 = std::make_shared<const std::string>(std::move(text));
    forms_ = std::move(forms);
    stamp_ = *time;
    XSetSelectionOwner(d, a_->clipboard, win_, stamp_);
    bool ok = XGetSelectionOwner(d, a_->clipboard) == win_;
    if (!ok) forms_.reset();
    return ok;
  }

  bool save_with_manager() {
    Display* d = dpy_.get();
    const Atoms& a = *a_;
    if (!forms_) return false;
    if (XGetSelectionOwner(d, a.clipboard) != win_ || XGetSelectionOwner(d, a.manager) == None) return false;
    Atom save[] = {a.utf8, a.text_plain, XA_STRING};
    XChangeProperty(d, win_, a.prop, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(save), 3);
    XConvertSelection(d, a.manager, a.save_targets, a.prop, win_, stamp_);
    XFlush(d);
    auto until = Clock::now() + HAND_OVER_LIMIT;
    for (;;) {
      while (!x11::connection_lost(d) && XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == SelectionNotify && ev.xselection.requestor == win_ && ev.xselection.selection == a.manager)
          return ev.xselection.property != None;
        handle(ev);
      }
      if (x11::connection_lost(d) || Clock::now() >= until) return false;
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      poll(&p, 1, millis_until(until));
    }
  }

  void wake() {
    uint64_t one = 1;
    if (wake_ >= 0) (void)!write(wake_, &one, sizeof one);
  }

  // A server time from a zero-length append to our own window: ICCCM wants
  // a real time for taking a selection and for answering TIMESTAMP. Other
  // events that come first are handled on the way.
  std::optional<Time> server_time() {
    Display* d = dpy_.get();
    XChangeProperty(d, win_, a_->stamp, XA_ATOM, 32, PropModeAppend, nullptr, 0);
    XSync(d, False);  // the event is queued before the reply
    while (!x11::connection_lost(d) && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == PropertyNotify && ev.xproperty.window == win_ && ev.xproperty.atom == a_->stamp)
        return ev.xproperty.time;
      handle(ev);
    }
    return std::nullopt;
  }

  void handle(const XEvent& ev) {
    Display* d = dpy_.get();
    if (ev.type == SelectionRequest) {
      serve(ev.xselectionrequest);
    } else if (ev.type == SelectionClear && ev.xselectionclear.selection == a_->clipboard) {
      // A clear that a later take of ours overtook is stale.
      if (XGetSelectionOwner(d, a_->clipboard) != win_) forms_.reset();
    } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete && ev.xproperty.window != win_) {
      next_chunk(ev.xproperty.window, ev.xproperty.atom);
    } else if (ev.type == DestroyNotify && ev.xdestroywindow.window != win_) {
      const Window gone = ev.xdestroywindow.window;
      transfers_.remove_if([&](const Transfer& t) { return t.requestor == gone; });
      readers_.erase(gone);
    }
  }

  // ICCCM: a request stamped before we took the selection is not ours.
  bool current(Time t) const {
    return t == CurrentTime || static_cast<int32_t>(static_cast<uint32_t>(t - stamp_)) >= 0;
  }

  void serve(const XSelectionRequestEvent& req) {
    Display* d = dpy_.get();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    Atom property = req.property != None ? req.property : req.target;  // obsolete readers name none
    bool ok = false;
    x11::ErrorTrap trap(d);  // the requestor's window may go at any moment
    if (req.selection == a_->clipboard && forms_ && current(req.time)) {
      if (req.target == a_->multiple) {
        ok = req.property != None && serve_multiple(req.requestor, req.property);
      } else {
        ok = serve_one(req.requestor, req.target, property);
      }
    }
    reply.property = ok ? property : None;
    XSendEvent(d, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  }

  // MULTIPLE: the requestor's property lists (target, property) pairs; each
  // is answered on its own, and the pairs that could not be are written back
  // with no property.
  bool serve_multiple(Window requestor, Atom property) {
    Display* d = dpy_.get();
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, requestor, property, 0, 2 * MAX_MULTIPLE_PAIRS, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) != Success)
      return false;
    std::vector<Atom> pairs;
    if (data && format == 32) {
      auto* longs = reinterpret_cast<unsigned long*>(data);  // format 32 comes as longs
      pairs.assign(longs, longs + count);
    }
    if (data) XFree(data);
    if (pairs.empty() || pairs.size() % 2 != 0 || after != 0) return false;
    bool refused = false;
    for (size_t i = 0; i < pairs.size(); i += 2) {
      bool ok = pairs[i] != a_->multiple && pairs[i + 1] != None && serve_one(requestor, pairs[i], pairs[i + 1]);
      if (!ok) {
        pairs[i + 1] = None;
        refused = true;
      }
    }
    if (refused)
      XChangeProperty(d, requestor, property, type, 32, PropModeReplace, reinterpret_cast<unsigned char*>(pairs.data()),
                      static_cast<int>(pairs.size()));
    return true;
  }

  bool serve_one(Window requestor, Atom target, Atom property) {
    Display* d = dpy_.get();
    if (target == a_->targets) {
      Atom list[] = {a_->targets, a_->multiple, a_->timestamp, a_->utf8, a_->text_plain, XA_STRING, a_->text,
                     a_->compound_text};
      XChangeProperty(d, requestor, property, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(list),
                      sizeof list / sizeof list[0]);
      return true;
    }
    if (target == a_->timestamp) {
      long t = static_cast<long>(stamp_);
      XChangeProperty(d, requestor, property, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&t),
                      1);
      return true;
    }
    auto form = form_for(target);
    if (!form) return false;
    return put(requestor, property, form->first, form->second);
  }

  // The type and bytes that answer `target`. TEXT is the owner's choice
  // among the ICCCM encodings: STRING when Latin-1 holds the text, compound
  // text otherwise.
  std::optional<std::pair<Atom, std::shared_ptr<const std::string>>> form_for(Atom target) {
    Forms& f = *forms_;
    if (target == a_->utf8 || target == a_->text_plain) return std::pair{target, f.utf8};
    auto latin1 = [&] {
      if (!f.latin1) f.latin1 = std::make_shared<const std::string>(utf8_to_latin1(*f.utf8, f.latin1_exact));
      return f.latin1;
    };
    auto compound = [&] {
      if (!f.compound) {
        auto ct = utf8_to_compound(dpy_.get(), *f.utf8);
        f.compound = ct ? std::make_shared<const std::string>(std::move(*ct)) : nullptr;
      }
      return *f.compound;
    };
    if (target == XA_STRING) return std::pair{Atom(XA_STRING), latin1()};
    if (target == a_->compound_text) {
      if (auto ct = compound()) return std::pair{a_->compound_text, ct};
      return std::nullopt;
    }
    if (target == a_->text) {
      auto l1 = latin1();
      if (f.latin1_exact) return std::pair{Atom(XA_STRING), l1};
      if (auto ct = compound()) return std::pair{a_->compound_text, ct};
      return std::pair{a_->utf8, f.utf8};
    }
    return std::nullopt;
  }

  bool put(Window requestor, Atom property, Atom type, std::shared_ptr<const std::string> data) {
    Display* d = dpy_.get();
    // A new request into a property replaces a transfer still running there.
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor == requestor && it->property == property) {
        finish(it);
        break;
      }
    }
    if (data->size() <= INCR_CHUNK) {
      XChangeProperty(d, requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
      return true;
    }
    make_room(requestor);
    watch(requestor);  // before the INCR property, whose deletion starts the transfer
    long size = static_cast<long>(data->size());
    XChangeProperty(d, requestor, property, a_->incr, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
    transfers_.push_back(Transfer{requestor, property, type, std::move(data), 0, Clock::now()});
    return true;
  }

  void next_chunk(Window requestor, Atom property) {
    Display* d = dpy_.get();
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != requestor || it->property != property) continue;
      size_t n = std::min(INCR_CHUNK, it->data->size() - it->offset);
      x11::ErrorTrap trap(d);
      XChangeProperty(d, requestor, property, it->type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->data->data() + it->offset), static_cast<int>(n));
      it->offset += n;
      it->touched = Clock::now();
      if (n == 0) finish(it);  // the empty chunk ends the transfer
      return;
    }
  }

  // Property events of a reader's window are wanted while any transfer to
  // it runs: a clipboard manager reads several targets at once into
  // several properties of one window.
  void watch(Window requestor) {
    if (readers_[requestor]++ == 0 && requestor != win_)
      XSelectInput(dpy_.get(), requestor, PropertyChangeMask | StructureNotifyMask);
  }

  void finish(std::list<Transfer>::iterator it) {
    Window requestor = it->requestor;
    transfers_.erase(it);
    auto r = readers_.find(requestor);
    if (r == readers_.end() || --r->second > 0) return;
    readers_.erase(r);
    if (requestor != win_) XSelectInput(dpy_.get(), requestor, NoEventMask);
  }

  // Frees a slot for a transfer to `requestor` when the slots are full: the
  // requestor's own stalest transfer when it has its share, else the stalest
  // of all.
  void make_room(Window requestor) {
    auto stalest = [&](bool only_this) {
      auto best = transfers_.end();
      for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
        if (only_this && it->requestor != requestor) continue;
        if (best == transfers_.end() || it->touched < best->touched) best = it;
      }
      return best;
    };
    auto r = readers_.find(requestor);
    if (r != readers_.end() && r->second >= MAX_TRANSFERS_PER_READER) {
      finish(stalest(true));
    } else if (transfers_.size() >= MAX_TRANSFERS) {
      finish(stalest(false));
    }
  }

  void expire() {
    auto now = Clock::now();
    auto idle = [&](const Transfer& t) { return now - t.touched > TRANSFER_IDLE; };
    if (std::none_of(transfers_.begin(), transfers_.end(), idle)) return;
    x11::ErrorTrap trap(dpy_.get());  // their windows may be gone
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      auto next = std::next(it);
      if (idle(*it)) finish(it);
      it = next;
    }
  }

  std::mutex m_;  // guards jobs_ and dead_; the rest is the thread's own
  std::deque<Job> jobs_;
  bool dead_ = false;
  x11::DisplayPtr dpy_;
  std::optional<Atoms> a_;
  Window win_ = 0;
  int wake_ = -1;
  Time stamp_ = CurrentTime;
  std::shared_ptr<Forms> forms_;  // absent while another program owns the clipboard
  std::list<Transfer> transfers_;
  std::map<Window, size_t> readers_;  // transfers running to each reader's window
};

// ---- The owners of the process ---------------------------------------------

// One owner per display name, never destroyed: the text must outlive every
// session, and the exit hands it over. A dead owner (its server went away)
// is replaced on the next look.
std::mutex owners_lock;
std::map<std::string, std::shared_ptr<Owner>>& owners() {
  static auto* all = new std::map<std::string, std::shared_ptr<Owner>>();
  return *all;
}

void hand_over_at_exit() {
  std::vector<std::shared_ptr<Owner>> all;
  {
    std::lock_guard lock(owners_lock);
    // A slot whose owner was never made (its display could not be opened) holds none.
    for (auto& [name, owner] : owners())
      if (owner) all.push_back(owner);
  }
  for (auto& owner : all) owner->hand_over();
}

// The owner for the display that $DISPLAY names now, which must be `name`.
std::shared_ptr<Owner> owner_for(const std::string& name) {
  std::lock_guard lock(owners_lock);
  auto& slot = owners()[name];
  if (slot && slot->alive()) return slot;
  slot.reset();
  auto dpy = x11::open_display();
  if (!dpy) return nullptr;
  auto owner = std::make_shared<Owner>(std::move(dpy));
  auto thread = vl_core::start_thread("clipboard-owner", [owner] { owner->run(); });
  if (!thread.ok()) return nullptr;
  thread->detach();
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(hand_over_at_exit); });
  slot = owner;
  return owner;
}

// ---- The clipboard of one thread --------------------------------------------

class X11Clipboard : public Clipboard {
 public:
  X11Clipboard(x11::DisplayPtr dpy, std::shared_ptr<Owner> owner)
      : dpy_(std::move(dpy)), owner_(std::move(owner)), a_(dpy_.get()) {
    Display* d = dpy_.get();
    win_ = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, win_, PropertyChangeMask);
    int err = 0;
    if (XFixesQueryExtension(d, &fixes_event_, &err)) {
      fixes_ = true;
      XFixesSelectSelectionInput(d, win_, a_.clipboard,
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    }
    XSync(d, False);
  }
  ~X11Clipboard() override { XDestroyWindow(dpy_.get(), win_); }

  std::optional<std::string> get_text() override {
    Display* d = dpy_.get();
    pump();
    if (XGetSelectionOwner(d, a_.clipboard) == None) return std::nullopt;
    // The owner has ANSWER_LIMIT for all its answers together: one that
    // stays silent is asked once.
    Read r{Clock::now() + ANSWER_LIMIT, Clock::now() + READ_LIMIT, std::nullopt};
    for (Atom target : {a_.utf8, a_.text_plain, a_.compound_text, Atom(XA_STRING)}) {
      if (!convert(target, r)) return std::nullopt;
      if (r.text) return checked(*r.text);
    }
    return std::nullopt;
  }

  bool set_text(const std::string& text) override {
    if (text.size() > MAX_WRITE_BYTES || !owner_) return false;
    // Programs on X11 expect LF line ends: a carriage return left in would
    // reach a terminal or an editor as a stray character.
    if (!owner_->set(lf(text))) return false;
    // The owner's change is queued for us before this round trip returns,
    // so the caller's next look at the counter already includes it.
    XSync(dpy_.get(), False);
    pump();
    return true;
  }

  uint32_t sequence() override {
    pump();
    return seq_;
  }

  void wait(std::chrono::milliseconds period) override {
    auto until = Clock::now() + period;
    pump();
    for (;;) {
      int left = millis_until(until);
      if (left <= 0) return;
      wait_readable(left);
      pump();
    }
  }

 private:
  struct Read {
    Clock::time_point answer_by, done_by;
    std::optional<std::string> text;
  };

  std::optional<std::string> checked(const std::string& raw) {
    size_t units = 0;
    std::string text = clean_utf8(raw, units);
    if (units > MAX_READ_UNITS) return std::nullopt;
    // Texts travel with CR LF line ends, as they would from a clipboard
    // that holds them so.
    return crlf(text);
  }

  void wait_readable(int ms) {
    Display* d = dpy_.get();
    if (XPending(d) > 0) return;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    // A lost connection would answer at once for ever: sleep out the wait.
    if (poll(&p, 1, ms) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) poll(nullptr, 0, ms);
  }

  // Handles every queued event: ownership changes are counted, the answers
  // to our reads kept for them.
  void pump() {
    Display* d = dpy_.get();
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (fixes_ && ev.type == fixes_event_ + XFixesSelectionNotify) {
        ++seq_;
      } else if (ev.type == SelectionNotify || ev.type == PropertyNotify) {
        pending_.push_back(ev);
      }
    }
  }

  // Waits until `by` for an event that `match` accepts.
  template <typename Match>
  std::optional<XEvent> await_event(Match match, Clock::time_point by) {
    for (;;) {
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (match(*it)) {
          XEvent ev = *it;
          pending_.erase(it);
          return ev;
        }
      }
      pending_.clear();
      int left = millis_until(by);
      if (left <= 0) return std::nullopt;
      wait_readable(left);
      pump();
    }
  }

  struct Property {
    Atom type;
    int format;
    std::string bytes;
  };

  // The whole property, deleted as it is read; nothing when it is missing.
  std::optional<Property> take_property() {
    Display* d = dpy_.get();
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, win_, a_.prop, 0, 0x7fffffff / 4, True, AnyPropertyType, &type, &format, &count, &after,
                           &data) != Success)
      return std::nullopt;
    std::string bytes;
    if (data && format == 8) bytes.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    if (type == None) return std::nullopt;
    return Property{type, format, std::move(bytes)};
  }

  // Asks the owner for `target`; false when it did not answer in time,
  // otherwise r.text holds the text if the answer was text.
  bool convert(Atom target, Read& r) {
    Display* d = dpy_.get();
    r.text.reset();
    pending_.clear();
    XDeleteProperty(d, win_, a_.prop);
    XConvertSelection(d, a_.clipboard, target, a_.prop, win_, CurrentTime);
    XFlush(d);
    auto done = await_event(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == win_ &&
                 e.xselection.selection == a_.clipboard && e.xselection.target == target;
        },
        r.answer_by);
    if (!done) return false;
    if (done->xselection.property == None) return true;
    auto got = take_property();
    if (!got) return true;
    if (got->type != a_.incr) {
      r.text = decode(d, a_, got->type, got->format, std::move(got->bytes));
      return true;
    }
    // In chunks: each deletion of ours asks for the next, an empty one ends
    // it. The chunks carry the type.
    std::string all;
    Atom type = None;
    int format = 8;
    for (;;) {
      auto next = await_event(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == win_ && e.xproperty.atom == a_.prop &&
                   e.xproperty.state == PropertyNewValue;
          },
          std::min(Clock::now() + CHUNK_LIMIT, r.done_by));
      if (!next) return true;
      auto chunk = take_property();
      if (!chunk) continue;
      if (chunk->bytes.empty()) {
        if (type == None) type = chunk->type;
        r.text = decode(d, a_, type, format, std::move(all));
        return true;
      }
      type = chunk->type;
      format = chunk->format;
      all += chunk->bytes;
      if (all.size() > MAX_READ_BYTES) return true;  // too long whatever it holds
    }
  }

  x11::DisplayPtr dpy_;
  std::shared_ptr<Owner> owner_;
  Atoms a_;
  Window win_ = 0;
  bool fixes_ = false;
  int fixes_event_ = 0;
  uint32_t seq_ = 0;
  std::vector<XEvent> pending_;
};

}  // namespace

std::unique_ptr<Clipboard> platform() {
  auto dpy = x11::open_display();
  if (!dpy) return nullptr;
  auto owner = owner_for(DisplayString(dpy.get()));
  return std::make_unique<X11Clipboard>(std::move(dpy), std::move(owner));
}

}  // namespace vl_remote::clipboard
