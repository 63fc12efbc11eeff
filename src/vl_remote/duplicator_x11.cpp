#include "vl_remote/duplicator_x11.h"

// X11 after our own headers: its macros (Status, Bool, None) would break them.
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

namespace vl_remote::x11 {

namespace {
// Linux 5.14 and later; older C libraries do not name it.
#ifdef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE_ = MADV_POPULATE_WRITE;
#else
constexpr int MADV_POPULATE_WRITE_ = 23;
#endif
}  // namespace

using vl_core::AnyError;
using vl_core::fail;

std::unique_ptr<CaptureConn> CaptureConn::open() {
  auto dpy = open_display();
  if (!dpy) return nullptr;
  auto c = std::make_unique<CaptureConn>();
  c->dpy = std::move(dpy);
  Display* d = c->dpy.get();
  c->screen = DefaultScreen(d);
  c->root = RootWindow(d, c->screen);
  int err = 0, major = 0, minor = 0;
  if (XRRQueryExtension(d, &c->randr_event, &err) && XRRQueryVersion(d, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    c->randr = true;
    XRRSelectInput(d, c->root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  }
  c->damage = XDamageQueryExtension(d, &c->damage_event, &err);
  int fixes_event = 0;
  c->fixes = XFixesQueryExtension(d, &fixes_event, &err);
  return c;
}

void CaptureConn::pump() {
  Display* d = dpy.get();
  while (XEventsQueued(d, QueuedAfterReading) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (randr && ev.type == randr_event + RRScreenChangeNotify) {
      XRRUpdateConfiguration(&ev);
      ++screen_changes;
    } else if (randr && ev.type == randr_event + RRNotify) {
      ++screen_changes;
    } else if (damage && ev.type == damage_event + XDamageNotify) {
      damaged = true;
    }
  }
}

vl_core::Result<std::unique_ptr<Duplicator>, AnyError> Duplicator::open(CaptureConn& c, int32_t x, int32_t y,
                                                                         uint32_t width, uint32_t height) {
  Display* d = c.dpy.get();
  if (!c.damage || !XShmQueryExtension(d)) return fail(AnyError("no display output matches this monitor"));
  c.pump();
  if (x < 0 || y < 0 || int64_t{x} + width > c.width() || int64_t{y} + height > c.height())
    return fail(AnyError("no display output matches this monitor"));
  if (c.randr) {
    // A turned output would come out sideways: leave it to the plain path.
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, c.root);
    bool rotated = false;
    for (int i = 0; res && i < res->ncrtc; ++i) {
      XRRCrtcInfo* ci = XRRGetCrtcInfo(d, res, res->crtcs[i]);
      if (!ci) continue;
      bool overlaps = ci->mode != None && ci->x < x + static_cast<int64_t>(width) && x < ci->x + int64_t{ci->width} &&
                      ci->y < y + static_cast<int64_t>(height) && y < ci->y + int64_t{ci->height};
      if (overlaps && (ci->rotation & (RR_Rotate_90 | RR_Rotate_180 | RR_Rotate_270))) rotated = true;
      XRRFreeCrtcInfo(ci);
    }
    if (res) XRRFreeScreenResources(res);
    if (rotated) return fail(AnyError("rotated displays use the compatible capture path"));
  }
  std::unique_ptr<Duplicator> dup(new Duplicator(c, x, y, width, height));
  dup->damage_ = XDamageCreate(d, c.root, XDamageReportNonEmpty);
  if (c.fixes) dup->parts_ = XFixesCreateRegion(d, nullptr, 0);
  // The server reports the whole screen as damaged when the object is made.
  // That report may be let go: the first poll grabs anyway, and empties the
  // damage first.
  XSync(d, False);
  c.pump();
  c.damaged = false;
  return dup;
}

Duplicator::~Duplicator() {
  Display* d = c_.dpy.get();
  if (damage_) XDamageDestroy(d, damage_);
  if (parts_) XFixesDestroyRegion(d, parts_);
  if (attached_) XShmDetach(d, &shm_);
  if (staging_) {
    XSync(d, False);
    staging_->data = nullptr;
    XDestroyImage(staging_);
  }
  if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
}

Outcome Duplicator::make_staging() {
  Display* d = c_.dpy.get();
  Visual* visual = DefaultVisual(d, c_.screen);
  int depth = DefaultDepth(d, c_.screen);
  XImage* img = XShmCreateImage(d, visual, depth, ZPixmap, nullptr, &shm_, w_, h_);
  if (!img) return fail(AnyError("no staging texture"));
  if (img->bits_per_pixel != 32 || img->byte_order != LSBFirst || img->red_mask != 0xff0000 ||
      img->green_mask != 0xff00 || img->blue_mask != 0xff) {
    XDestroyImage(img);
    return fail(AnyError("the display uses a pixel format this capture path does not read"));
  }
  shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img->bytes_per_line) * h_, IPC_CREAT | 0600);
  if (shm_.shmid < 0) {
    XDestroyImage(img);
    return fail(AnyError("no staging texture"));
  }
  shm_.shmaddr = img->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
  shm_.readOnly = False;
  staging_ = img;
  if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    return fail(AnyError("no staging texture"));
  }
  // The segment's pages are made and mapped here in one call, not one fault
  // at a time when the server first writes them and again when we first
  // read them: on a virtual machine those faults made the first grab take
  // tens of milliseconds. Only advice; an older kernel just faults.
  (void)madvise(shm_.shmaddr, static_cast<size_t>(img->bytes_per_line) * h_, MADV_POPULATE_WRITE_);
  bool ok;
  {
    // A server on another machine cannot see our memory.
    ErrorTrap trap(d);
    XShmAttach(d, &shm_);
    ok = !trap.failed();
  }
  shmctl(shm_.shmid, IPC_RMID, nullptr);  // gone once both sides detach
  if (!ok) return fail(AnyError("shared memory is not available on this display"));
  attached_ = true;
  return vl_core::ok_unit;
}

vl_core::Result<bool, AnyError> Duplicator::poll() {
  c_.pump();
  // The server reports only when the damage goes from empty to not empty.
  // So every report is answered by emptying the damage and grabbing: one let
  // go while the damage stays would be the last one ever sent. A report of
  // drawing that the last grab already holds costs one grab more.
  if (has_picture_ && !c_.damaged) return false;
  Display* d = c_.dpy.get();
  if (!staging_) {
    if (int64_t{x_} + w_ > c_.width() || int64_t{y_} + h_ > c_.height())
      return fail(AnyError("the display changed size"));
    auto made = make_staging();
    if (!made.ok()) return fail(std::move(made).error());
  }
  // Emptied before the read, so that what is drawn from here on, during the
  // read as well, is reported again. The first grab reads everything; later
  // ones only the rows that the damage touched, since the rest of the
  // staging image still holds what the screen shows there.
  const bool whole = !has_picture_ || !parts_;
  XDamageSubtract(d, damage_, None, whole ? None : parts_);
  c_.damaged = false;
  // Checked on every grab: the screen may have shrunk under the monitor.
  if (int64_t{x_} + w_ > c_.width() || int64_t{y_} + h_ > c_.height()) return fail(AnyError("the display changed size"));
  std::vector<std::pair<uint32_t, uint32_t>> rows;
  if (whole) rows.emplace_back(0, h_);
  else rows = damaged_rows();
  for (const auto& [top, bottom] : rows)
    if (!grab_rows(top, bottom)) return fail(AnyError("the display changed size"));
  fresh_.insert(fresh_.end(), rows.begin(), rows.end());
  has_picture_ = true;
  return !rows.empty();
}

std::vector<std::pair<uint32_t, uint32_t>> Duplicator::damaged_rows() {
  // Rows this close together are read in one request: a round trip costs
  // more than copying a few rows again.
  static constexpr uint32_t JOIN_GAP = 32;
  std::vector<std::pair<uint32_t, uint32_t>> rows;
  int n = 0;
  XRectangle* rects = XFixesFetchRegion(c_.dpy.get(), parts_, &n);
  for (int i = 0; rects && i < n; ++i) {
    const XRectangle& r = rects[i];
    const int64_t left = std::max<int64_t>(r.x, x_), right = std::min<int64_t>(int64_t{r.x} + r.width, int64_t{x_} + w_);
    const int64_t top = std::max<int64_t>(r.y, y_), bottom = std::min<int64_t>(int64_t{r.y} + r.height, int64_t{y_} + h_);
    if (left >= right || top >= bottom) continue;
    rows.emplace_back(static_cast<uint32_t>(top - y_), static_cast<uint32_t>(bottom - y_));
  }
  if (rects) XFree(rects);
  std::sort(rows.begin(), rows.end());
  std::vector<std::pair<uint32_t, uint32_t>> joined;
  for (const auto& r : rows) {
    if (!joined.empty() && r.first <= joined.back().second + JOIN_GAP)
      joined.back().second = std::max(joined.back().second, r.second);
    else
      joined.push_back(r);
  }
  return joined;
}

bool Duplicator::grab_rows(uint32_t top, uint32_t bottom) {
  Display* d = c_.dpy.get();
  // The request reads into the segment at the image's offset from its start,
  // rows as wide as the image: a band of whole rows lands where it belongs.
  char* const base = staging_->data;
  const int height = staging_->height;
  staging_->data = base + static_cast<size_t>(top) * staging_->bytes_per_line;
  staging_->height = static_cast<int>(bottom - top);
  bool ok;
  {
    ErrorTrap trap(d);
    ok = XShmGetImage(d, c_.root, staging_, x_, y_ + static_cast<int32_t>(top), AllPlanes) && !trap.failed();
  }
  staging_->data = base;
  staging_->height = height;
  return ok;
}

std::vector<std::pair<uint32_t, uint32_t>> Duplicator::take_fresh_rows() {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  std::sort(fresh_.begin(), fresh_.end());
  for (const auto& r : fresh_) {
    if (!out.empty() && r.first <= out.back().second)
      out.back().second = std::max(out.back().second, r.second);
    else
      out.push_back(r);
  }
  fresh_.clear();
  return out;
}

Outcome Duplicator::read_rows_into(std::span<uint8_t> dst, uint32_t top, uint32_t bottom) {
  if (!staging_ || !has_picture_) return fail(AnyError("no picture yet"));
  const size_t row = size_t{w_} * 4;
  if (dst.size() < row * h_ || top > bottom || bottom > h_) return fail(AnyError("the display changed size"));
  for (uint32_t r = top; r < bottom; ++r)
    std::memcpy(dst.data() + r * row, staging_->data + size_t{r} * staging_->bytes_per_line, row);
  return vl_core::ok_unit;
}

Outcome Duplicator::read_into(std::span<uint8_t> dst) {
  if (!staging_ || !has_picture_) return fail(AnyError("no picture yet"));
  size_t row = size_t{w_} * 4;
  if (dst.size() < row * h_) return fail(AnyError("the display changed size"));
  fresh_.clear();
  if (static_cast<size_t>(staging_->bytes_per_line) == row) {
    std::memcpy(dst.data(), staging_->data, row * h_);
  } else {
    for (uint32_t r = 0; r < h_; ++r)
      std::memcpy(dst.data() + r * row, staging_->data + size_t{r} * staging_->bytes_per_line, row);
  }
  return vl_core::ok_unit;
}

}  // namespace vl_remote::x11
