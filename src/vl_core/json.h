#pragma once
// The one JSON module of the system: a strict reader into buffered values,
// the readers of tagged enumerations and records with their fixed failure
// texts, and a compact or pretty writer.
//
// Reading happens in two stages. The text is parsed (syntax, nesting, the
// tag of a tagged enumeration); failures there carry " at line {} column {}".
// The buffered members are then matched to a record's fields; those failures
// carry no position unless the caller asks for them.
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vl_core/result.h"

namespace vl_core::json {

// Line from 1; column in bytes within the line (0 before the first byte).
struct Pos {
  uint32_t line = 1;
  uint32_t column = 0;
};

struct JsonError {
  std::string message;
  std::optional<Pos> pos;
  // The message, with " at line {} column {}" when a position is known.
  std::string text() const;
};

template <typename T>
using JResult = Result<T, JsonError>;
using JStatus = Status<JsonError>;

inline Unexpected<JsonError> error(std::string message, std::optional<Pos> pos = std::nullopt) {
  return Unexpected<JsonError>{JsonError{std::move(message), pos}};
}

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;  // text order, repeated keys kept

class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

  // Members that touch an array or an object are defined below, once Member
  // is a complete type.
  Value() {}
  Value(const Value& o);
  Value(Value&& o) noexcept;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value() { destroy(); }
  static Value null();
  static Value boolean(bool b);
  static Value uint(uint64_t u);
  static Value sint(int64_t i);  // negative integers
  static Value real(double d);
  static Value string(std::string s);
  static Value array(Array a);
  static Value object(Object o);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind() == Kind::Null; }
  bool as_bool() const;
  uint64_t as_uint() const;
  int64_t as_int() const;
  double as_float() const;
  std::string& as_string();
  const std::string& as_string() const;
  Array& as_array();
  const Array& as_array() const;
  Object& as_object();
  const Object& as_object() const;

  // Where the value ended in the text it was read from.
  Pos end{};

 private:
  // A tagged union rather than std::variant: parsed trees move and destroy
  // many small values, and the plain switch costs far less than a visit.
  union Storage {
    Storage() : u(0) {}
    ~Storage() {}
    bool b;
    uint64_t u;
    int64_t i;
    double d;
    std::string s;
    Array a;
    Object o;
  };
  // Scalars are handled inline; strings and containers out of line.
  void destroy() noexcept {
    if (kind_ >= Kind::String) destroy_owner();
    kind_ = Kind::Null;
  }
  void take(Value&& o) noexcept {  // into a destroyed value
    if (o.kind_ >= Kind::String) {
      take_owner(std::move(o));
    } else {
      u_.u = o.u_.u;  // the widest scalar member holds them all
      kind_ = o.kind_;
    }
    end = o.end;
  }
  void destroy_owner() noexcept;
  void take_owner(Value&& o) noexcept;
  void copy(const Value& o);       // into a destroyed value
  void check(Kind k) const {
    if (kind_ != k) throw std::bad_variant_access();
  }
  // Replaces the content with an empty one of the kind and returns it.
  std::string& set_string();
  void set_string(std::string_view s);
  Array& set_array();
  Object& set_object();

  Storage u_;
  Kind kind_ = Kind::Null;
  friend class Parser;
};

struct Member {
  std::string key;
  Value value;
  Pos key_end{};  // just after the key's closing quote
};

inline void Value::copy(const Value& o) {
  switch (o.kind_) {
    case Kind::String: new (&u_.s) std::string(o.u_.s); break;
    case Kind::Array: new (&u_.a) Array(o.u_.a); break;
    case Kind::Object: new (&u_.o) Object(o.u_.o); break;
    default: u_.u = o.u_.u; break;
  }
  kind_ = o.kind_;
  end = o.end;
}
inline Value::Value(const Value& o) { copy(o); }
inline Value::Value(Value&& o) noexcept { take(std::move(o)); }
inline Value& Value::operator=(const Value& o) {
  if (this != &o) {
    Value tmp(o);  // a throwing copy leaves this value as it was
    destroy();
    take(std::move(tmp));
  }
  return *this;
}
inline Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    destroy();
    take(std::move(o));
  }
  return *this;
}
inline std::string& Value::set_string() {
  destroy();
  new (&u_.s) std::string();
  kind_ = Kind::String;
  return u_.s;
}
inline void Value::set_string(std::string_view s) {
  destroy();
  new (&u_.s) std::string(s);
  kind_ = Kind::String;
}
inline Array& Value::set_array() {
  destroy();
  new (&u_.a) Array();
  kind_ = Kind::Array;
  return u_.a;
}
inline Object& Value::set_object() {
  destroy();
  new (&u_.o) Object();
  kind_ = Kind::Object;
  return u_.o;
}
inline Value Value::null() { return Value(); }
inline Value Value::boolean(bool b) {
  Value v;
  v.u_.b = b;
  v.kind_ = Kind::Bool;
  return v;
}
inline Value Value::uint(uint64_t u) {
  Value v;
  v.u_.u = u;
  v.kind_ = Kind::UInt;
  return v;
}
inline Value Value::sint(int64_t i) {
  Value v;
  v.u_.i = i;
  v.kind_ = Kind::Int;
  return v;
}
inline Value Value::real(double d) {
  Value v;
  v.u_.d = d;
  v.kind_ = Kind::Float;
  return v;
}
inline Value Value::string(std::string s) {
  Value v;
  v.set_string() = std::move(s);
  return v;
}
inline Value Value::array(Array a) {
  Value v;
  v.set_array() = std::move(a);
  return v;
}
inline Value Value::object(Object o) {
  Value v;
  v.set_object() = std::move(o);
  return v;
}
inline bool Value::as_bool() const { return check(Kind::Bool), u_.b; }
inline uint64_t Value::as_uint() const { return check(Kind::UInt), u_.u; }
inline int64_t Value::as_int() const { return check(Kind::Int), u_.i; }
inline double Value::as_float() const { return check(Kind::Float), u_.d; }
inline std::string& Value::as_string() { return check(Kind::String), u_.s; }
inline const std::string& Value::as_string() const { return check(Kind::String), u_.s; }
inline Array& Value::as_array() { return check(Kind::Array), u_.a; }
inline const Array& Value::as_array() const { return check(Kind::Array), u_.a; }
inline Object& Value::as_object() { return check(Kind::Object), u_.o; }
inline const Object& Value::as_object() const { return check(Kind::Object), u_.o; }

// How the reader describes a value it did not expect: "integer `5`",
// "floating point `1.5`", "string \"x\"", "boolean `true`", "null",
// "sequence", "map".
std::string describe(const Value& v);

// ---- First stage: text ----

// Nesting allowed by default: 127 levels of arrays and objects, the 128th fails.
inline constexpr int DEFAULT_DEPTH = 127;

// Parses one whole JSON text (whitespace around it allowed).
JResult<Value> parse(std::string_view text, int max_depth = DEFAULT_DEPTH);

// What a tagged enumeration looks like.
struct TagSpec {
  std::string_view key;                     // "t", "d", "k", "op", "r"
  std::span<const std::string_view> names;  // variant names in index order
  std::string_view expect;                  // "internally tagged enum Control"
  bool allow_index = false;                 // nested tags may give the index
  std::string_view index_expect = {};       // "variant index 0 <= i < 4"
};

// A variant's members as the text gave them, the tag removed.
struct Body {
  size_t variant = 0;
  bool array_form = false;
  Object members;  // object form
  Array elements;  // array form (the elements after the tag)
  Pos end{};       // end of the enclosing object or array
};

// Reads a tagged enumeration straight from text: errors of syntax, nesting,
// the tag and trailing characters carry their position.
JResult<Body> read_tagged_text(std::string_view text, const TagSpec& spec,
                               int max_depth = DEFAULT_DEPTH);
// The same for a buffered value nested in a message (no positions).
JResult<Body> read_tagged(Value&& v, const TagSpec& spec);

// ---- Second stage: members ----

enum class Presence : uint8_t {
  Required,
  // May be missing (absent or default); in the array form it may be left off
  // at the end.
  Optional,
  // May be missing in the object form only; the array form must fill its place.
  NullWhenAbsent,
};

struct Field {
  std::string_view name;
  Presence presence = Presence::Required;
};

// Matches a body to the fields of its record: `on_field(index, value)` is
// called for each field met, in text order, and returns a JStatus. Checks
// duplicates, missing fields and the array form's length.
// `short_expect` is the array form's description ("struct Grants with 5 elements").
// With `positions`, failures carry the position where a streaming reader
// would have found them.
template <typename F>
JStatus read_fields(Body& body, std::span<const Field> fields, std::string_view short_expect,
                    F&& on_field, bool positions = false);

// A plain record: an object or an array of its fields.
template <typename F>
JStatus read_record(Value&& v, std::span<const Field> fields, std::string_view wrong_kind,
                    std::string_view short_expect, F&& on_field, bool positions = false);

// A variant without fields: ignores further members; in the array form
// takes no further elements.
JStatus read_unit(const Body& body);

// ---- Values of fields ----
// `expect` names the field's type in the failure text.
JResult<uint64_t> read_unsigned(const Value& v, uint64_t max, std::string_view expect,
                                bool positions = false);
JResult<int64_t> read_signed(const Value& v, int64_t min, int64_t max, std::string_view expect,
                             bool positions = false);
inline JResult<uint64_t> read_u64(const Value& v, bool positions = false) {
  return read_unsigned(v, UINT64_MAX, "u64", positions);
}
JResult<uint32_t> read_u32(const Value& v, bool positions = false);
JResult<uint16_t> read_u16(const Value& v, bool positions = false);
JResult<int32_t> read_i32(const Value& v, bool positions = false);
JResult<bool> read_bool(const Value& v, bool positions = false);
// Moves the string out of the value.
JResult<std::string> read_string(Value& v, bool positions = false);
// A list: each element read by `elem(Value&) -> JResult<T>`.
template <typename T, typename F>
JResult<std::vector<T>> read_list(Value& v, F&& elem, bool positions = false);
// null reads as absent; anything else as the inner type.
template <typename T, typename F>
JResult<std::optional<T>> read_optional(Value& v, F&& inner) {
  if (v.is_null()) return std::optional<T>{};
  auto r = inner(v);
  if (!r) return fail(std::move(r).error());
  return std::optional<T>(std::move(r).value());
}

// Stores a read value into `dst`, or passes the failure on; keeps field
// callbacks to one line per field.
template <typename T, typename R>
JStatus assign(T& dst, R&& r) {
  if (!r) return fail(std::move(r).error());
  dst = std::move(r).value();
  return ok_unit;
}

// A unit enumeration written as one of `names` (its index is returned):
// another string gives "unknown variant `{}`, expected one of ...", another
// type "invalid type: {}, expected {}" with `expect`.
JResult<size_t> read_name(const Value& v, std::span<const std::string_view> names,
                          std::string_view expect, bool positions = false);

// "invalid type: {}, expected {}" for the value.
JsonError invalid_type(const Value& v, std::string_view expect, bool positions = false);

// "1 element" / "{} elements".
std::string elements(size_t n);

// ---- Writer ----

// Writes JSON into a string: compact, or pretty with a two-space indent.
// Strings that are not valid UTF-8 are written with U+FFFD in place of the
// bad bytes, so writing never fails.
class Writer {
 public:
  enum class Style { Compact, Pretty };
  explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& number(uint64_t n);
  Writer& number_signed(int64_t n);
  Writer& boolean(bool b);
  Writer& null();
  // Members in one step.
  Writer& member(std::string_view k, std::string_view s) { return key(k).string(s); }
  Writer& member(std::string_view k, const char* s) { return key(k).string(s); }
  Writer& member(std::string_view k, const std::string& s) { return key(k).string(s); }
  Writer& member(std::string_view k, bool b) { return key(k).boolean(b); }
  Writer& member_u(std::string_view k, uint64_t n) { return key(k).number(n); }
  Writer& member_i(std::string_view k, int64_t n) { return key(k).number_signed(n); }

 private:
  void before_value();
  void newline_indent();
  std::string& out_;
  Style style_;
  std::vector<bool> has_items_;  // one per open container
  bool after_key_ = false;
};

// Appends `s` as a JSON string literal (with quotes).
void write_string(std::string& out, std::string_view s);
// Valid UTF-8 for any bytes: each invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view s);
bool is_valid_utf8(std::string_view s);

// ---- template bodies ----

namespace detail {
Pos pos_or(bool positions, Pos p);
// Equal names; most names that differ do so in length or first byte.
inline bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         (a.empty() || (a[0] == b[0] && std::memcmp(a.data(), b.data(), a.size()) == 0));
}
}  // namespace detail

template <typename F>
JStatus read_fields(Body& body, std::span<const Field> fields, std::string_view short_expect,
                    F&& on_field, bool positions) {
  auto at = [&](Pos p) -> std::optional<Pos> {
    if (positions) return p;
    return std::nullopt;
  };
  if (!body.array_form) {
    uint64_t seen = 0;  // records have far fewer than 64 fields
    for (auto& m : body.members) {
      size_t idx = fields.size();
      for (size_t i = 0; i < fields.size(); ++i) {
        if (detail::same_name(fields[i].name, m.key)) {
          idx = i;
          break;
        }
      }
      if (idx == fields.size()) continue;
      if (seen & (uint64_t{1} << idx))
        return error("duplicate field `" + std::string(fields[idx].name) + "`", at(m.key_end));
      seen |= uint64_t{1} << idx;
      auto st = on_field(idx, m.value);
      if (!st) return st;
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      if (!(seen & (uint64_t{1} << i)) && fields[i].presence == Presence::Required)
        return error("missing field `" + std::string(fields[i].name) + "`", at(body.end));
    }
    return ok_unit;
  }
  const size_t given = body.elements.size();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i >= given) {
      if (fields[i].presence == Presence::Optional) continue;
      return error("invalid length " + std::to_string(given) + ", expected " +
                       std::string(short_expect),
                   at(body.end));
    }
    auto st = on_field(i, body.elements[i]);
    if (!st) return st;
  }
  if (given > fields.size())
    return error("invalid length " + std::to_string(given) + ", expected " +
                     elements(fields.size()) + " in sequence",
                 at(body.end));
  return ok_unit;
}

template <typename F>
JStatus read_record(Value&& v, std::span<const Field> fields, std::string_view wrong_kind,
                    std::string_view short_expect, F&& on_field, bool positions) {
  Body body;
  body.end = v.end;
  if (v.kind() == Value::Kind::Object) {
    body.members = std::move(v.as_object());
  } else if (v.kind() == Value::Kind::Array) {
    body.array_form = true;
    body.elements = std::move(v.as_array());
  } else {
    return fail(invalid_type(v, wrong_kind, positions));
  }
  return read_fields(body, fields, short_expect, std::forward<F>(on_field), positions);
}

template <typename T, typename F>
JResult<std::vector<T>> read_list(Value& v, F&& elem, bool positions) {
  if (v.kind() != Value::Kind::Array) return fail(invalid_type(v, "a sequence", positions));
  std::vector<T> out;
  auto& arr = v.as_array();
  out.reserve(arr.size());
  for (auto& e : arr) {
    auto r = elem(e);
    if (!r) return fail(std::move(r).error());
    out.push_back(std::move(r).value());
  }
  return out;
}

}  // namespace vl_core::json
