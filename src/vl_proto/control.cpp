#include "vl_proto/control.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "vl_core/debug.h"
#include "vl_core/json.h"
#include "vl_proto/tagged_codec.h"

namespace vl_proto::control {

namespace json = vl_core::json;
using json::Field;
using json::JResult;
using json::JStatus;
using json::Presence;
using json::Value;
using vl_core::DebugStruct;

namespace {

constexpr std::string_view CONTROL_TAGS[] = {"hello",   "file_offer",    "resume_request",
                                             "resume_response", "trailer", "file_complete",
                                             "job_complete", "failed"};
constexpr std::string_view DECISION_TAGS[] = {"ok", "send_full_bitmap", "source_changed",
                                              "start_over"};

constexpr json::TagSpec CONTROL_TAGGING{"t", CONTROL_TAGS, "internally tagged enum Control"};
constexpr json::TagSpec DECISION_TAGGING{"d", DECISION_TAGS, "internally tagged enum ResumeDecision",
                                      true, "variant index 0 <= i < 4"};

constexpr Field HELLO_FIELDS[] = {{"version"}, {"job_id"}, {"agent"}};
constexpr Field OFFER_FIELDS[] = {{"file_id"},    {"rel_path"},    {"size"},
                                  {"chunk_size"}, {"fingerprint"}, {"resume_token"}};
constexpr Field REQUEST_FIELDS[] = {{"file_id"},
                                    {"resume_token"},
                                    {"first_missing", Presence::NullWhenAbsent},
                                    {"bitmap_digest"},
                                    {"bitmap", Presence::Optional}};
constexpr Field RESPONSE_FIELDS[] = {{"file_id"}, {"decision"}};
constexpr Field TRAILER_FIELDS[] = {{"file_id"}, {"root_hash"}, {"bytes_sent"}};
constexpr Field COMPLETE_FIELDS[] = {{"file_id"}, {"root_hash"}};
constexpr Field JOB_FIELDS[] = {{"files"}, {"bytes"}};
constexpr Field FAILED_FIELDS[] = {
    {"file_id", Presence::NullWhenAbsent}, {"code"}, {"message"}, {"retryable"}};
constexpr Field OK_FIELDS[] = {{"first_missing"}};
constexpr Field CHANGED_FIELDS[] = {{"new_fingerprint"}};

JResult<uint32_t> u32_of(Value& v) { return json::read_u32(v); }
JResult<uint64_t> u64_of(Value& v) { return json::read_u64(v); }

JResult<ResumeDecision> read_decision(Value&& v) {
  VL_TRY(json::Body body, json::read_tagged(std::move(v), DECISION_TAGGING));
  switch (body.variant) {
    case 0: {
      ResumeDecision::Ok d;
      VL_TRY_STATUS(json::read_fields(body, OK_FIELDS, "struct variant ResumeDecision::Ok with 1 element",
                                      [&](size_t, Value& f) { return json::assign(d.first_missing, json::read_u32(f)); }));
      return ResumeDecision(d);
    }
    case 2: {
      ResumeDecision::SourceChanged d;
      VL_TRY_STATUS(json::read_fields(
          body, CHANGED_FIELDS, "struct variant ResumeDecision::SourceChanged with 1 element",
          [&](size_t, Value& f) { return json::assign(d.new_fingerprint, json::read_string(f)); }));
      return ResumeDecision(std::move(d));
    }
    case 1: VL_TRY_STATUS(json::read_unit(body)); return ResumeDecision(ResumeDecision::SendFullBitmap{});
    default: VL_TRY_STATUS(json::read_unit(body)); return ResumeDecision(ResumeDecision::StartOver{});
  }
}

// One reader per variant: the fields in declaration order, then the message.
// Each takes the body that the tag reader left positioned at the variant.

JResult<Control> read_hello(json::Body& body) {
  Control::Hello m;
  VL_TRY_STATUS(json::read_fields(body, HELLO_FIELDS, "struct variant Control::Hello with 3 elements",
                                  [&](size_t i, Value& v) -> JStatus {
                                    switch (i) {
                                      case 0: return json::assign(m.version, json::read_u16(v));
                                      case 1: return json::assign(m.job_id, json::read_string(v));
                                      default: return json::assign(m.agent, json::read_string(v));
                                    }
                                  }));
  return Control(std::move(m));
}

JResult<Control> read_file_offer(json::Body& body) {
  Control::FileOffer m;
  VL_TRY_STATUS(json::read_fields(body, OFFER_FIELDS, "struct variant Control::FileOffer with 6 elements",
                                  [&](size_t i, Value& v) -> JStatus {
                                    switch (i) {
                                      case 0: return json::assign(m.file_id, json::read_u64(v));
                                      case 1: return json::assign(m.rel_path, json::read_string(v));
                                      case 2: return json::assign(m.size, json::read_u64(v));
                                      case 3: return json::assign(m.chunk_size, json::read_u32(v));
                                      case 4: return json::assign(m.fingerprint, json::read_string(v));
                                      default: return json::assign(m.resume_token, json::read_string(v));
                                    }
                                  }));
  return Control(std::move(m));
}

JResult<Control> read_resume_request(json::Body& body) {
  Control::ResumeRequest m;
  VL_TRY_STATUS(json::read_fields(
      body, REQUEST_FIELDS, "struct variant Control::ResumeRequest with 5 elements",
      [&](size_t i, Value& v) -> JStatus {
        switch (i) {
          case 0: return json::assign(m.file_id, json::read_u64(v));
          case 1: return json::assign(m.resume_token, json::read_string(v));
          case 2: return json::assign(m.first_missing, json::read_optional<uint32_t>(v, u32_of));
          case 3: return json::assign(m.bitmap_digest, json::read_string(v));
          default:
            return json::assign(m.bitmap, json::read_optional<std::vector<uint32_t>>(
                                              v, [](Value& l) { return json::read_list<uint32_t>(l, u32_of); }));
        }
      }));
  return Control(std::move(m));
}

JResult<Control> read_resume_response(json::Body& body) {
  Control::ResumeResponse m;
  VL_TRY_STATUS(json::read_fields(body, RESPONSE_FIELDS, "struct variant Control::ResumeResponse with 2 elements",
                                  [&](size_t i, Value& v) -> JStatus {
                                    if (i == 0) return json::assign(m.file_id, json::read_u64(v));
                                    return json::assign(m.decision, read_decision(std::move(v)));
                                  }));
  return Control(std::move(m));
}

JResult<Control> read_trailer(json::Body& body) {
  Control::Trailer m;
  VL_TRY_STATUS(json::read_fields(body, TRAILER_FIELDS, "struct variant Control::Trailer with 3 elements",
                                  [&](size_t i, Value& v) -> JStatus {
                                    switch (i) {
                                      case 0: return json::assign(m.file_id, json::read_u64(v));
                                      case 1: return json::assign(m.root_hash, json::read_string(v));
                                      default: return json::assign(m.bytes_sent, json::read_u64(v));
                                    }
                                  }));
  return Control(std::move(m));
}

JResult<Control> read_file_complete(json::Body& body) {
  Control::FileComplete m;
  VL_TRY_STATUS(json::read_fields(body, COMPLETE_FIELDS, "struct variant Control::FileComplete with 2 elements",
                                  [&](size_t i, Value& v) -> JStatus {
                                    if (i == 0) return json::assign(m.file_id, json::read_u64(v));
                                    return json::assign(m.root_hash, json::read_string(v));
                                  }));
  return Control(std::move(m));
}

JResult<Control> read_job_complete(json::Body& body) {
  Control::JobComplete m;
  VL_TRY_STATUS(json::read_fields(body, JOB_FIELDS, "struct variant Control::JobComplete with 2 elements",
                                  [&](size_t i, Value& v) -> JStatus {
                                    if (i == 0) return json::assign(m.files, json::read_u64(v));
                                    return json::assign(m.bytes, json::read_u64(v));
                                  }));
  return Control(std::move(m));
}

JResult<Control> read_failed(json::Body& body) {
  Control::Failed m;
  VL_TRY_STATUS(json::read_fields(body, FAILED_FIELDS, "struct variant Control::Failed with 4 elements",
                                  [&](size_t i, Value& v) -> JStatus {
                                    switch (i) {
                                      case 0: return json::assign(m.file_id, json::read_optional<uint64_t>(v, u64_of));
                                      case 1: return json::assign(m.code, json::read_string(v));
                                      case 2: return json::assign(m.message, json::read_string(v));
                                      default: return json::assign(m.retryable, json::read_bool(v));
                                    }
                                  }));
  return Control(std::move(m));
}

// Indexed by the variant, in the order of CONTROL_TAGS.
constexpr JResult<Control> (*VARIANT_READERS[])(json::Body&) = {
    read_hello,   read_file_offer,    read_resume_request, read_resume_response,
    read_trailer, read_file_complete, read_job_complete,   read_failed};
static_assert(std::size(VARIANT_READERS) == std::size(CONTROL_TAGS), "one reader per tag");

JResult<Control> read_body(json::Body& body) {
  // The tag reader gives only indices of CONTROL_TAGS; the last reader takes any other, as before.
  const size_t i = std::min<size_t>(body.variant, std::size(VARIANT_READERS) - 1);
  return VARIANT_READERS[i](body);
}

void write_decision(json::Writer& w, const ResumeDecision& d) {
  w.begin_object();
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ResumeDecision::Ok>) {
          w.member("d", "ok").member_u("first_missing", x.first_missing);
        } else if constexpr (std::is_same_v<T, ResumeDecision::SendFullBitmap>) {
          w.member("d", "send_full_bitmap");
        } else if constexpr (std::is_same_v<T, ResumeDecision::SourceChanged>) {
          w.member("d", "source_changed").member("new_fingerprint", x.new_fingerprint);
        } else {
          w.member("d", "start_over");
        }
      },
      d.v);
  w.end_object();
}

template <typename T>
void optional_u(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  w.key(key);
  if (v)
    w.number(*v);
  else
    w.null();
}

}  // namespace

std::string ResumeDecision::debug() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Ok>)
          return DebugStruct("Ok").field("first_missing", x.first_missing).finish();
        else if constexpr (std::is_same_v<T, SendFullBitmap>)
          return "SendFullBitmap";
        else if constexpr (std::is_same_v<T, SourceChanged>)
          return DebugStruct("SourceChanged").field("new_fingerprint", x.new_fingerprint).finish();
        else
          return "StartOver";
      },
      v);
}

std::string Control::to_json() const {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object();
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Hello>) {
          w.member("t", "hello").member_u("version", m.version).member("job_id", m.job_id).member("agent", m.agent);
        } else if constexpr (std::is_same_v<T, FileOffer>) {
          w.member("t", "file_offer")
              .member_u("file_id", m.file_id)
              .member("rel_path", m.rel_path)
              .member_u("size", m.size)
              .member_u("chunk_size", m.chunk_size)
              .member("fingerprint", m.fingerprint)
              .member("resume_token", m.resume_token);
        } else if constexpr (std::is_same_v<T, ResumeRequest>) {
          w.member("t", "resume_request").member_u("file_id", m.file_id).member("resume_token", m.resume_token);
          optional_u(w, "first_missing", m.first_missing);
          w.member("bitmap_digest", m.bitmap_digest);
          if (m.bitmap) {
            w.key("bitmap").begin_array();
            for (uint32_t i : *m.bitmap) w.number(i);
            w.end_array();
          }
        } else if constexpr (std::is_same_v<T, ResumeResponse>) {
          w.member("t", "resume_response").member_u("file_id", m.file_id).key("decision");
          write_decision(w, m.decision);
        } else if constexpr (std::is_same_v<T, Trailer>) {
          w.member("t", "trailer")
              .member_u("file_id", m.file_id)
              .member("root_hash", m.root_hash)
              .member_u("bytes_sent", m.bytes_sent);
        } else if constexpr (std::is_same_v<T, FileComplete>) {
          w.member("t", "file_complete").member_u("file_id", m.file_id).member("root_hash", m.root_hash);
        } else if constexpr (std::is_same_v<T, JobComplete>) {
          w.member("t", "job_complete").member_u("files", m.files).member_u("bytes", m.bytes);
        } else {
          w.member("t", "failed");
          optional_u(w, "file_id", m.file_id);
          w.member("code", m.code).member("message", m.message).member("retryable", m.retryable);
        }
      },
      v);
  w.end_object();
  return out;
}

vl_core::Result<std::vector<uint8_t>, ProtoError> length_prefixed(std::string_view json) {
  if (json.size() > MAX_CONTROL_LEN) return vl_core::fail(ProtoError::too_large(json.size()));
  const auto n = static_cast<uint32_t>(json.size());
  std::vector<uint8_t> out(4 + json.size());
  out[0] = static_cast<uint8_t>(n);
  out[1] = static_cast<uint8_t>(n >> 8);
  out[2] = static_cast<uint8_t>(n >> 16);
  out[3] = static_cast<uint8_t>(n >> 24);
  if (!json.empty()) std::memcpy(out.data() + 4, json.data(), json.size());
  return out;
}

vl_core::Result<std::vector<uint8_t>, ProtoError> Control::encode() const {
  return length_prefixed(to_json());
}

vl_core::Result<Control, ProtoError> Control::decode(std::string_view text) {
  return detail::decode_tagged<Control>(text, CONTROL_TAGGING, CONTROL_MAX_DEPTH, read_body);
}

vl_core::Result<Control, ProtoError> Control::decode(std::span<const uint8_t> bytes) {
  return decode(detail::as_text(bytes));
}

std::string Control::debug() const {
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Hello>) {
          return DebugStruct("Hello").field("version", m.version).field("job_id", m.job_id).field("agent", m.agent).finish();
        } else if constexpr (std::is_same_v<T, FileOffer>) {
          return DebugStruct("FileOffer")
              .field("file_id", m.file_id)
              .field("rel_path", m.rel_path)
              .field("size", m.size)
              .field("chunk_size", m.chunk_size)
              .field("fingerprint", m.fingerprint)
              .field("resume_token", m.resume_token)
              .finish();
        } else if constexpr (std::is_same_v<T, ResumeRequest>) {
          return DebugStruct("ResumeRequest")
              .field("file_id", m.file_id)
              .field("resume_token", m.resume_token)
              .field("first_missing", m.first_missing)
              .field("bitmap_digest", m.bitmap_digest)
              .field("bitmap", m.bitmap)
              .finish();
        } else if constexpr (std::is_same_v<T, ResumeResponse>) {
          return DebugStruct("ResumeResponse").field("file_id", m.file_id).raw("decision", m.decision.debug()).finish();
        } else if constexpr (std::is_same_v<T, Trailer>) {
          return DebugStruct("Trailer")
              .field("file_id", m.file_id)
              .field("root_hash", m.root_hash)
              .field("bytes_sent", m.bytes_sent)
              .finish();
        } else if constexpr (std::is_same_v<T, FileComplete>) {
          return DebugStruct("FileComplete").field("file_id", m.file_id).field("root_hash", m.root_hash).finish();
        } else if constexpr (std::is_same_v<T, JobComplete>) {
          return DebugStruct("JobComplete").field("files", m.files).field("bytes", m.bytes).finish();
        } else {
          return DebugStruct("Failed")
              .field("file_id", m.file_id)
              .field("code", m.code)
              .field("message", m.message)
              .field("retryable", m.retryable)
              .finish();
        }
      },
      v);
}

}  // namespace vl_proto::control
