/*
 * Keeps an Object's members in a sorted vector and lets a Value switch between compact bytes and
 * full array elements. find and set share one binary search, which works because set inserts at
 * the place that search returns. Reading a byte run through the const as_array() builds elements
 * beside the bytes; the mutable one replaces the bytes for good.
 */
#include "json/value.h"

#include <algorithm>
#include <limits>

#include "json/writer.h"

namespace kw::json {

namespace {
// Gives the first member whose key is not less than the one sought, possibly end(), so callers
// must still test for equality.
auto lower_bound_key(auto& members, std::string_view key) {
  return std::lower_bound(members.begin(), members.end(), key,
                          [](const Member& m, std::string_view k) { return std::string_view(m.first) < k; });
}
}  // namespace

const Value* Object::find(std::string_view key) const {
  auto it = lower_bound_key(members_, key);
  return (it != members_.end() && it->first == key) ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) {
  auto it = lower_bound_key(members_, key);
  return (it != members_.end() && it->first == key) ? &it->second : nullptr;
}

// The returned reference lasts until a later insertion, which may move the members.
Value& Object::set(std::string key, Value value) {
  auto it = lower_bound_key(members_, key);
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return it->second;
  }
  return members_.insert(it, Member{std::move(key), std::move(value)})->second;
}

// Repeated keys are left out: a parsed {"a":1,"a":2} equals {"a":2}.
bool Object::operator==(const Object& other) const { return members_ == other.members_; }

// Choosing one form per number lets equality compare the stored data: 5 is Int from either integer
// constructor, while 9223372036854775808 stays UInt.
Value::Value(uint64_t v) {
  if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    data_ = static_cast<int64_t>(v);
  } else {
    data_ = v;
  }
}

Value Value::from_bytes(std::vector<uint8_t> bytes) {
  Value v;
  v.data_ = ByteRun{std::move(bytes)};
  return v;
}

namespace {
Array elements_of(const std::vector<uint8_t>& bytes) {
  Array items;
  items.reserve(bytes.size());
  for (uint8_t b : bytes) items.emplace_back(int64_t{b});
  return items;
}
}  // namespace

const Array& Value::as_array() const {
  if (const ByteRun* run = std::get_if<ByteRun>(&data_)) {
    static const Array kMovedFrom;
    // Moving from a run empties its shared pointer while the variant still holds a ByteRun, so
    // such a value reads as an empty array.
    if (!run->elements) return kMovedFrom;
    ByteRun::Elements& e = *run->elements;
    std::call_once(e.built, [&] { e.items = elements_of(run->bytes); });
    return e.items;
  }
  return std::get<Array>(data_);
}

// A pointer taken earlier from byte_run() dangles once the run is replaced.
Array& Value::as_array() {
  // Whoever may change the elements holds the only view of them.
  if (const ByteRun* run = std::get_if<ByteRun>(&data_)) data_ = elements_of(run->bytes);
  return std::get<Array>(data_);
}

bool Value::operator==(const Value& other) const {
  const std::vector<uint8_t>* mine = byte_run();
  const std::vector<uint8_t>* theirs = other.byte_run();
  if (mine && theirs) return *mine == *theirs;
  // The type test comes first because as_array() throws on a value that is not an array.
  if (mine || theirs) return type() == other.type() && as_array() == other.as_array();
  return data_ == other.data_;
}

double Value::as_number() const {
  switch (type()) {
    case Type::Int: return static_cast<double>(as_int());
    case Type::UInt: return static_cast<double>(as_uint());
    default: return as_float();
  }
}

const Value* Value::get(std::string_view key) const {
  return is_object() ? as_object().find(key) : nullptr;
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Type::Null: return "null";
    case Type::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::Int: return "integer `" + std::to_string(v.as_int()) + "`";
    case Type::UInt: return "integer `" + std::to_string(v.as_uint()) + "`";
    case Type::Float: return "floating point `" + format_f64(v.as_float()) + "`";
    case Type::String: return "string " + debug_quote(v.as_string());
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  return "null";
}

}  // namespace kw::json
