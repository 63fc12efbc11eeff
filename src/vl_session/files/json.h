#pragma once
// A desktop message as one ready kind-1 message for a writer queue.
#include "vl_proto/remote/messages.h"
#include "vl_session/desktop/stream.h"

namespace vl_session::files {

template <typename M>
  requires std::is_same_v<M, vl_proto::remote::DesktopEvent> || std::is_same_v<M, vl_proto::remote::DesktopCommand>
desktop::DesktopMsg json(const M& m) {
  std::string text;
  text.reserve(128);
  m.encode(text);
  return desktop::DesktopMsg{desktop::KIND_JSON, std::vector<uint8_t>(text.begin(), text.end())};
}

}  // namespace vl_session::files
