#pragma once
// Control messages of a file-transfer job: their JSON form and their
// length-prefixed encoding (what a control frame carries after its tag).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vl_core/one_of.h"
#include "vl_core/result.h"
#include "vl_proto/error.h"

namespace vl_proto::control {

inline constexpr uint16_t PROTOCOL_VERSION = 1;
inline constexpr std::string_view AGENT_STRING = "vlx/0.1.0";

// Variants of ResumeDecision.
namespace resume {
struct Ok {
  uint32_t first_missing = 0;
  bool operator==(const Ok&) const = default;
};
struct SendFullBitmap {
  bool operator==(const SendFullBitmap&) const = default;
};
struct SourceChanged {
  std::string new_fingerprint;
  bool operator==(const SourceChanged&) const = default;
};
struct StartOver {
  bool operator==(const StartOver&) const = default;
};
}  // namespace resume

// The sender's answer to a resume request. JSON: an object tagged by "d".
struct ResumeDecision : vl_core::OneOf<resume::Ok, resume::SendFullBitmap, resume::SourceChanged, resume::StartOver> {
  using Ok = resume::Ok;
  using SendFullBitmap = resume::SendFullBitmap;
  using SourceChanged = resume::SourceChanged;
  using StartOver = resume::StartOver;
  using OneOf::OneOf;

  // "Ok { first_missing: 7 }", "SendFullBitmap", ...
  std::string debug() const;
  bool operator==(const ResumeDecision&) const = default;
};

// Variants of Control.
namespace msg {
struct Hello {
  uint16_t version = PROTOCOL_VERSION;
  std::string job_id;
  std::string agent;
  bool operator==(const Hello&) const = default;
};
struct FileOffer {
  uint64_t file_id = 0;
  std::string rel_path;
  uint64_t size = 0;
  uint32_t chunk_size = 0;
  std::string fingerprint;
  std::string resume_token;
  bool operator==(const FileOffer&) const = default;
};
struct ResumeRequest {
  uint64_t file_id = 0;
  std::string resume_token;
  std::optional<uint32_t> first_missing;  // written as null when absent
  std::string bitmap_digest;
  std::optional<std::vector<uint32_t>> bitmap;  // key left out when absent
  bool operator==(const ResumeRequest&) const = default;
};
struct ResumeResponse {
  uint64_t file_id = 0;
  ResumeDecision decision;
  bool operator==(const ResumeResponse&) const = default;
};
struct Trailer {
  uint64_t file_id = 0;
  std::string root_hash;
  uint64_t bytes_sent = 0;
  bool operator==(const Trailer&) const = default;
};
struct FileComplete {
  uint64_t file_id = 0;
  std::string root_hash;
  bool operator==(const FileComplete&) const = default;
};
struct JobComplete {
  uint64_t files = 0;
  uint64_t bytes = 0;
  bool operator==(const JobComplete&) const = default;
};
struct Failed {
  std::optional<uint64_t> file_id;  // written as null when absent
  std::string code;
  std::string message;
  bool retryable = false;
  bool operator==(const Failed&) const = default;
};
}  // namespace msg

// One control message. JSON: a compact object tagged by "t".
struct Control : vl_core::OneOf<msg::Hello, msg::FileOffer, msg::ResumeRequest, msg::ResumeResponse, msg::Trailer,
                                msg::FileComplete, msg::JobComplete, msg::Failed> {
  using Hello = msg::Hello;
  using FileOffer = msg::FileOffer;
  using ResumeRequest = msg::ResumeRequest;
  using ResumeResponse = msg::ResumeResponse;
  using Trailer = msg::Trailer;
  using FileComplete = msg::FileComplete;
  using JobComplete = msg::JobComplete;
  using Failed = msg::Failed;
  using OneOf::OneOf;

  // The compact JSON text alone.
  std::string to_json() const;
  // u32 little-endian length, then the JSON. TooLarge when the JSON exceeds
  // MAX_CONTROL_LEN (exactly MAX_CONTROL_LEN is accepted).
  [[nodiscard]] vl_core::Result<std::vector<uint8_t>, ProtoError> encode() const;
  // Reads the JSON bytes (no length prefix). Fails only with Malformed,
  // carrying the JSON reader's text.
  [[nodiscard]] static vl_core::Result<Control, ProtoError> decode(std::span<const uint8_t> json);
  [[nodiscard]] static vl_core::Result<Control, ProtoError> decode(std::string_view json);

  // "Hello { version: 1, job_id: \"j\", agent: \"vlx/0.1.0\" }", ...
  std::string debug() const;
  bool operator==(const Control&) const = default;
};

// Nesting allowed in control and authentication messages.
inline constexpr int CONTROL_MAX_DEPTH = 128;

// The length-prefixed form of a JSON body: TooLarge above MAX_CONTROL_LEN.
[[nodiscard]] vl_core::Result<std::vector<uint8_t>, ProtoError> length_prefixed(std::string_view json);

}  // namespace vl_proto::control
