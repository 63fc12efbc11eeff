#include "vl_transfer/error.h"

#include <cstring>

#include "vl_core/debug.h"
#include "vl_core/json.h"

namespace vl_transfer {

IoError IoError::os(int code) {
  return IoError(code, std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

std::string path_text(const std::filesystem::path& p) { return vl_core::json::utf8_lossy(p.native()); }

Error Error::io_at(const std::filesystem::path& path, IoError e) {
  Error out(Kind::Io, std::move(e));
  out.text_ = path_text(path);
  return out;
}

Error Error::integrity_failed(std::string file, std::string expected, std::string actual) {
  Error out(Kind::IntegrityFailed, std::move(file));
  out.expected_ = std::move(expected);
  out.actual_ = std::move(actual);
  return out;
}

std::string Error::display() const {
  switch (kind_) {
    case Kind::Io: return "io error at " + text_ + ": " + io_->text();
    case Kind::PlainIo: return "io error: " + io_->text();
    case Kind::Corrupt: return "corrupt data: " + text_;
    case Kind::Protocol: return "protocol error: " + text_;
    case Kind::SourceChanged: return "source file changed since the transfer started: " + text_;
    case Kind::IntegrityFailed:
      return "integrity check failed for " + text_ + ": expected " + expected_ + ", got " + actual_;
    case Kind::Unsupported: return "not supported: " + text_;
    case Kind::Cancelled: return "transfer cancelled";
  }
  return {};
}

std::string Error::debug() const {
  using vl_core::debug_quote;
  auto io_debug = [&] {
    return vl_core::DebugStruct("IoError").field("code", io_->code()).field("text", io_->text()).finish();
  };
  switch (kind_) {
    case Kind::Io: return vl_core::DebugStruct("Io").field("path", text_).raw("source", io_debug()).finish();
    case Kind::PlainIo: return "PlainIo(" + io_debug() + ")";
    case Kind::Corrupt: return "Corrupt(" + debug_quote(text_) + ")";
    case Kind::Protocol: return "Protocol(" + debug_quote(text_) + ")";
    case Kind::SourceChanged: return "SourceChanged(" + debug_quote(text_) + ")";
    case Kind::IntegrityFailed:
      return vl_core::DebugStruct("IntegrityFailed")
          .field("file", text_).field("expected", expected_).field("actual", actual_).finish();
    case Kind::Unsupported: return "Unsupported(" + debug_quote(text_) + ")";
    case Kind::Cancelled: return "Cancelled";
  }
  return {};
}

vl_core::AnyError Error::to_any() const {
  if (io_) return vl_core::AnyError::caused_by(display(), vl_core::AnyError(io_->text()));
  return vl_core::AnyError(display());
}

}  // namespace vl_transfer
