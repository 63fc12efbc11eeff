// What the viewer loop does with each screen update of a 1920 × 1080 desktop,
// beside a baseline measured in the same run:
//  - a keyframe read from its bytes, drawn into the shared view and
//    acknowledged (target ≤ 5 ms) against the tile decoder alone on the same
//    update;
//  - a delta with about 5 % of the screen changed, the same way;
//  - the longest time one update held the view's lock, the lock the session
//    window takes every frame (target ≤ 1 ms), for keyframes and deltas.
// Medians of wall-clock time; the decoder may use threads, so run it on a
// quiet machine.
//
//   viewer_apply_bench [runs=41]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "vl_remote/codec/decoder.h"
#include "vl_remote/codec/encoder.h"
#include "vl_remote/codec_pictures.h"
#include "vl_session/desktop/viewer.h"
#include "vl_session/stream/json_msg.h"

using namespace vl_remote::codec;
namespace desktop = vl_session::desktop;
using vl_proto::remote::DesktopCommand;
using vl_proto::remote::FrameUpdate;

namespace {

uint64_t sink = 0;

double median_ms(int runs, const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto a = std::chrono::steady_clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Reads an update as it arrives, draws it into the view and makes its ack.
void apply_and_ack(desktop::ViewApplier& applier, const std::vector<uint8_t>& body) {
  auto u = FrameUpdate::decode(body);
  if (!u.ok()) std::abort();
  if (!applier.apply(*u, body.size()).ok()) std::abort();
  const auto ack = vl_session::stream::json_msg(DesktopCommand(DesktopCommand::FrameAck{u->seq}));
  sink += ack.body.size();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 41;
  const auto desk = codec_pictures::desktop();
  Encoder enc(70);
  const FrameUpdate key = *enc.encode(desk.bgra, desk.width, desk.height, true);
  const std::vector<uint8_t> key_body = key.encode();
  auto changed = desk;
  codec_pictures::change(changed, 5.0, 11);
  const FrameUpdate delta = *enc.encode(changed.bgra, desk.width, desk.height, false);
  const std::vector<uint8_t> delta_body = delta.encode();

  std::printf("viewer loop per update, 1920x1080 desktop, median of %d runs\n", runs);
  // Keyframes: each one the whole screen again.
  {
    Decoder dec;
    const double base = median_ms(runs, [&] { sink += dec.apply(key)->size(); });
    auto view = std::make_shared<desktop::RemoteView>();
    desktop::ViewApplier applier(view);
    const double ms = median_ms(runs, [&] { apply_and_ack(applier, key_body); });
    std::printf("  keyframe (%zu tiles, %zu KB)  apply+ack %6.2f ms   decoder alone %6.2f ms   ratio %.2f   target <= 5 ms\n",
                key.tiles.size(), key_body.size() / 1024, ms, base, ms / base);
    std::printf("  longest hold of the view lock, keyframes   %6.3f ms   target <= 1 ms\n",
                std::chrono::duration<double, std::milli>(applier.longest_hold()).count());
  }
  // Deltas: the screen flips between the two pictures.
  {
    Decoder dec;
    (void)dec.apply(key);
    const double base = median_ms(runs, [&] { sink += dec.apply(delta)->size(); });
    auto view = std::make_shared<desktop::RemoteView>();
    desktop::ViewApplier applier(view);
    apply_and_ack(applier, key_body);
    const double ms = median_ms(runs, [&] {
      apply_and_ack(applier, delta_body);
      // The window takes the rectangles each frame.
      view->lock([](desktop::RemoteViewState& s) { s.dirty.clear(); });
    });
    std::printf("  5%% delta (%zu tiles, %zu KB)    apply+ack %6.2f ms   decoder alone %6.2f ms   ratio %.2f\n",
                delta.tiles.size(), delta_body.size() / 1024, ms, base, ms / base);
    std::printf("  longest hold of the view lock, all updates %6.3f ms   target <= 1 ms\n",
                std::chrono::duration<double, std::milli>(applier.longest_hold()).count());
  }
  std::printf("(%llu)\n", static_cast<unsigned long long>(sink % 10));
  return 0;
}
