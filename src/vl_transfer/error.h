#pragma once
// The one error type of the transfer library, with its fixed texts.
#include <filesystem>
#include <optional>
#include <string>

#include "vl_core/error.h"
#include "vl_core/result.h"

namespace vl_transfer {

// An I/O failure: a system error code with its description, or one of the
// library's own fixed texts ("short read", "failed to fill whole buffer"...).
class IoError {
 public:
  static IoError os(int code);
  static IoError custom(std::string text) { return IoError(0, std::move(text)); }
  // "{description} (os error {code})" or the fixed text.
  const std::string& text() const { return text_; }
  // The system code; 0 for the library's own errors.
  int code() const { return code_; }
  bool operator==(const IoError&) const = default;

 private:
  IoError(int code, std::string text) : code_(code), text_(std::move(text)) {}
  int code_;
  std::string text_;
};

inline constexpr const char* FILL_BUFFER_EOF = "failed to fill whole buffer";
inline constexpr const char* WRITE_ZERO = "failed to write whole buffer";
inline constexpr const char* SHORT_READ = "short read";
inline constexpr const char* WRITE_AT_ZERO = "seek_write wrote 0 bytes";

// A path as text, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

template <typename T>
using IoResult = vl_core::Result<T, IoError>;
using IoStatus = vl_core::Status<IoError>;

class Error {
 public:
  enum class Kind { Io, PlainIo, Corrupt, Protocol, SourceChanged, IntegrityFailed, Unsupported, Cancelled };

  static Error io_at(const std::filesystem::path& path, IoError e);
  static Error plain_io(IoError e) { return Error(Kind::PlainIo, std::move(e)); }
  static Error corrupt(std::string t) { return Error(Kind::Corrupt, std::move(t)); }
  static Error protocol(std::string t) { return Error(Kind::Protocol, std::move(t)); }
  static Error source_changed(std::string t) { return Error(Kind::SourceChanged, std::move(t)); }
  static Error integrity_failed(std::string file, std::string expected, std::string actual);
  static Error unsupported(std::string t) { return Error(Kind::Unsupported, std::move(t)); }
  static Error cancelled() { return Error(Kind::Cancelled, std::string()); }
  // An I/O error without a known path becomes PlainIo.
  Error(IoError e) : Error(Kind::PlainIo, std::move(e)) {}  // NOLINT: converts by design

  Kind kind() const { return kind_; }
  // The text of the variant (Corrupt, Protocol...), the path of Io, the file of IntegrityFailed.
  const std::string& text() const { return text_; }
  // The I/O error of Io and PlainIo: the error's source.
  const std::optional<IoError>& source() const { return io_; }
  std::string display() const;
  std::string debug() const;
  // The general error: the display text, caused by the I/O error for Io and PlainIo.
  vl_core::AnyError to_any() const;

 private:
  Error(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Error(Kind k, IoError e) : kind_(k), io_(std::move(e)) {}
  Kind kind_;
  std::string text_;
  std::optional<IoError> io_;
  std::string expected_, actual_;
};

template <typename T>
using Result = vl_core::Result<T, Error>;
using Status = vl_core::Status<Error>;

}  // namespace vl_transfer
