// Screen capture on X11: RandR monitors, duplication (DAMAGE and MIT-SHM)
// when the display allows it, a plain image read otherwise, and the cursor
// from XFixes drawn into every picture.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vl_remote/capture.h"
#include "vl_remote/capture_rules.h"
#include "vl_remote/codec/big_buffer.h"
#include "vl_remote/duplicator_x11.h"
#include "vl_remote/follower.h"

// X11 after our own headers: its macros (Status, Bool, None) would break them.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

namespace vl_remote::capture {

namespace {

using vl_core::AnyError;
using vl_core::fail;
using x11::CaptureConn;
using x11::Duplicator;
using Clock = std::chrono::steady_clock;

std::vector<MonitorInfo> enumerate(CaptureConn& c) {
  Display* d = c.dpy.get();
  std::vector<RawMonitor> raw;
  if (c.randr) {
    int n = 0;
    XRRMonitorInfo* mons = XRRGetMonitors(d, c.root, True, &n);
    for (int i = 0; mons && i < n; ++i) {
      std::string name;
      if (char* a = mons[i].name ? XGetAtomName(d, mons[i].name) : nullptr) {
        name = a;
        XFree(a);
      }
      raw.push_back(RawMonitor{std::move(name), mons[i].x, mons[i].y, mons[i].x + mons[i].width,
                               mons[i].y + mons[i].height, mons[i].primary != 0});
    }
    if (mons) XRRFreeMonitors(mons);
  } else {
    raw.push_back(RawMonitor{"screen", 0, 0, c.width(), c.height(), true});
  }
  return arrange_monitors(raw);
}

// X has no input desktops; a RandR screen change stands for a switch, so
// that the monitors are enumerated again.
class ScreenConfig : public DesktopSource {
 public:
  explicit ScreenConfig(CaptureConn& c) : c_(c) {}
  bool open(std::optional<std::string>& name) override {
    c_.pump();
    name = "screen-" + std::to_string(c_.screen_changes);
    return true;
  }
  bool attach() override { return true; }
  void close_opened() override {}

 private:
  CaptureConn& c_;
};

struct Cursor {
  unsigned long serial = 0;
  int32_t x = 0, y = 0;
  bool showing = false;
  bool operator==(const Cursor&) const = default;
};

// The capture buffer: packed rows, and an image header over them for reads.
struct Buffer {
  codec::BigBytes bits;
  uint32_t width = 0, height = 0;
  XImage* img = nullptr;
  ~Buffer() {
    if (img) {
      img->data = nullptr;
      XDestroyImage(img);
    }
  }
};

class X11Capturer : public Capturer {
 public:
  X11Capturer(std::unique_ptr<CaptureConn> c, std::vector<MonitorInfo> monitors)
      : c_(std::move(c)), monitors_(std::move(monitors)), follower_(std::make_unique<ScreenConfig>(*c_)) {
    follower_.follow();
  }
  ~X11Capturer() override {
    dup_.reset();
    buf_.reset();
  }

  std::vector<MonitorInfo> monitors() override { return monitors_; }
  size_t current() override { return index_; }
  SelectResult select(size_t index) override {
    if (index >= monitors_.size()) return fail(AnyError("no monitor " + std::to_string(index)));
    index_ = index;
    buf_.reset();
    dup_.reset();
    dup_retry_at_.reset();
    return vl_core::ok_unit;
  }
  std::pair<int32_t, int32_t> origin() override { return {monitors_[index_].x, monitors_[index_].y}; }

  FrameResult capture() override {
    // A picture taken while the connection went is not the screen's.
    if (x11::connection_lost(c_->dpy.get())) return fail(AnyError("cannot open the screen"));
    auto f = grab();
    if (x11::connection_lost(c_->dpy.get())) return fail(AnyError("cannot open the screen"));
    return f;
  }

 private:
  FrameResult grab() {
    if (follower_.follow()) {
      buf_.reset();
      dup_.reset();
      dup_retry_at_.reset();
      auto fresh = enumerate(*c_);
      if (!fresh.empty()) {
        monitors_ = std::move(fresh);
        if (index_ >= monitors_.size()) index_ = 0;
      }
    }
    const MonitorInfo m = monitors_[index_];
    auto now = Clock::now();
    if (!dup_ && (!dup_retry_at_ || *dup_retry_at_ <= now)) {
      auto opened = Duplicator::open(*c_, m.x, m.y, m.width, m.height);
      if (opened.ok()) {
        dup_ = std::move(opened).value();
        synced_ = false;
        dup_retry_at_.reset();
      } else {
        dup_retry_at_ = now + std::chrono::seconds(3);
      }
    }
    if (dup_) {
      auto polled = dup_->poll();
      if (!polled.ok()) {
        drop_dup();
      } else if (dup_->has_picture()) {
        bool fresh = polled.value();
        Cursor cur = read_cursor();
        bool changed = fresh || !from_dup_ || !(cur == last_cursor_);
        last_cursor_ = cur;
        auto b = resources(m);
        if (!b.ok()) {
          // The fresh picture stays in the staging buffer; the next capture
          // must copy it into the new buffer instead of handing that out empty.
          from_dup_ = false;
          return fail(std::move(b).error());
        }
        if (!changed) {
          from_dup_ = true;
          // Unless the buffer was made anew just now, it holds what the last
          // capture gave.
          auto same = frame();
          same.same = synced_;
          return same;
        }
        if (refresh_from_dup().ok()) {
          draw_cursor(cur, m);
          from_dup_ = true;
          return frame();
        }
        drop_dup();
      }
    }
    from_dup_ = false;
    synced_ = false;
    auto b = resources(m);
    if (!b.ok()) return fail(std::move(b).error());
    if (!copy_screen(m)) {
      buf_.reset();
      return fail(AnyError("screen copy failed"));
    }
    Cursor cur = read_cursor();
    draw_cursor(cur, m);
    return frame();
  }

  // Reads the part of the monitor that lies on the screen into the buffer.
  // A monitor may be defined partly or wholly beyond the screen's edges; what
  // lies there is black, as nothing is drawn there.
  bool copy_screen(const MonitorInfo& m) {
    Display* d = c_->dpy.get();
    const int64_t left = std::max<int64_t>(m.x, 0), top = std::max<int64_t>(m.y, 0);
    const int64_t right = std::min<int64_t>(int64_t{m.x} + m.width, c_->width());
    const int64_t bottom = std::min<int64_t>(int64_t{m.y} + m.height, c_->height());
    const bool whole = left == m.x && top == m.y && right == int64_t{m.x} + m.width && bottom == int64_t{m.y} + m.height;
    // Also clears a cursor drawn past the edge into the last picture.
    if (!whole) std::fill(buf_->bits.begin(), buf_->bits.end(), uint8_t{0});
    if (right <= left || bottom <= top) return true;
    x11::ErrorTrap trap(d);
    return XGetSubImage(d, c_->root, static_cast<int>(left), static_cast<int>(top),
                        static_cast<unsigned>(right - left), static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap,
                        buf_->img, static_cast<int>(left - m.x), static_cast<int>(top - m.y)) != nullptr &&
           !trap.failed();
  }

  void drop_dup() {
    dup_.reset();
    synced_ = false;
    dup_retry_at_ = Clock::now() + std::chrono::seconds(2);
  }

  x11::Outcome resources(const MonitorInfo& m) {
    if (buf_ && buf_->width == m.width && buf_->height == m.height) return vl_core::ok_unit;
    buf_.reset();
    synced_ = false;
    cursor_rows_.reset();
    auto b = std::make_unique<Buffer>();
    Display* d = c_->dpy.get();
    size_t bytes = size_t{m.width} * m.height * 4;
    try {
      b->bits.resize(bytes);
    } catch (const std::bad_alloc&) {
      return fail(AnyError("cannot allocate a " + std::to_string(m.width) + "x" + std::to_string(m.height) +
                           " capture buffer"));
    }
    b->img = XCreateImage(d, DefaultVisual(d, c_->screen), DefaultDepth(d, c_->screen), ZPixmap, 0,
                          reinterpret_cast<char*>(b->bits.data()), m.width, m.height, 32, static_cast<int>(m.width * 4));
    if (!b->img || b->img->bits_per_pixel != 32)
      return fail(AnyError("cannot allocate a " + std::to_string(m.width) + "x" + std::to_string(m.height) +
                           " capture buffer"));
    b->width = m.width;
    b->height = m.height;
    buf_ = std::move(b);
    return vl_core::ok_unit;
  }

  Cursor read_cursor() {
    cursor_px_.clear();
    if (!c_->fixes) return Cursor{};
    // The image of the current cursor, also while some client has hidden it
    // with XFixesHideCursor: X tells no client about hiding (no request asks,
    // no event reports it), so such a cursor is still drawn. A cursor made
    // invisible by an empty image, the usual way, blends to nothing.
    XFixesCursorImage* ci = XFixesGetCursorImage(c_->dpy.get());
    if (!ci) return Cursor{};
    Cursor cur{ci->cursor_serial, ci->x, ci->y, true};
    // Pixels come as `unsigned long`, 64 bits wide on 64-bit systems.
    cursor_px_.resize(size_t{ci->width} * ci->height);
    for (size_t i = 0; i < cursor_px_.size(); ++i) cursor_px_[i] = static_cast<uint32_t>(ci->pixels[i]);
    cursor_w_ = ci->width;
    cursor_h_ = ci->height;
    hot_x_ = ci->xhot;
    hot_y_ = ci->yhot;
    XFree(ci);
    return cur;
  }

  // Brings the buffer to the duplicator's picture. When the buffer already
  // held its last picture (with the cursor drawn in), only the rows grabbed
  // since then and those under the old cursor are copied; the result is the
  // same as a full copy, for a fraction of the bytes.
  x11::Outcome refresh_from_dup() {
    auto fresh = dup_->take_fresh_rows();
    if (!synced_) {
      cursor_rows_.reset();
      auto r = dup_->read_into(buf_->bits);
      synced_ = r.ok();
      return r;
    }
    if (cursor_rows_) fresh.push_back(*std::exchange(cursor_rows_, std::nullopt));
    for (const auto& [top, bottom] : fresh)
      if (auto r = dup_->read_rows_into(buf_->bits, top, bottom); !r.ok()) {
        synced_ = false;
        return r;
      }
    return vl_core::ok_unit;
  }

  void draw_cursor(const Cursor& cur, const MonitorInfo& m) {
    if (!cur.showing || cursor_px_.empty()) return;
    const int64_t top = int64_t{cur.y} - (int64_t{m.y} + hot_y_);
    blend_cursor(buf_->bits, buf_->width, buf_->height, CursorImage{cursor_px_, cursor_w_, cursor_h_},
                 cur.x - (m.x + hot_x_), cur.y - (m.y + hot_y_));
    const int64_t y0 = std::clamp<int64_t>(top, 0, buf_->height);
    const int64_t y1 = std::clamp<int64_t>(top + cursor_h_, 0, buf_->height);
    if (y0 < y1) {
      // Joined with rows an earlier picture drew into and no copy cleared yet.
      if (cursor_rows_)
        cursor_rows_ = {std::min<uint32_t>(cursor_rows_->first, static_cast<uint32_t>(y0)),
                        std::max<uint32_t>(cursor_rows_->second, static_cast<uint32_t>(y1))};
      else
        cursor_rows_ = {static_cast<uint32_t>(y0), static_cast<uint32_t>(y1)};
    }
  }

  CapturedFrame frame() const { return CapturedFrame{buf_->bits, buf_->width, buf_->height}; }

  std::unique_ptr<CaptureConn> c_;
  std::vector<MonitorInfo> monitors_;
  size_t index_ = 0;
  std::unique_ptr<Buffer> buf_;
  std::unique_ptr<Duplicator> dup_;
  std::optional<Clock::time_point> dup_retry_at_;
  Cursor last_cursor_;
  bool from_dup_ = false;
  // The buffer holds the current duplicator's picture as of its last read,
  // plus the cursor; only then may a refresh copy just the fresh rows.
  bool synced_ = false;
  // Rows of the buffer the cursor was drawn into since they were last copied.
  std::optional<std::pair<uint32_t, uint32_t>> cursor_rows_;
  DesktopFollower follower_;
  std::vector<uint32_t> cursor_px_;
  uint32_t cursor_w_ = 0, cursor_h_ = 0;
  int32_t hot_x_ = 0, hot_y_ = 0;
};

}  // namespace

CapturerResult platform() {
  auto c = CaptureConn::open();
  if (!c) return fail(AnyError("no display is attached"));
  auto mons = enumerate(*c);
  if (mons.empty()) return fail(AnyError("no display is attached"));
  return std::unique_ptr<Capturer>(std::make_unique<X11Capturer>(std::move(c), std::move(mons)));
}

}  // namespace vl_remote::capture
