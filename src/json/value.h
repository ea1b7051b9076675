// JSON value as it crosses the command boundary.
//
// Invariants:
//  1. An object keeps its keys sorted by byte order and holds each key once
//     (a parsed object keeps the last value of a repeated key and notes the
//     key as repeated).
//  2. A JSON integer is kept exactly: as a signed 64-bit value when it fits,
//     else as an unsigned 64-bit value; anything wider is a float.
//  3. A number written with a fraction or an exponent is a float, even 5.0.
//  4. A long array of integers 0..255 (a file sent as bytes) may be held as
//     its bytes instead of one Value per element. It is an Array to every
//     reader: as_array() builds the elements on first use, once, safely
//     across threads; byte_run() hands the bytes to a reader that wants them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kw::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;

// Sorted key/value list; see invariant 1.
class Object {
 public:
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Inserts or replaces; keeps the order.
  Value& set(std::string key, Value value);
  // Defined below Value: the members need it complete.
  bool empty() const;
  size_t size() const;
  std::vector<Member>::const_iterator begin() const;
  std::vector<Member>::const_iterator end() const;
  bool operator==(const Object& other) const;

  // Keys that the parsed text held more than once, in the order their
  // repetitions came (a key once per repetition), so that a decoder can
  // refuse them although only the last value is kept.
  void note_repeated(std::string key) { repeated_.push_back(std::move(key)); }
  const std::vector<std::string>& repeated() const { return repeated_; }

 private:
  std::vector<Member> members_;
  std::vector<std::string> repeated_;
};

enum class Type { Null, Bool, Int, UInt, Float, String, Array, Object };

// Invariant 4's compact array: the bytes, and the elements once asked for
// (shared by copies: both are never changed after they are made).
struct ByteRun {
  struct Elements {
    std::once_flag built;
    Array items;
  };
  std::vector<uint8_t> bytes;
  std::shared_ptr<Elements> elements = std::make_shared<Elements>();
  bool operator==(const ByteRun& other) const { return bytes == other.bytes; }
};

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int v) : data_(int64_t{v}) {}
  Value(int64_t v) : data_(v) {}
  Value(uint64_t v);
  Value(double v) : data_(v) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}
  // An array of these bytes as integers (invariant 4).
  static Value from_bytes(std::vector<uint8_t> bytes);

  Type type() const {
    size_t i = data_.index();
    return i == kByteRunIndex ? Type::Array : static_cast<Type>(i);
  }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_integer() const { return type() == Type::Int || type() == Type::UInt; }
  bool is_number() const { return is_integer() || type() == Type::Float; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  bool as_bool() const { return std::get<bool>(data_); }
  int64_t as_int() const { return std::get<int64_t>(data_); }
  uint64_t as_uint() const { return std::get<uint64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  // Any number as a double.
  double as_number() const;
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const;
  Array& as_array();
  // The bytes of an array held compactly, else null.
  const std::vector<uint8_t>* byte_run() const {
    const ByteRun* run = std::get_if<ByteRun>(&data_);
    return run ? &run->bytes : nullptr;
  }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // Member lookup; null for a missing key or a non-object.
  const Value* get(std::string_view key) const;

  bool operator==(const Value& other) const;

 private:
  static constexpr size_t kByteRunIndex = 8;
  // UInt holds only values above INT64_MAX (invariant 2).
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Array, Object, ByteRun> data_;
};

inline bool Object::empty() const { return members_.empty(); }
inline size_t Object::size() const { return members_.size(); }
inline std::vector<Member>::const_iterator Object::begin() const { return members_.begin(); }
inline std::vector<Member>::const_iterator Object::end() const { return members_.end(); }

// How a refusal names a value: "integer `5`", "string \"x\"", "map" ...
std::string describe(const Value& v);

}  // namespace kw::json
