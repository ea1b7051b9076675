// Value kinds of command records: how each C++ type is read from a parsed
// JSON value or from JSON text, and how it is written.
//
// Every Kind<T> offers:
//   name()                  the kind's name in refusal texts ("a string", "u64" ...)
//   from_value(const Value&) -> ReadResult<T>   (refusals without position)
//   from_text(TextReader&)   -> ReadResult<T>   (refusals with position)
//   write(Writer&, const T&)  and  to_value(const T&)
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace kw::records {

using json::ReadError;
using json::ReadResult;
using json::TextReader;
using json::Value;
using json::Writer;

// Declared without a body, so a type that has no specialization fails to compile when it is read
// or written. The second parameter is the slot where the integer and floating specializations put
// their enable_if test.
template <class T, class = void>
struct Kind;

// For a value of the wrong JSON type; invalid_value is for an integer that the kind can't hold.
inline ReadError invalid_type(const Value& found, std::string_view expected) {
  return ReadError{fmt::format("invalid type: {}, expected {}", json::describe(found), expected)};
}
inline ReadError invalid_value(const Value& found, std::string_view expected) {
  return ReadError{fmt::format("invalid value: {}, expected {}", json::describe(found), expected)};
}

// Text reading for kinds whose JSON form is a scalar: read the value, judge
// it as a parsed value, and place a refusal where the reader stands.
template <class K>
auto scalar_from_text(TextReader& r) -> std::decay_t<decltype(K::from_value(Value()))> {
  // Arrays and objects are refused at their opening bracket, before anything is parsed. At the end
  // of the input c is empty and matches neither, so that case is left to parse_value.
  auto c = r.peek_ws();
  if (c == '[' || c == '{') return err(r.invalid_type(K::name()));
  auto v = r.parse_value();
  if (!v) return err(v.error());
  auto out = K::from_value(*v);
  // from_value knows no position, so its message is placed here, after the value was parsed. The
  // text 300 read as u8 parses, then fails the range test and is refused at this point.
  if (!out) return err(r.error(out.error().message));
  return out;
}

template <>
struct Kind<std::string> {
  static std::string_view name() { return "a string"; }
  static ReadResult<std::string> from_value(const Value& v) {
    if (!v.is_string()) return err(invalid_type(v, name()));
    return v.as_string();
  }
  static ReadResult<std::string> from_text(TextReader& r) { return scalar_from_text<Kind>(r); }
  static void write(Writer& w, const std::string& s) { w.string(s); }
  static Value to_value(const std::string& s) { return Value(s); }
};

template <>
struct Kind<bool> {
  static std::string_view name() { return "a boolean"; }
  static ReadResult<bool> from_value(const Value& v) {
    if (!v.is_bool()) return err(invalid_type(v, name()));
    return v.as_bool();
  }
  static ReadResult<bool> from_text(TextReader& r) { return scalar_from_text<Kind>(r); }
  static void write(Writer& w, bool b) { w.boolean(b); }
  static Value to_value(bool b) { return Value(b); }
};

template <class I>
constexpr std::string_view integer_kind_name() {
  // The last branch depends on I, so it stops compilation only when another integral type, such as
  // int16_t, asks for its name.
  if constexpr (std::is_same_v<I, int64_t>) return "i64";
  else if constexpr (std::is_same_v<I, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, int32_t>) return "i32";
  else if constexpr (std::is_same_v<I, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, uint8_t>) return "u8";
  else static_assert(sizeof(I) == 0, "unsupported integer width");
}

template <class I>
struct Kind<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static std::string_view name() { return integer_kind_name<I>(); }
  static ReadResult<I> from_value(const Value& v) {
    if (v.type() == json::Type::Int) {
      int64_t x = v.as_int();
      // The sign is tested before the cast to uint64_t, since -1 would otherwise become the
      // largest uint64_t and pass for u64. For u8 the limits are 0 to 255: 255 is kept, 256 is
      // refused. Both sides of the conditional are compiled for each I, so the limits are cast to
      // a common width.
      if (std::is_signed_v<I> ? (x < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
                                 x > static_cast<int64_t>(std::numeric_limits<I>::max()))
                              : (x < 0 || static_cast<uint64_t>(x) > static_cast<uint64_t>(std::numeric_limits<I>::max()))) {
        return err(invalid_value(v, name()));
      }
      return static_cast<I>(x);
    }
    if (v.type() == json::Type::UInt) {
      // Only u64 takes a UInt value; the other integer kinds refuse it whatever its size, as no
      // range test is made here.
      if (!std::is_same_v<I, uint64_t>) return err(invalid_value(v, name()));
      return static_cast<I>(v.as_uint());
    }
    return err(invalid_type(v, name()));
  }
  static ReadResult<I> from_text(TextReader& r) { return scalar_from_text<Kind>(r); }
  static void write(Writer& w, I x) {
    if constexpr (std::is_signed_v<I>) w.i64(x);
    else w.u64(x);
  }
  static Value to_value(I x) {
    if constexpr (std::is_signed_v<I>) return Value(static_cast<int64_t>(x));
    else return Value(static_cast<uint64_t>(x));
  }
};

// Write only: a record with such a member can be written, but code that reads it or calls to_value
// for it does not compile.
template <>
struct Kind<unsigned __int128> {
  static void write(Writer& w, unsigned __int128 x) { w.u128(x); }
};

template <class F>
struct Kind<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  static std::string_view name() { return std::is_same_v<F, float> ? "f32" : "f64"; }
  static ReadResult<F> from_value(const Value& v) {
    if (!v.is_number()) return err(invalid_type(v, name()));
    return static_cast<F>(v.as_number());
  }
  static ReadResult<F> from_text(TextReader& r) { return scalar_from_text<Kind>(r); }
  static void write(Writer& w, F x) {
    if constexpr (std::is_same_v<F, float>) w.f32(x);
    else w.f64(x);
  }
  static Value to_value(F x) {
    // Parsed back from its own text so the value matches what is written.
    auto parsed = json::parse(std::is_same_v<F, float> ? json::format_f32(static_cast<float>(x)) : json::format_f64(x));
    // Text that doesn't parse back as JSON gives a default Value, as to_value has no way to report
    // an error.
    return parsed ? *parsed : Value();
  }
};

// Any JSON value, kept as read.
template <>
struct Kind<Value> {
  static std::string_view name() { return "any valid JSON value"; }
  static ReadResult<Value> from_value(const Value& v) { return v; }
  static ReadResult<Value> from_text(TextReader& r) { return r.parse_value(); }
  static void write(Writer& w, const Value& v) { w.value(v); }
  static Value to_value(const Value& v) { return v; }
};

// Reading stops at the first bad element and returns that error alone, dropping the elements
// already read. Since elements go through Kind<T>, vectors of records, optionals or vectors nest
// without further code.
template <class T>
struct Kind<std::vector<T>> {
  static std::string_view name() { return "a sequence"; }
  static ReadResult<std::vector<T>> from_value(const Value& v) {
    if (!v.is_array()) return err(invalid_type(v, name()));
    std::vector<T> out;
    out.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) {
      auto item = Kind<T>::from_value(e);
      if (!item) return err(std::move(item).error());
      out.push_back(std::move(item).value());
    }
    return out;
  }
  static ReadResult<std::vector<T>> from_text(TextReader& r) {
    if (r.peek_ws() != '[') return err(r.invalid_type(name()));
    // enter is matched by leave on the success path only. After a refusal the reader is left
    // inside the list, so the caller has to stop reading and pass the error on.
    auto depth = r.enter();
    if (!depth) return err(depth.error());
    r.eat();
    std::vector<T> out;
    bool first = true;
    while (true) {
      auto c = r.peek_ws();
      if (!c) return err(r.peek_error("EOF while parsing a list"));
      if (*c == ']') break;
      // A comma is due before each element but the first. In [1,2] the second pass eats the comma
      // and reads 2; in [1,] it finds the bracket behind the comma and refuses. In [,1] the comma
      // goes to Kind<T>::from_text as if it began an element.
      if (!first) {
        if (*c != ',') return err(r.peek_error("expected `,` or `]`"));
        r.eat();
        if (r.peek_ws() == ']') return err(r.peek_error("trailing comma"));
      }
      first = false;
      auto item = Kind<T>::from_text(r);
      if (!item) return err(std::move(item).error());
      out.push_back(std::move(item).value());
    }
    r.eat();
    r.leave();
    return out;
  }
  static void write(Writer& w, const std::vector<T>& items) {
    w.begin_array();
    for (const auto& e : items) {
      w.element();
      Kind<T>::write(w, e);
    }
    w.end_array();
  }
  static Value to_value(const std::vector<T>& items) {
    json::Array a;
    a.reserve(items.size());
    for (const auto& e : items) a.push_back(Kind<T>::to_value(e));
    return Value(std::move(a));
  }
};

// Byte payloads: a JSON array of integers 0..255, read only.
struct Bytes {
  std::vector<uint8_t> data;
  bool operator==(const Bytes&) const = default;
};

template <>
struct Kind<Bytes> {
  static std::string_view name() { return "a sequence"; }
  static ReadResult<Bytes> from_value(const Value& v) {
    if (!v.is_array()) return err(invalid_type(v, name()));
    // When the value can hand out its bytes as one run, they are copied whole. Otherwise each
    // element passes the u8 range test, so a single 256 or -1 refuses the payload.
    if (const auto* run = v.byte_run()) return Bytes{*run};
    Bytes out;
    out.data.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) {
      auto b = Kind<uint8_t>::from_value(e);
      if (!b) return err(std::move(b).error());
      out.data.push_back(*b);
    }
    return out;
  }
  static ReadResult<Bytes> from_text(TextReader& r) {
    // Borrows the list reader and wraps its result, so a payload in text follows the same comma,
    // nesting and range rules as a vector of u8.
    auto v = Kind<std::vector<uint8_t>>::from_text(r);
    if (!v) return err(std::move(v).error());
    return Bytes{std::move(v).value()};
  }
};

// Null and none stand for each other in both directions. The outermost optional takes the null, so
// an optional<Value> reads null as none and not as a Value holding null.
template <class T>
struct Kind<std::optional<T>> {
  static std::string_view name() { return Kind<T>::name(); }
  static ReadResult<std::optional<T>> from_value(const Value& v) {
    if (v.is_null()) return std::optional<T>();
    auto inner = Kind<T>::from_value(v);
    if (!inner) return err(std::move(inner).error());
    return std::optional<T>(std::move(inner).value());
  }
  static ReadResult<std::optional<T>> from_text(TextReader& r) {
    // No other JSON value begins with n, so one peeked character settles the choice; text such as
    // nil then fails in parse_ident.
    if (r.peek_ws() == 'n') {
      r.eat();
      auto ok = r.parse_ident("ull");
      if (!ok) return err(ok.error());
      return std::optional<T>();
    }
    auto inner = Kind<T>::from_text(r);
    if (!inner) return err(std::move(inner).error());
    return std::optional<T>(std::move(inner).value());
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) Kind<T>::write(w, *v);
    else w.null();
  }
  static Value to_value(const std::optional<T>& v) { return v ? Kind<T>::to_value(*v) : Value(); }
};

// Lets Field and the record readers treat an optional member as one that may be missing.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Writes any value of a known kind as compact JSON text.
template <class T>
std::string to_json_text(const T& value) {
  std::string out;
  Writer w(out);
  Kind<T>::write(w, value);
  return out;
}

// Reads a value of a known kind from an outside party's text.
template <class T>
ReadResult<T> from_json_text(std::string_view text, json::SkippedNesting skipped = json::SkippedNesting::Counted) {
  TextReader r(text, skipped);
  auto v = Kind<T>::from_text(r);
  if (!v) return v;
  // A well-formed value is still refused when finish fails, so the caller gets it only if the rest
  // of the text passes too.
  auto end = r.finish();
  if (!end) return err(end.error());
  return v;
}

}  // namespace kw::records
