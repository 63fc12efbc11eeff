#include "vl_core/error.h"

#include "vl_core/debug.h"

namespace vl_core {

std::string Error::display() const {
  switch (kind_) {
    case Kind::Io: return "io: " + text_;
    case Kind::Invalid: return text_;
    case Kind::AuthFailed: return "authentication failed";
  }
  return text_;
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::Io: return "Io(" + debug_quote(text_) + ")";
    case Kind::Invalid: return "Invalid(" + debug_quote(text_) + ")";
    case Kind::AuthFailed: return "AuthFailed";
  }
  return {};
}

AnyError AnyError::caused_by(std::string message, AnyError cause) {
  AnyError e;
  e.chain_.reserve(cause.chain_.size() + 1);
  e.chain_.push_back(std::move(message));
  for (auto& m : cause.chain_) e.chain_.push_back(std::move(m));
  return e;
}

AnyError AnyError::context(std::string context) && {
  return caused_by(std::move(context), std::move(*this));
}

AnyError AnyError::context(std::string context) const& {
  return caused_by(std::move(context), AnyError(*this));
}

std::optional<AnyError> AnyError::cause() const {
  if (chain_.size() < 2) return std::nullopt;
  AnyError e;
  e.chain_.assign(chain_.begin() + 1, chain_.end());
  return e;
}

std::string AnyError::full_text() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    const std::string& m = chain_[i];
    if (i) {
      // A layer's message often quotes the system text that is also kept as
      // its cause ("io: Broken pipe" caused by "Broken pipe"): said once.
      const bool said = out == m || (out.size() >= m.size() + 2 && out.ends_with(m) &&
                                     out.compare(out.size() - m.size() - 2, 2, ": ") == 0);
      if (said) continue;
      out += ": ";
    }
    out += m;
  }
  return out;
}

}  // namespace vl_core
