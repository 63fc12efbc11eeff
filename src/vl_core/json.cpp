#include "vl_core/json.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "vl_core/debug.h"

namespace vl_core::json {

std::string JsonError::text() const {
  if (!pos) return message;
  return message + " at line " + std::to_string(pos->line) + " column " +
         std::to_string(pos->column);
}

void Value::destroy_owner() noexcept {
  switch (kind_) {
    case Kind::String: u_.s.~basic_string(); break;
    case Kind::Array: u_.a.~Array(); break;
    case Kind::Object: u_.o.~Object(); break;
    default: break;
  }
}

void Value::take_owner(Value&& o) noexcept {
  switch (o.kind_) {
    case Kind::String: new (&u_.s) std::string(std::move(o.u_.s)); break;
    case Kind::Array: new (&u_.a) Array(std::move(o.u_.a)); break;
    case Kind::Object: new (&u_.o) Object(std::move(o.u_.o)); break;
    default: break;
  }
  kind_ = o.kind_;
}

namespace {

std::string float_text(double d) {
  // The shortest digits that read back as `d`, written out without an
  // exponent (1e20 as 100000000000000000000), always with a decimal point.
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d < 0 ? "-inf" : "inf");
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return out;
}

}  // namespace

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return std::string("boolean `") + (v.as_bool() ? "true" : "false") + "`";
    case Value::Kind::UInt: return "integer `" + std::to_string(v.as_uint()) + "`";
    case Value::Kind::Int: return "integer `" + std::to_string(v.as_int()) + "`";
    case Value::Kind::Float: return "floating point `" + float_text(v.as_float()) + "`";
    case Value::Kind::String: return "string " + debug_quote(v.as_string());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return {};
}

std::string elements(size_t n) {
  return n == 1 ? "1 element" : std::to_string(n) + " elements";
}

namespace detail {
Pos pos_or(bool, Pos p) { return p; }
}  // namespace detail

JsonError invalid_type(const Value& v, std::string_view expect, bool positions) {
  JsonError e{"invalid type: " + describe(v) + ", expected " + std::string(expect), std::nullopt};
  if (positions) e.pos = v.end;
  return e;
}

// ---- Parser ----

namespace {

// Bytes a string holds as they are: not the quote, the backslash, control
// characters or a byte of a multi-byte sequence (which is checked).
constexpr std::array<bool, 256> PLAIN = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

// "`a`", "`a` or `b`", or "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  const auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string s = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    s += quoted(names[i]);
  }
  return s;
}

// The index of a variant name, or names.size().
size_t find_name(std::string_view s, std::span<const std::string_view> names) {
  size_t i = 0;
  while (i < names.size() && !detail::same_name(names[i], s)) ++i;
  return i;
}

Unexpected<JsonError> unknown_variant(std::string_view s, std::span<const std::string_view> names,
                                      std::optional<Pos> pos) {
  return error("unknown variant `" + std::string(s) + "`, expected " + one_of(names), pos);
}

JResult<size_t> name_index(std::string_view s, std::span<const std::string_view> names,
                           std::optional<Pos> pos) {
  size_t i = find_name(s, names);
  if (i < names.size()) return i;
  return unknown_variant(s, names, pos);
}

// Resolves a tag value to a variant index.
JResult<size_t> tag_index(const Value& v, const TagSpec& spec, std::optional<Pos> pos) {
  if (v.kind() == Value::Kind::String) {
    const size_t i = find_name(v.as_string(), spec.names);
    if (i < spec.names.size()) return i;
    return unknown_variant(v.as_string(), spec.names, pos);
  }
  if (spec.allow_index && v.kind() == Value::Kind::UInt) {
    if (v.as_uint() < spec.names.size()) return static_cast<size_t>(v.as_uint());
    return error("invalid value: " + describe(v) + ", expected " + std::string(spec.index_expect),
                 pos);
  }
  return error("invalid type: " + describe(v) + ", expected variant identifier", pos);
}

}  // namespace

// Each step returns false on failure and keeps the failure, so that no result
// object is built and torn down per token.
class Parser {
 public:
  Parser(std::string_view text, int max_depth)
      : p_(text.data()), n_(text.size()), depth_left_(max_depth) {}

  // Position after the consumed bytes (what a reader reports after reading a
  // token). Line breaks outside strings are only ever consumed by skip_ws,
  // which counts them, so this costs nothing per value.
  Pos here() const { return Pos{line_, static_cast<uint32_t>(i_ - line_start_)}; }
  // Position of the byte about to be read.
  Pos peek_pos() const { return pos_of(i_ + 1 < n_ ? i_ + 1 : n_); }

  // Errors count from the start, since a failing string may hold a line break.
  bool err(const char* msg) { return failed(JsonError{msg, pos_of(i_)}); }
  bool peek_err(const char* msg) { return failed(JsonError{msg, peek_pos()}); }
  bool failed(JsonError e) {
    error_ = std::move(e);
    return false;
  }
  Unexpected<JsonError> take_error() { return Unexpected<JsonError>{std::move(error_)}; }

  void skip_ws() {
    // Compact text has no whitespace between tokens: leave at once.
    if (i_ < n_ && static_cast<unsigned char>(p_[i_]) > ' ') return;
    while (i_ < n_) {
      char c = p_[i_];
      if (c == '\n') {
        ++line_;
        line_start_ = i_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        break;
      }
      ++i_;
    }
  }
  int peek() const { return i_ < n_ ? static_cast<unsigned char>(p_[i_]) : -1; }
  void bump() { ++i_; }

  // Reads a value straight into its place in the tree: values are not moved
  // on their way up, which is most of the cost of small messages.
  bool value_into(Value& out) {
    skip_ws();
    int c = peek();
    switch (c) {
      case -1: return peek_err("EOF while parsing a value");
      case 'n':
        if (!ident("null")) return false;
        out = Value::null();
        break;
      case 't':
        if (!ident("true")) return false;
        out = Value::boolean(true);
        break;
      case 'f':
        if (!ident("false")) return false;
        out = Value::boolean(false);
        break;
      case '"': {
        std::string_view plain;
        if (quoted_plain(plain)) {
          out.set_string(plain);
        } else {
          bump();
          if (!string_body(out.set_string())) return false;
        }
        break;
      }
      case '[': return array(out);
      case '{': return object(out);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return peek_err("expected value");
    }
    out.end = here();
    return true;
  }

  // At a '"': a string with nothing to decode or check is taken whole as a
  // view into the text; otherwise nothing is consumed.
  bool quoted_plain(std::string_view& out) {
    const size_t k = plain_run(i_ + 1);
    if (k >= n_ || p_[k] != '"') return false;
    out = std::string_view(p_ + i_ + 1, k - i_ - 1);
    i_ = k + 1;
    return true;
  }

  // The end of the run of plain bytes starting at `k`, eight bytes at a time.
  static_assert(std::endian::native == std::endian::little, "the lowest byte comes first");
  size_t plain_run(size_t k) const {
    constexpr uint64_t ONES = 0x0101010101010101u;
    constexpr uint64_t HIGHS = 0x8080808080808080u;
    // High bit of each zero byte; a borrow can also mark bytes above a zero
    // byte, never below, so the lowest mark is exact.
    auto zero = [](uint64_t v) { return (v - ONES) & ~v & HIGHS; };
    const char* p = p_;
    const size_t n = n_;
    for (; k + 8 <= n; k += 8) {
      uint64_t x;
      std::memcpy(&x, p + k, 8);
      const uint64_t stop = zero(x ^ (ONES * '"')) | zero(x ^ (ONES * '\\')) |
                            ((x - ONES * 0x20) & ~x & HIGHS) | (x & HIGHS);
      if (stop) return k + static_cast<size_t>(__builtin_ctzll(stop) >> 3);
    }
    while (k < n && PLAIN[static_cast<unsigned char>(p[k])]) ++k;
    return k;
  }

  // After '"' was consumed: the string up to and including the closing quote.
  bool string_body(std::string& out) {
    for (;;) {
      // Fast path: copy plain runs at once.
      size_t start = i_;
      i_ = plain_run(i_);
      out.append(p_ + start, i_ - start);
      if (i_ >= n_) return err("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(p_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) {
        ++i_;
        return err("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c >= 0x80) {
        size_t len = utf8_seq_len(i_);
        if (!len) {
          ++i_;
          return err("invalid unicode code point");
        }
        out.append(p_ + i_, len);
        i_ += len;
        continue;
      }
      // Escape.
      ++i_;
      if (i_ >= n_) return err("EOF while parsing a string");
      char e = p_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return err("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= n_ || p_[i_] != '\\' || p_[i_ + 1] != 'u') {
              if (i_ >= n_) return err("EOF while parsing a string");
              return err("unexpected end of hex escape");
            }
            i_ += 2;
            uint32_t lo;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return err("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return err("invalid escape");
      }
    }
  }

  // Nesting accounting for containers opened by the caller.
  bool enter() {
    if (--depth_left_ == 0) return peek_err("recursion limit exceeded");
    return true;
  }
  void leave() { ++depth_left_; }

  // After '{' or ',' : reads `"key":` and leaves the reader before the value.
  // `more` is false at the closing '}' of an empty object, which is consumed.
  // A key with escapes is decoded into a buffer that the next key reuses.
  bool member_key(std::string_view& key, Pos& key_end, bool first, bool& more) {
    skip_ws();
    int c = peek();
    if (c == '"') {
      if (!quoted_plain(key)) {
        bump();
        key_buf_.clear();
        if (!string_body(key_buf_)) return false;
        key = key_buf_;
      }
      key_end = here();
      skip_ws();
      int d = peek();
      if (d == ':') {
        bump();
        more = true;
        return true;
      }
      if (d == -1) return peek_err("EOF while parsing an object");
      return peek_err("expected `:`");
    }
    if (c == '}') {
      if (first) {
        bump();
        more = false;
        return true;
      }
      return peek_err("trailing comma");
    }
    if (c == -1) return peek_err("EOF while parsing an object");
    return peek_err("key must be a string");
  }

  // After a member's value: `more` when another member follows, not at '}'.
  bool member_sep(bool& more) {
    skip_ws();
    int c = peek();
    if (c == ',' || c == '}') {
      bump();
      more = c == ',';
      return true;
    }
    if (c == -1) return peek_err("EOF while parsing an object");
    return peek_err("expected `,` or `}`");
  }

  // After an element: `more` when another element follows, not at ']'.
  bool element_sep(bool& more) {
    skip_ws();
    int c = peek();
    if (c == ',') {
      bump();
      skip_ws();
      if (peek() == ']') return peek_err("trailing comma");
      more = true;
      return true;
    }
    if (c == ']') {
      bump();
      more = false;
      return true;
    }
    if (c == -1) return peek_err("EOF while parsing a list");
    return peek_err("expected `,` or `]`");
  }

  // A tag's value as a variant index; a failure is placed just after the value.
  bool tag(const TagSpec& spec, size_t& variant) {
    skip_ws();
    std::string_view name;
    if (peek() == '"' && quoted_plain(name)) {
      variant = find_name(name, spec.names);
      if (variant < spec.names.size()) return true;
      return failed(unknown_variant(name, spec.names, here()).error);
    }
    Value v;
    if (!value_into(v)) return false;
    auto r = tag_index(v, TagSpec{spec.key, spec.names, spec.expect, false, {}}, here());
    if (!r) return failed(std::move(r).error());
    variant = *r;
    return true;
  }

  // A new member with its key; its value is read next.
  static Value& add_member(Object& o, std::string_view key, Pos key_end) {
    return o.emplace_back(Member{std::string(key), Value(), key_end}).value;
  }

  bool finish() {
    skip_ws();
    if (i_ < n_) return peek_err("trailing characters");
    return true;
  }

 private:
  // Only failures ask for this, once per text, so a scan from the start is fine.
  Pos pos_of(size_t idx) const {
    Pos p;
    size_t line_start = 0;
    for (size_t k = 0; k < idx && k < n_; ++k) {
      if (p_[k] == '\n') {
        ++p.line;
        line_start = k + 1;
      }
    }
    p.column = static_cast<uint32_t>(idx - line_start);
    return p;
  }

  bool ident(std::string_view word) {
    bump();
    for (size_t k = 1; k < word.size(); ++k) {
      if (i_ >= n_) return err("EOF while parsing a value");
      if (p_[i_] != word[k]) {
        ++i_;
        return err("expected ident");
      }
      ++i_;
    }
    return true;
  }

  bool hex4(uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= n_) return err("EOF while parsing a string");
      char c = p_[i_++];
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return err("invalid escape");
      out = out << 4 | static_cast<uint32_t>(d);
    }
    return true;
  }

  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Length of a valid UTF-8 sequence starting at idx, or 0.
  size_t utf8_seq_len(size_t idx) const {
    auto b = [&](size_t k) -> int {
      return idx + k < n_ ? static_cast<unsigned char>(p_[idx + k]) : -1;
    };
    int c0 = b(0);
    auto cont = [&](int c) { return c >= 0x80 && c <= 0xBF; };
    if (c0 >= 0xC2 && c0 <= 0xDF) return cont(b(1)) ? 2 : 0;
    if (c0 >= 0xE0 && c0 <= 0xEF) {
      int c1 = b(1);
      if (c0 == 0xE0 && !(c1 >= 0xA0 && c1 <= 0xBF)) return 0;
      if (c0 == 0xED && !(c1 >= 0x80 && c1 <= 0x9F)) return 0;
      return cont(c1) && cont(b(2)) ? 3 : 0;
    }
    if (c0 >= 0xF0 && c0 <= 0xF4) {
      int c1 = b(1);
      if (c0 == 0xF0 && !(c1 >= 0x90 && c1 <= 0xBF)) return 0;
      if (c0 == 0xF4 && !(c1 >= 0x80 && c1 <= 0x8F)) return 0;
      return cont(c1) && cont(b(2)) && cont(b(3)) ? 4 : 0;
    }
    return 0;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool number(Value& out) {
    size_t start = i_;
    bool neg = false;
    if (p_[i_] == '-') {
      neg = true;
      ++i_;
    }
    if (i_ >= n_) return err("EOF while parsing a value");
    // Up to 19 digits always fit in 64 bits, so they are summed on the way.
    uint64_t acc = 0;
    size_t digits = 0;
    if (p_[i_] == '0') {
      ++i_;
      if (i_ < n_ && is_digit(p_[i_])) {
        ++i_;
        return err("invalid number");
      }
    } else if (p_[i_] >= '1' && p_[i_] <= '9') {
      // Locals, so that the loop runs in registers.
      const char* p = p_;
      size_t i = i_;
      const size_t first = i;
      for (; i < n_ && is_digit(p[i]); ++i) acc = acc * 10 + static_cast<uint64_t>(p[i] - '0');
      digits = i - first;
      i_ = i;
    } else {
      ++i_;
      return err("invalid number");
    }
    bool is_float = false;
    if (i_ < n_ && p_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= n_) return err("EOF while parsing a value");
      if (!is_digit(p_[i_])) {
        ++i_;
        return err("invalid number");
      }
      while (i_ < n_ && is_digit(p_[i_])) ++i_;
    }
    if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
      if (i_ >= n_) return err("EOF while parsing a value");
      if (!is_digit(p_[i_])) {
        ++i_;
        return err("invalid number");
      }
      while (i_ < n_ && is_digit(p_[i_])) ++i_;
    }
    if (!is_float && digits <= 19) {
      // -0 is not an integer here: it reads as the float below.
      if (!neg) return number_done(out, Value::uint(acc));
      if (acc != 0 && acc <= uint64_t{1} << 63)
        return number_done(out, Value::sint(static_cast<int64_t>(~acc + 1)));
    }
    const char* b = p_ + start;
    const char* e = p_ + i_;
    if (!is_float) {
      if (!neg) {
        uint64_t u;
        auto r = std::from_chars(b, e, u);
        if (r.ec == std::errc() && r.ptr == e) return number_done(out, Value::uint(u));
      } else {
        int64_t s;
        auto r = std::from_chars(b, e, s);
        if (r.ec == std::errc() && r.ptr == e && s != 0) return number_done(out, Value::sint(s));
      }
    }
    double d = 0;
    auto r = std::from_chars(b, e, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is refused.
      bool tiny = false;
      for (const char* q = b; q < e; ++q) {
        if (*q == 'e' || *q == 'E') {
          tiny = q + 1 < e && q[1] == '-';
          break;
        }
      }
      if (!tiny) return err("number out of range");
      d = neg ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || std::isinf(d)) {
      return err("number out of range");
    }
    return number_done(out, Value::real(d));
  }
  bool number_done(Value& out, Value v) {
    out = std::move(v);
    out.end = here();
    return true;
  }

  bool array(Value& out) {
    if (!enter()) return false;
    bump();
    Array& a = out.set_array();
    skip_ws();
    if (peek() == -1) return peek_err("EOF while parsing a list");
    if (peek() == ']') {
      bump();
    } else {
      for (bool more = true; more;) {
        if (!value_into(a.emplace_back())) return false;
        if (!element_sep(more)) return false;
      }
    }
    leave();
    out.end = here();
    return true;
  }

 public:
  bool object(Value& out) {
    if (!enter()) return false;
    bump();
    Object& o = out.set_object();
    for (bool first = true;; first = false) {
      std::string_view key;
      Pos key_end;
      bool more = false;
      if (!member_key(key, key_end, first, more)) return false;
      if (!more) break;
      if (o.empty()) o.reserve(4);  // most objects are small records: one allocation
      if (!value_into(add_member(o, key, key_end))) return false;
      if (!member_sep(more)) return false;
      if (!more) break;
    }
    leave();
    out.end = here();
    return true;
  }

 private:
  const char* p_;
  size_t n_;
  size_t i_ = 0;
  uint32_t line_ = 1;
  size_t line_start_ = 0;  // index just after the last line break consumed
  int depth_left_;
  std::string key_buf_;
  JsonError error_;
};

JResult<Value> parse(std::string_view text, int max_depth) {
  Parser p(text, max_depth + 1);
  Value v;
  if (!p.value_into(v) || !p.finish()) return p.take_error();
  return v;
}

JResult<size_t> read_name(const Value& v, std::span<const std::string_view> names,
                          std::string_view expect, bool positions) {
  if (v.kind() != Value::Kind::String) return fail(invalid_type(v, expect, positions));
  return name_index(v.as_string(), names, positions ? std::optional<Pos>(v.end) : std::nullopt);
}

JResult<Body> read_tagged_text(std::string_view text, const TagSpec& spec, int max_depth) {
  Parser p(text, max_depth + 1);
  p.skip_ws();
  int c = p.peek();
  Body body;
  if (c == '{') {
    if (!p.enter()) return p.take_error();
    p.bump();
    bool have_tag = false;
    for (bool first = true;; first = false) {
      std::string_view key;
      Pos key_end;
      bool more = false;
      if (!p.member_key(key, key_end, first, more)) return p.take_error();
      if (!more) break;
      if (key == spec.key) {
        if (have_tag) return error("duplicate field `" + std::string(spec.key) + "`", key_end);
        if (!p.tag(spec, body.variant)) return p.take_error();
        have_tag = true;
      } else {
        if (body.members.empty()) body.members.reserve(4);
        if (!p.value_into(Parser::add_member(body.members, key, key_end))) return p.take_error();
      }
      if (!p.member_sep(more)) return p.take_error();
      if (!more) break;
    }
    p.leave();
    body.end = p.here();
    if (!have_tag) return error("missing field `" + std::string(spec.key) + "`", p.here());
  } else if (c == '[') {
    if (!p.enter()) return p.take_error();
    p.bump();
    p.skip_ws();
    if (p.peek() == -1) {
      p.peek_err("EOF while parsing a list");
      return p.take_error();
    }
    if (p.peek() == ']') {
      // Placed after the closing bracket, as for an object without its tag.
      p.bump();
      return error("missing field `" + std::string(spec.key) + "`", p.here());
    }
    if (!p.tag(spec, body.variant)) return p.take_error();
    body.array_form = true;
    for (;;) {
      bool more = false;
      if (!p.element_sep(more)) return p.take_error();
      if (!more) break;
      if (!p.value_into(body.elements.emplace_back())) return p.take_error();
    }
    p.leave();
    body.end = p.here();
  } else if (c == -1) {
    p.peek_err("EOF while parsing a value");
    return p.take_error();
  } else {
    Value v;
    if (!p.value_into(v)) return p.take_error();
    return error("invalid type: " + describe(v) + ", expected " + std::string(spec.expect),
                 p.here());
  }
  if (!p.finish()) return p.take_error();
  return body;
}

JResult<Body> read_tagged(Value&& v, const TagSpec& spec) {
  Body body;
  body.end = v.end;
  if (v.kind() == Value::Kind::Object) {
    auto& o = v.as_object();
    size_t tag_at = o.size();
    for (size_t i = 0; i < o.size(); ++i) {
      if (!detail::same_name(o[i].key, spec.key)) continue;
      if (tag_at != o.size()) return error("duplicate field `" + std::string(spec.key) + "`");
      VL_TRY(body.variant, tag_index(o[i].value, spec, std::nullopt));
      tag_at = i;
    }
    if (tag_at == o.size()) return error("missing field `" + std::string(spec.key) + "`");
    // The members keep their storage; only the tag is taken out.
    body.members = std::move(o);
    body.members.erase(body.members.begin() + static_cast<std::ptrdiff_t>(tag_at));
    return body;
  }
  if (v.kind() == Value::Kind::Array) {
    auto& a = v.as_array();
    if (a.empty()) return error("missing field `" + std::string(spec.key) + "`");
    VL_TRY(body.variant, tag_index(a[0], spec, std::nullopt));
    body.array_form = true;
    body.elements.reserve(a.size() - 1);
    for (size_t i = 1; i < a.size(); ++i) body.elements.push_back(std::move(a[i]));
    return body;
  }
  return fail(invalid_type(v, spec.expect));
}

JStatus read_unit(const Body& body) {
  if (body.array_form && !body.elements.empty())
    return error("invalid length " + std::to_string(body.elements.size()) +
                 ", expected 0 elements in sequence");
  return ok_unit;
}

// ---- Values ----

namespace {

// Why an integer reader refused the value: out of its range, or not an integer.
JsonError integer_failure(const Value& v, std::string_view expect, bool positions) {
  if (v.kind() != Value::Kind::UInt && v.kind() != Value::Kind::Int)
    return invalid_type(v, expect, positions);
  return JsonError{"invalid value: " + describe(v) + ", expected " + std::string(expect),
                   positions ? std::optional<Pos>(v.end) : std::nullopt};
}

bool signed_in(const Value& v, int64_t min, int64_t max, int64_t& out) {
  if (v.kind() == Value::Kind::UInt) {
    out = static_cast<int64_t>(v.as_uint());
    return v.as_uint() <= static_cast<uint64_t>(max);
  }
  if (v.kind() == Value::Kind::Int) {
    out = v.as_int();
    return out >= min && out <= max;
  }
  return false;
}

}  // namespace

JResult<uint64_t> read_unsigned(const Value& v, uint64_t max, std::string_view expect,
                                bool positions) {
  if (v.kind() == Value::Kind::UInt && v.as_uint() <= max) return v.as_uint();
  return fail(integer_failure(v, expect, positions));
}

JResult<int64_t> read_signed(const Value& v, int64_t min, int64_t max, std::string_view expect,
                             bool positions) {
  int64_t i;
  if (signed_in(v, min, max, i)) return i;
  return fail(integer_failure(v, expect, positions));
}

JResult<uint32_t> read_u32(const Value& v, bool positions) {
  if (v.kind() == Value::Kind::UInt && v.as_uint() <= UINT32_MAX)
    return static_cast<uint32_t>(v.as_uint());
  return fail(integer_failure(v, "u32", positions));
}
JResult<uint16_t> read_u16(const Value& v, bool positions) {
  if (v.kind() == Value::Kind::UInt && v.as_uint() <= UINT16_MAX)
    return static_cast<uint16_t>(v.as_uint());
  return fail(integer_failure(v, "u16", positions));
}
JResult<int32_t> read_i32(const Value& v, bool positions) {
  int64_t i;
  if (signed_in(v, INT32_MIN, INT32_MAX, i)) return static_cast<int32_t>(i);
  return fail(integer_failure(v, "i32", positions));
}
JResult<bool> read_bool(const Value& v, bool positions) {
  if (v.kind() == Value::Kind::Bool) return v.as_bool();
  return fail(invalid_type(v, "a boolean", positions));
}
JResult<std::string> read_string(Value& v, bool positions) {
  if (v.kind() == Value::Kind::String) return std::move(v.as_string());
  return fail(invalid_type(v, "a string", positions));
}

// ---- Writer ----

bool is_valid_utf8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    auto b = [&](size_t k) -> int {
      return i + k < n ? static_cast<unsigned char>(s[i + k]) : -1;
    };
    auto cont = [](int x) { return x >= 0x80 && x <= 0xBF; };
    size_t len = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = cont(b(1)) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      int c1 = b(1);
      bool ok = cont(c1) && cont(b(2));
      if (c == 0xE0 && c1 < 0xA0) ok = false;
      if (c == 0xED && c1 > 0x9F) ok = false;
      len = ok ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      int c1 = b(1);
      bool ok = cont(c1) && cont(b(2)) && cont(b(3));
      if (c == 0xF0 && c1 < 0x90) ok = false;
      if (c == 0xF4 && c1 > 0x8F) ok = false;
      len = ok ? 4 : 0;
    }
    if (!len) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  const size_t n = s.size();
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    const unsigned char c = at(i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Each maximal prefix of a well-formed sequence that cannot be completed
    // becomes one U+FFFD; a byte that starts none becomes one on its own.
    size_t want = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      want = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      want = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      want = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    size_t k = 1;
    if (want && i + 1 < n && at(i + 1) >= lo && at(i + 1) <= hi) {
      k = 2;
      while (k < want && i + k < n && (at(i + k) & 0xC0) == 0x80) ++k;
    }
    if (want && k == want)
      out.append(s.data() + i, k);
    else
      out += "\xEF\xBF\xBD";
    i += k;
  }
  return out;
}

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string fixed;
  if (!is_valid_utf8(s)) {
    fixed = utf8_lossy(s);
    s = fixed;
  }
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    char ubuf[7];
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default:
        if (c < 0x20) {
          ubuf[0] = '\\';
          ubuf[1] = 'u';
          ubuf[2] = '0';
          ubuf[3] = '0';
          ubuf[4] = kHex[c >> 4];
          ubuf[5] = kHex[c & 15];
          ubuf[6] = 0;
          esc = ubuf;
        }
    }
    if (esc) {
      out.append(s.data() + start, i - start);
      out += esc;
      start = i + 1;
    }
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(has_items_.size() * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (style_ == Style::Pretty) newline_indent();
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  has_items_.push_back(false);
  return *this;
}
Writer& Writer::end_object() {
  bool any = has_items_.back();
  has_items_.pop_back();
  if (any && style_ == Style::Pretty) newline_indent();
  out_ += '}';
  return *this;
}
Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push_back(false);
  return *this;
}
Writer& Writer::end_array() {
  bool any = has_items_.back();
  has_items_.pop_back();
  if (any && style_ == Style::Pretty) newline_indent();
  out_ += ']';
  return *this;
}
Writer& Writer::key(std::string_view k) {
  before_value();
  write_string(out_, k);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}
Writer& Writer::string(std::string_view s) {
  before_value();
  write_string(out_, s);
  return *this;
}
Writer& Writer::number(uint64_t n) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}
Writer& Writer::number_signed(int64_t n) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}
Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}
Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

}  // namespace vl_core::json
