#pragma once
// The JSON messages of a remote-desktop session: `DesktopEvent` from the host
// to the viewer, `DesktopCommand` from the viewer to the host, and the records
// nested in them.
//
// Writing is compact JSON with the tag first and the fields in declaration
// order; it never fails (text that is not valid UTF-8 is written with U+FFFD).
// Reading is strict and total over any bytes: a message is read in two stages,
// the text and its tag "t" first (failures end with " at line {} column {}"),
// then the variant's members and nested records (failures carry no position).
// Records may also be given as arrays of their fields, nested tags as variant
// indexes. At most 127 levels of arrays and objects may be nested.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vl_core/json.h"
#include "vl_proto/auth.h"

namespace vl_proto::remote {

using auth::Grants;
using MsgError = vl_core::json::JsonError;
template <typename T>
using MsgResult = vl_core::Result<T, MsgError>;

// Nesting allowed in a desktop message, its own object or array included.
inline constexpr int MAX_MESSAGE_DEPTH = 127;

// One display of the host.
struct MonitorInfo {
  std::string name;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool primary = false;
  bool operator==(const MonitorInfo&) const = default;
};

// One entry of a folder.
struct FsEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  uint64_t size = 0;
  std::optional<uint64_t> modified;  // left out of the text when absent
  bool operator==(const FsEntry&) const = default;
};

// One file found by a walk.
struct WalkedFile {
  std::string path;
  std::string rel_path;
  uint64_t size = 0;
  bool operator==(const WalkedFile&) const = default;
};

// The answer to one file-system request (tag key "r").
struct FsResponse {
  struct Entries {
    std::string path;
    std::optional<std::string> parent;  // written as null when absent
    std::vector<FsEntry> entries;
    bool operator==(const Entries&) const = default;
  };
  struct Walked {
    std::vector<WalkedFile> files;
    bool truncated = false;
    bool operator==(const Walked&) const = default;
  };
  struct Done {
    bool operator==(const Done&) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  using Variant = std::variant<Entries, Walked, Done, Error>;

  Variant v;
  template <typename V>
  requires std::is_constructible_v<Variant, V&&> FsResponse(V&& x)
      : v(std::forward<V>(x)) {}  // NOLINT: a variant converts to its enum
  FsResponse() : v(Entries{}) {}
  bool operator==(const FsResponse&) const = default;
};

// A request on the host's file system (tag key "op").
struct FsRequest {
  struct Roots {
    bool operator==(const Roots&) const = default;
  };
  struct List {
    std::string path;
    bool operator==(const List&) const = default;
  };
  struct Walk {
    std::string path;
    bool operator==(const Walk&) const = default;
  };
  struct Mkdir {
    std::string path;
    bool operator==(const Mkdir&) const = default;
  };
  struct Rename {
    std::string from;
    std::string to;
    bool operator==(const Rename&) const = default;
  };
  struct Delete {
    std::string path;
    bool operator==(const Delete&) const = default;
  };
  using Variant = std::variant<Roots, List, Walk, Mkdir, Rename, Delete>;

  Variant v;
  template <typename V>
  requires std::is_constructible_v<Variant, V&&> FsRequest(V&& x)
      : v(std::forward<V>(x)) {}  // NOLINT
  FsRequest() : v(Roots{}) {}
  bool operator==(const FsRequest&) const = default;
};

// A mouse button; the order is also its small integer value in held-button lists.
enum class MouseButton : uint8_t { Left, Right, Middle, Back, Forward };

// One input action (tag key "k").
struct InputEvent {
  struct MouseMove {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const MouseMove&) const = default;
  };
  struct MouseButton {
    remote::MouseButton button = remote::MouseButton::Left;
    bool down = false;
    bool operator==(const MouseButton&) const = default;
  };
  struct Wheel {
    int32_t dx = 0;
    int32_t dy = 0;
    bool operator==(const Wheel&) const = default;
  };
  struct Key {
    uint16_t vk = 0;
    bool down = false;
    bool operator==(const Key&) const = default;
  };
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  using Variant = std::variant<MouseMove, MouseButton, Wheel, Key, Text>;

  Variant v;
  template <typename V>
  requires std::is_constructible_v<Variant, V&&> InputEvent(V&& x)
      : v(std::forward<V>(x)) {}  // NOLINT
  InputEvent() : v(MouseMove{}) {}
  bool operator==(const InputEvent&) const = default;
};

// Every message from the host to the viewer (tag key "t").
struct DesktopEvent {
  struct Hello {
    std::vector<MonitorInfo> monitors;
    uint64_t monitor = 0;  // index into `monitors` of the display shown
    Grants grants;
    bool sends_files = false;  // missing reads as false
    bool operator==(const Hello&) const = default;
  };
  struct Clipboard {
    std::string text;
    bool operator==(const Clipboard&) const = default;
  };
  struct Notice {
    std::string message;
    bool operator==(const Notice&) const = default;
  };
  struct Fs {
    uint64_t req_id = 0;
    FsResponse resp;
    bool operator==(const Fs&) const = default;
  };
  struct UploadAck {
    uint64_t transfer = 0;
    uint64_t bytes = 0;
    bool operator==(const UploadAck&) const = default;
  };
  struct UploadDone {
    uint64_t transfer = 0;
    bool ok = false;
    std::string message;
    std::optional<std::string> path;  // left out of the text when absent
    bool operator==(const UploadDone&) const = default;
  };
  struct DownloadFailed {
    uint64_t transfer = 0;
    std::string message;
    bool operator==(const DownloadFailed&) const = default;
  };
  struct SendStart {
    uint64_t transfer = 0;
    std::string name;
    uint64_t size = 0;
    bool operator==(const SendStart&) const = default;
  };
  struct SendEnd {
    uint64_t transfer = 0;
    std::string blake3;  // 64 lower-case hex characters
    bool operator==(const SendEnd&) const = default;
  };
  struct SendCancel {
    uint64_t transfer = 0;
    bool operator==(const SendCancel&) const = default;
  };
  using Variant = std::variant<Hello, Clipboard, Notice, Fs, UploadAck, UploadDone, DownloadFailed,
                               SendStart, SendEnd, SendCancel>;

  Variant v;
  template <typename V>
  requires std::is_constructible_v<Variant, V&&> DesktopEvent(V&& x)
      : v(std::forward<V>(x)) {}  // NOLINT
  DesktopEvent() : v(Hello{}) {}
  bool operator==(const DesktopEvent&) const = default;

  // Appends the compact JSON text of the event to `out`. Never fails.
  void encode(std::string& out) const;
  // Reads one whole kind-1 body; whitespace may surround the value.
  [[nodiscard]] static MsgResult<DesktopEvent> decode(std::string_view body);
};

// Every message from the viewer to the host (tag key "t").
struct DesktopCommand {
  struct Input {
    InputEvent event;
    bool operator==(const Input&) const = default;
  };
  struct FrameAck {
    uint64_t seq = 0;
    bool operator==(const FrameAck&) const = default;
  };
  struct Keyframe {
    bool operator==(const Keyframe&) const = default;
  };
  struct SelectMonitor {
    uint64_t index = 0;
    bool operator==(const SelectMonitor&) const = default;
  };
  struct Clipboard {
    std::string text;
    bool operator==(const Clipboard&) const = default;
  };
  struct CtrlAltDel {
    bool operator==(const CtrlAltDel&) const = default;
  };
  struct Fs {
    uint64_t req_id = 0;
    FsRequest req;
    bool operator==(const Fs&) const = default;
  };
  struct UploadStart {
    uint64_t transfer = 0;
    std::optional<std::string> dir;  // left out of the text when absent
    std::string name;
    uint64_t size = 0;
    bool operator==(const UploadStart&) const = default;
  };
  struct UploadEnd {
    uint64_t transfer = 0;
    std::string blake3;
    bool operator==(const UploadEnd&) const = default;
  };
  struct Download {
    uint64_t transfer = 0;
    std::string path;
    bool operator==(const Download&) const = default;
  };
  struct CancelTransfer {
    uint64_t transfer = 0;
    bool operator==(const CancelTransfer&) const = default;
  };
  struct AcceptSends {
    bool operator==(const AcceptSends&) const = default;
  };
  struct SendAck {
    uint64_t transfer = 0;
    uint64_t bytes = 0;
    bool operator==(const SendAck&) const = default;
  };
  struct SendDone {
    uint64_t transfer = 0;
    bool ok = false;
    std::string message;
    bool operator==(const SendDone&) const = default;
  };
  using Variant =
      std::variant<Input, FrameAck, Keyframe, SelectMonitor, Clipboard, CtrlAltDel, Fs, UploadStart,
                   UploadEnd, Download, CancelTransfer, AcceptSends, SendAck, SendDone>;

  Variant v;
  template <typename V>
  requires std::is_constructible_v<Variant, V&&> DesktopCommand(V&& x)
      : v(std::forward<V>(x)) {}  // NOLINT
  DesktopCommand() : v(Input{}) {}
  bool operator==(const DesktopCommand&) const = default;

  // Appends the compact JSON text of the command to `out`. Never fails.
  void encode(std::string& out) const;
  // Reads one whole kind-1 body; whitespace may surround the value.
  [[nodiscard]] static MsgResult<DesktopCommand> decode(std::string_view body);
};

}  // namespace vl_proto::remote
