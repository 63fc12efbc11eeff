#pragma once
// A desktop message as one ready kind-1 message of the session stream.
#include <string>
#include <type_traits>
#include <vector>

#include "vl_proto/remote/messages.h"
#include "vl_session/stream/stream.h"

namespace vl_session::stream {

template <typename M>
  requires std::is_same_v<M, vl_proto::remote::DesktopEvent> || std::is_same_v<M, vl_proto::remote::DesktopCommand>
DesktopMsg json_msg(const M& m) {
  std::string text;
  text.reserve(128);
  m.encode(text);
  return DesktopMsg{KIND_JSON, std::vector<uint8_t>(text.begin(), text.end())};
}

}  // namespace vl_session::stream
