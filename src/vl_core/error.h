#pragma once
// The core library's error, and the general error value that every layer's
// error becomes once it leaves its module.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl_core {

// The core error: identity, passwords and their files.
class Error {
 public:
  enum class Kind { Io, Invalid, AuthFailed };

  static Error io(std::string text) { return Error(Kind::Io, std::move(text)); }
  static Error invalid(std::string text) { return Error(Kind::Invalid, std::move(text)); }
  static Error auth_failed() { return Error(Kind::AuthFailed, {}); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "io: {}", the text alone, or "authentication failed".
  std::string display() const;
  // Io("..."), Invalid("..."), AuthFailed.
  std::string debug() const;
  bool operator==(const Error&) const = default;

 private:
  Error(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

// The general error: a message, the context added on the way up, and the
// chain of causes. Adding context makes the new text the message and the
// previous error its cause.
class AnyError {
 public:
  explicit AnyError(std::string message) { chain_.push_back(std::move(message)); }
  AnyError(const Error& e) : AnyError(e.display()) {}  // NOLINT: errors convert upwards

  // A new error whose cause is `cause`.
  static AnyError caused_by(std::string message, AnyError cause);
  // This error with `context` as its new message.
  AnyError context(std::string context) &&;
  AnyError context(std::string context) const&;

  const std::string& message() const { return chain_.front(); }
  std::optional<AnyError> cause() const;
  // The message, then each cause's message, joined by ": ". A cause whose
  // text the text so far already ends with (the whole of it, or after ": ")
  // is written once.
  std::string full_text() const;
  // The messages from the outermost to the root cause.
  const std::vector<std::string>& chain() const { return chain_; }

 private:
  AnyError() = default;
  std::vector<std::string> chain_;
};

}  // namespace vl_core
