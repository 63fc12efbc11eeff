#pragma once
// Authentication request and response sent right after the handshake, and
// the grants (permissions) of a session.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vl_core/json.h"
#include "vl_core/one_of.h"
#include "vl_core/result.h"
#include "vl_proto/error.h"

namespace vl_proto::auth {

enum class Purpose : uint8_t { Control, Transfer, Files };
enum class TransferDirection : uint8_t { Upload, Download };

// "control" / "transfer" / "files"; "upload" / "download".
std::string_view json_name(Purpose p);
std::string_view json_name(TransferDirection d);
// Control, Transfer, Files; Upload, Download.
std::string_view debug_name(Purpose p);
std::string_view debug_name(TransferDirection d);

struct TransferSummary {
  std::string path;
  uint64_t size = 0;
  std::string debug() const;
  bool operator==(const TransferSummary&) const = default;
};

struct Grants {
  bool screen_view = false;
  bool input = false;
  bool file_upload = false;
  bool file_download = false;
  bool file_delete = false;

  // The true grants in words for the person at the agent's computer, joined
  // by ", "; "nothing" when none.
  std::string summary() const;
  // Grants { screen_view: true, ... }
  std::string debug() const;
  // The object with the five keys in declaration order.
  void write(vl_core::json::Writer& w) const;
  // An object with the five keys (each required, booleans only, unknown keys
  // ignored) or an array of the five booleans.
  [[nodiscard]] static vl_core::json::JResult<Grants> read(vl_core::json::Value& v, bool positions = false);
  bool operator==(const Grants&) const = default;
};

// Variants of Auth.
namespace msg {
struct Request {
  std::string display_name;
  std::string password;
  Purpose purpose = Purpose::Control;
  TransferDirection direction = TransferDirection::Upload;
  std::vector<TransferSummary> items;
  std::optional<std::string> ticket;
  std::optional<std::string> target_dir;
  bool operator==(const Request&) const = default;
};
struct Response {
  bool accepted = false;
  std::string message;
  std::optional<Grants> grants;
  std::optional<std::string> ticket;
  bool operator==(const Response&) const = default;
};
}  // namespace msg

struct Auth : vl_core::OneOf<msg::Request, msg::Response> {
  using Request = msg::Request;
  using Response = msg::Response;
  using OneOf::OneOf;

  // The compact JSON text alone.
  std::string to_json() const;
  // The whole wire form: u32 little-endian length, then the JSON. TooLarge
  // when the JSON exceeds MAX_CONTROL_LEN.
  [[nodiscard]] vl_core::Result<std::vector<uint8_t>, ProtoError> encode() const;
  // Reads the JSON bytes only (the caller reads and checks the length).
  [[nodiscard]] static vl_core::Result<Auth, ProtoError> decode(std::span<const uint8_t> json);
  [[nodiscard]] static vl_core::Result<Auth, ProtoError> decode(std::string_view json);

  // "Request { display_name: \"..\", ... }" / "Response { ... }"; the
  // password is shown like every other field.
  std::string debug() const;
  bool operator==(const Auth&) const = default;
};

}  // namespace vl_proto::auth
