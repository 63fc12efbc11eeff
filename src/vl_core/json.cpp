#include "vl_core/json.h"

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
  Unexpected<JsonError> err(const char* msg) const { return error(msg, pos_of(i_)); }
  Unexpected<JsonError> peek_err(const char* msg) const { return error(msg, peek_pos()); }

  void skip_ws() {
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

  JResult<Value> value() {
    skip_ws();
    int c = peek();
    switch (c) {
      case -1: return peek_err("EOF while parsing a value");
      case 'n': return ident("null", Value::null());
      case 't': return ident("true", Value::boolean(true));
      case 'f': return ident("false", Value::boolean(false));
      case '"': {
        bump();
        std::string s;
        VL_TRY_STATUS(string_body(s));
        Value v = Value::string(std::move(s));
        v.end = here();
        return v;
      }
      case '[': return array();
      case '{': return object();
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return peek_err("expected value");
    }
  }

  // After '"' was consumed: the string up to and including the closing quote.
  JStatus string_body(std::string& out) {
    for (;;) {
      // Fast path: copy plain runs at once.
      size_t start = i_;
      while (i_ < n_) {
        unsigned char c = static_cast<unsigned char>(p_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      out.append(p_ + start, i_ - start);
      if (i_ >= n_) return err("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(p_[i_]);
      if (c == '"') {
        ++i_;
        return ok_unit;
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
          VL_TRY_STATUS(hex4(cp));
          if (cp >= 0xDC00 && cp <= 0xDFFF) return err("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= n_ || p_[i_] != '\\' || p_[i_ + 1] != 'u') {
              if (i_ >= n_) return err("EOF while parsing a string");
              return err("unexpected end of hex escape");
            }
            i_ += 2;
            uint32_t lo;
            VL_TRY_STATUS(hex4(lo));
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

  bool at_end() const { return i_ >= n_; }
  int depth_left() const { return depth_left_; }

  // Nesting accounting for containers opened by the caller.
  JStatus enter() {
    if (--depth_left_ == 0) return peek_err("recursion limit exceeded");
    return ok_unit;
  }
  void leave() { ++depth_left_; }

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

  JResult<Value> ident(const char* word, Value v) {
    size_t len = std::strlen(word);
    bump();
    for (size_t k = 1; k < len; ++k) {
      if (i_ >= n_) return err("EOF while parsing a value");
      if (p_[i_] != word[k]) {
        ++i_;
        return err("expected ident");
      }
      ++i_;
    }
    v.end = here();
    return v;
  }

  JStatus hex4(uint32_t& out) {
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
    return ok_unit;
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

  JResult<Value> number() {
    size_t start = i_;
    bool neg = false;
    if (p_[i_] == '-') {
      neg = true;
      ++i_;
    }
    if (i_ >= n_) return err("EOF while parsing a value");
    if (p_[i_] == '0') {
      ++i_;
      if (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') {
        ++i_;
        return err("invalid number");
      }
    } else if (p_[i_] >= '1' && p_[i_] <= '9') {
      while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') ++i_;
    } else {
      ++i_;
      return err("invalid number");
    }
    bool is_float = false;
    if (i_ < n_ && p_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= n_) return err("EOF while parsing a value");
      if (!(p_[i_] >= '0' && p_[i_] <= '9')) {
        ++i_;
        return err("invalid number");
      }
      while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') ++i_;
    }
    if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
      if (i_ >= n_) return err("EOF while parsing a value");
      if (!(p_[i_] >= '0' && p_[i_] <= '9')) {
        ++i_;
        return err("invalid number");
      }
      while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') ++i_;
    }
    const char* b = p_ + start;
    const char* e = p_ + i_;
    Value v;
    if (!is_float) {
      if (!neg) {
        uint64_t u;
        auto r = std::from_chars(b, e, u);
        if (r.ec == std::errc() && r.ptr == e) {
          v = Value::uint(u);
          v.end = here();
          return v;
        }
      } else {
        int64_t s;
        auto r = std::from_chars(b, e, s);
        if (r.ec == std::errc() && r.ptr == e && s != 0) {
          v = Value::sint(s);
          v.end = here();
          return v;
        }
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
    v = Value::real(d);
    v.end = here();
    return v;
  }

  JResult<Value> array() {
    VL_TRY_STATUS(enter());
    bump();
    Array a;
    skip_ws();
    if (peek() == -1) return peek_err("EOF while parsing a list");
    if (peek() == ']') {
      bump();
    } else {
      for (;;) {
        VL_TRY(Value e, value());
        a.push_back(std::move(e));
        skip_ws();
        int c = peek();
        if (c == ',') {
          bump();
          skip_ws();
          if (peek() == ']') return peek_err("trailing comma");
          continue;
        }
        if (c == ']') {
          bump();
          break;
        }
        if (c == -1) return peek_err("EOF while parsing a list");
        return peek_err("expected `,` or `]`");
      }
    }
    leave();
    Value v = Value::array(std::move(a));
    v.end = here();
    return v;
  }

 public:
  // After '{' or ',' : reads `"key":` and leaves the reader before the value.
  // Returns false at the closing '}' of an empty object, consuming it.
  JResult<bool> member_key(std::string& key, Pos& key_end, bool first) {
    skip_ws();
    int c = peek();
    if (c == '"') {
      bump();
      VL_TRY_STATUS(string_body(key));
      key_end = here();
      skip_ws();
      int d = peek();
      if (d == ':') {
        bump();
        return true;
      }
      if (d == -1) return peek_err("EOF while parsing an object");
      return peek_err("expected `:`");
    }
    if (c == '}') {
      if (first) {
        bump();
        return false;
      }
      return peek_err("trailing comma");
    }
    if (c == -1) return peek_err("EOF while parsing an object");
    return peek_err("key must be a string");
  }

  // After a member's value: true when another member follows, false at '}'.
  JResult<bool> member_sep() {
    skip_ws();
    int c = peek();
    if (c == ',') {
      bump();
      return true;
    }
    if (c == '}') {
      bump();
      return false;
    }
    if (c == -1) return peek_err("EOF while parsing an object");
    return peek_err("expected `,` or `}`");
  }

  // After an element: true when another element follows, false at ']'.
  JResult<bool> element_sep() {
    skip_ws();
    int c = peek();
    if (c == ',') {
      bump();
      skip_ws();
      if (peek() == ']') return peek_err("trailing comma");
      return true;
    }
    if (c == ']') {
      bump();
      return false;
    }
    if (c == -1) return peek_err("EOF while parsing a list");
    return peek_err("expected `,` or `]`");
  }

  JResult<Value> object() {
    VL_TRY_STATUS(enter());
    bump();
    Object o;
    bool first = true;
    for (;;) {
      Member m;
      VL_TRY(bool more, member_key(m.key, m.key_end, first));
      if (!more) break;
      if (first) o.reserve(4);  // most objects are small records: one allocation
      first = false;
      VL_TRY(m.value, value());
      o.push_back(std::move(m));
      VL_TRY(bool next, member_sep());
      if (!next) break;
    }
    leave();
    Value v = Value::object(std::move(o));
    v.end = here();
    return v;
  }

  JStatus finish() {
    skip_ws();
    if (i_ < n_) return peek_err("trailing characters");
    return ok_unit;
  }

 private:
  const char* p_;
  size_t n_;
  size_t i_ = 0;
  uint32_t line_ = 1;
  size_t line_start_ = 0;  // index just after the last line break consumed
  int depth_left_;
};

JResult<Value> parse(std::string_view text, int max_depth) {
  Parser p(text, max_depth + 1);
  VL_TRY(Value v, p.value());
  VL_TRY_STATUS(p.finish());
  return v;
}

namespace {

std::string one_of(std::span<const std::string_view> names) {
  std::string s = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    s += '`';
    s += names[i];
    s += '`';
  }
  return s;
}

// Resolves a tag value to a variant index.
JResult<size_t> tag_index(const Value& v, const TagSpec& spec, std::optional<Pos> pos) {
  if (v.kind() == Value::Kind::String) {
    const auto& s = v.as_string();
    for (size_t i = 0; i < spec.names.size(); ++i)
      if (spec.names[i] == s) return i;
    return error("unknown variant `" + s + "`, expected " + one_of(spec.names), pos);
  }
  if (spec.allow_index && v.kind() == Value::Kind::UInt) {
    if (v.as_uint() < spec.names.size()) return static_cast<size_t>(v.as_uint());
    return error("invalid value: " + describe(v) + ", expected " + std::string(spec.index_expect),
                 pos);
  }
  return error("invalid type: " + describe(v) + ", expected variant identifier", pos);
}

}  // namespace

JResult<size_t> read_name(const Value& v, std::span<const std::string_view> names,
                          std::string_view expect, bool positions) {
  auto pos = positions ? std::optional<Pos>(v.end) : std::nullopt;
  if (v.kind() != Value::Kind::String) return fail(invalid_type(v, expect, positions));
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == v.as_string()) return i;
  return error("unknown variant `" + v.as_string() + "`, expected " + one_of(names), pos);
}

JResult<Body> read_tagged_text(std::string_view text, const TagSpec& spec, int max_depth) {
  Parser p(text, max_depth + 1);
  p.skip_ws();
  int c = p.peek();
  Body body;
  if (c == '{') {
    VL_TRY_STATUS(p.enter());
    p.bump();
    bool have_tag = false;
    bool first = true;
    for (;;) {
      Member m;
      VL_TRY(bool more, p.member_key(m.key, m.key_end, first));
      if (!more) break;
      first = false;
      if (m.key == spec.key) {
        if (have_tag) return error("duplicate field `" + std::string(spec.key) + "`", m.key_end);
        p.skip_ws();
        VL_TRY(Value tag, p.value());
        VL_TRY(body.variant, tag_index(tag, TagSpec{spec.key, spec.names, spec.expect, false, {}},
                                       p.here()));
        have_tag = true;
      } else {
        VL_TRY(m.value, p.value());
        body.members.push_back(std::move(m));
      }
      VL_TRY(bool next, p.member_sep());
      if (!next) break;
    }
    p.leave();
    body.end = p.here();
    if (!have_tag) return error("missing field `" + std::string(spec.key) + "`", p.here());
  } else if (c == '[') {
    VL_TRY_STATUS(p.enter());
    p.bump();
    p.skip_ws();
    if (p.peek() == -1) return p.peek_err("EOF while parsing a list");
    if (p.peek() == ']') return error("missing field `" + std::string(spec.key) + "`", p.here());
    VL_TRY(Value tag, p.value());
    VL_TRY(body.variant,
           tag_index(tag, TagSpec{spec.key, spec.names, spec.expect, false, {}}, p.here()));
    body.array_form = true;
    for (;;) {
      VL_TRY(bool more, p.element_sep());
      if (!more) break;
      VL_TRY(Value e, p.value());
      body.elements.push_back(std::move(e));
    }
    p.leave();
    body.end = p.here();
  } else if (c == -1) {
    return p.peek_err("EOF while parsing a value");
  } else {
    VL_TRY(Value v, p.value());
    return error("invalid type: " + describe(v) + ", expected " + std::string(spec.expect),
                 p.here());
  }
  VL_TRY_STATUS(p.finish());
  return body;
}

JResult<Body> read_tagged(Value&& v, const TagSpec& spec) {
  Body body;
  body.end = v.end;
  if (v.kind() == Value::Kind::Object) {
    auto& o = v.as_object();
    size_t tag_at = o.size();
    for (size_t i = 0; i < o.size(); ++i) {
      if (o[i].key != spec.key) continue;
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

JResult<uint64_t> read_unsigned(const Value& v, uint64_t max, std::string_view expect,
                                bool positions) {
  auto pos = positions ? std::optional<Pos>(v.end) : std::nullopt;
  if (v.kind() == Value::Kind::UInt) {
    if (v.as_uint() <= max) return v.as_uint();
    return error("invalid value: " + describe(v) + ", expected " + std::string(expect), pos);
  }
  if (v.kind() == Value::Kind::Int)
    return error("invalid value: " + describe(v) + ", expected " + std::string(expect), pos);
  return fail(invalid_type(v, expect, positions));
}

JResult<int64_t> read_signed(const Value& v, int64_t min, int64_t max, std::string_view expect,
                             bool positions) {
  auto pos = positions ? std::optional<Pos>(v.end) : std::nullopt;
  auto bad = [&] {
    return error("invalid value: " + describe(v) + ", expected " + std::string(expect), pos);
  };
  if (v.kind() == Value::Kind::UInt) {
    if (v.as_uint() <= static_cast<uint64_t>(max)) return static_cast<int64_t>(v.as_uint());
    return bad();
  }
  if (v.kind() == Value::Kind::Int) {
    if (v.as_int() >= min && v.as_int() <= max) return v.as_int();
    return bad();
  }
  return fail(invalid_type(v, expect, positions));
}

JResult<uint32_t> read_u32(const Value& v, bool positions) {
  VL_TRY(uint64_t u, read_unsigned(v, UINT32_MAX, "u32", positions));
  return static_cast<uint32_t>(u);
}
JResult<uint16_t> read_u16(const Value& v, bool positions) {
  VL_TRY(uint64_t u, read_unsigned(v, UINT16_MAX, "u16", positions));
  return static_cast<uint16_t>(u);
}
JResult<int32_t> read_i32(const Value& v, bool positions) {
  VL_TRY(int64_t i, read_signed(v, INT32_MIN, INT32_MAX, "i32", positions));
  return static_cast<int32_t>(i);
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
