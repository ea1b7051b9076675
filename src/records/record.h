// Declarative command records.
//
// A record type declares its fields once:
//
//   struct ImportFile {
//     std::string file_name;
//     std::optional<std::string> mime_type;
//     static constexpr std::string_view record_name = "ImportFile";
//     static auto fields() {
//       return std::tuple{field("fileName", &ImportFile::file_name),
//                         field("mimeType", &ImportFile::mime_type).omit_none()};
//     }
//   };
//
// and gets from that declaration its object form, its array form (fields by
// position), its text form (keys in text order, repeated keys refused) and
// its compact writer. Presence when read: a plain member is required unless
// given a default with .otherwise(v); a std::optional member is optional.
// An absent key takes the default; null is never absence for a plain member.
#pragma once

#include <array>
#include <string_view>
#include <tuple>
#include <utility>

#include "records/kinds.h"

namespace kw::records {

// Affects writing alone; the readers don't look at it, so a plain Never field without a default is
// still required when read.
enum class WriteMode { Always, OmitNone, OnlyTrue, Never };

// Each modifier changes a copy and returns it, so calls can be chained and the field they start
// from stays as it was. The member pointer lets the record's Kind reach the data in whichever R it
// is given.
template <class R, class M>
struct Field {
  using Record = R;
  using Member = M;

  std::string_view key;
  M R::*member;
  WriteMode write_mode = WriteMode::Always;
  // Kept apart from default_value, which exists in each field: without the flag, a default equal
  // to M{} could not be told from no default.
  bool has_default = false;
  bool must_reach = false;
  M default_value{};

  // The key is left out when the optional member holds none.
  Field omit_none() const { Field f = *this; f.write_mode = WriteMode::OmitNone; return f; }
  // A boolean written only when true.
  Field only_true() const { Field f = *this; f.write_mode = WriteMode::OnlyTrue; return f; }
  Field never_written() const { Field f = *this; f.write_mode = WriteMode::Never; return f; }
  // Absent key gives `v`; null is still refused.
  Field otherwise(M v) const { Field f = *this; f.has_default = true; f.default_value = std::move(v); return f; }
  // An optional field that the array form must still reach.
  Field reach() const { Field f = *this; f.must_reach = true; return f; }

  // Used by the array readers. A plain member gives false, an optional one true, and an optional
  // with reach() false; a default makes it true in all three cases. The object readers go through
  // settle, which ignores must_reach, so there a missing optional key is still accepted.
  bool may_be_absent() const { return has_default || (is_optional<M>::value && !must_reach); }
  bool is_none(const R& r) const {
    if constexpr (is_optional<M>::value) return !(r.*member).has_value();
    else return false;
  }
};

template <class R, class M>
Field<R, M> field(std::string_view key, M R::*member) {
  return Field<R, M>{key, member};
}

template <class T>
concept RecordType = requires {
  { T::record_name } -> std::convertible_to<std::string_view>;
  T::fields();
};

// The fields sit in a tuple of differing types, so each operation walks it with std::apply and a
// fold, in declaration order. That order is also the written key order and the array position, so
// moving a field in fields() changes what an existing array means. A member that is itself a
// record comes back here through Kind<M>.
template <RecordType R>
struct Kind<R> {
  // Built once, on first use, and shared by later calls.
  static const auto& fields() {
    static const auto f = R::fields();
    return f;
  }
  static constexpr size_t field_count() { return std::tuple_size_v<std::decay_t<decltype(R::fields())>>; }

  static std::string expecting() { return "struct " + std::string(R::record_name); }
  static std::string name() { return expecting(); }
  // For the two-field ImportFile in the example above this gives "struct ImportFile with 2
  // elements"; a count of one drops the s.
  static std::string length_text() {
    return fmt::format("struct {} with {} element{}", R::record_name, field_count(), field_count() == 1 ? "" : "s");
  }

  static ReadResult<R> from_value(const Value& v) {
    if (v.is_object()) return from_object(v.as_object());
    if (v.is_array()) return from_array(v.as_array());
    return err(invalid_type(v, expecting()));
  }

  static ReadResult<R> from_text(TextReader& r) {
    auto c = r.peek_ws();
    if (c == '{') return from_text_object(r);
    if (c == '[') return from_text_array(r);
    return err(r.invalid_type(expecting()));
  }

  static void write(Writer& w, const R& rec) {
    w.begin_object();
    std::apply([&](const auto&... f) { (write_field(w, rec, f), ...); }, fields());
    w.end_object();
  }

  static Value to_value(const R& rec) {
    json::Object o;
    std::apply([&](const auto&... f) { (field_to_value(o, rec, f), ...); }, fields());
    return Value(std::move(o));
  }

 private:
  using Seen = std::array<bool, std::tuple_size_v<std::decay_t<decltype(R::fields())>>>;

  // The mode is settled before the key is written, since a key without a value would break the
  // object. OmitNone on a member that is not an optional, and OnlyTrue on one that is not a bool,
  // act like Always.
  template <class F>
  static void write_field(Writer& w, const R& rec, const F& f) {
    using M = typename F::Member;
    const M& value = rec.*(f.member);
    switch (f.write_mode) {
      case WriteMode::Never: return;
      case WriteMode::OmitNone:
        if (f.is_none(rec)) return;
        break;
      case WriteMode::OnlyTrue:
        if constexpr (std::is_same_v<M, bool>) {
          if (!value) return;
        }
        break;
      case WriteMode::Always: break;
    }
    w.key(f.key);
    Kind<M>::write(w, value);
  }

  // Applies the same omission rules as write_field. The two must change together, or the Value and
  // the text of one record would differ.
  template <class F>
  static void field_to_value(json::Object& o, const R& rec, const F& f) {
    using M = typename F::Member;
    const M& value = rec.*(f.member);
    if (f.write_mode == WriteMode::Never || (f.write_mode == WriteMode::OmitNone && f.is_none(rec))) return;
    if constexpr (std::is_same_v<M, bool>) {
      if (f.write_mode == WriteMode::OnlyTrue && !value) return;
    }
    o.set(std::string(f.key), Kind<M>::to_value(value));
  }

  // Reads `value` into the field named `key`; false when no field has that key.
  template <class Read>
  static bool read_named(std::string_view key, R& rec, Seen& seen, ReadError& failure, bool& failed, Read&& read) {
    bool matched = false;
    size_t index = 0;
    // The fold visits each field even after a match, so matched keeps later ones from being read.
    // At the match, index is the number of fields passed, which is that field's slot in seen; it
    // counts on afterwards, but read took it by value. Errors leave through failure and failed,
    // because the fold has no result to carry them.
    std::apply(
        [&](const auto&... f) {
          ((!matched && f.key == key ? (matched = true, read(f, index, rec, seen, failure, failed)) : void(++index)), ...);
        },
        fields());
    return matched;
  }

  static bool has_field(std::string_view key) {
    return std::apply([&](const auto&... f) { return ((f.key == key) || ...); }, fields());
  }

  // Settles fields not met, in declaration order.
  static ReadResult<bool> settle(R& rec, const Seen& seen) {
    std::string missing;
    size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          (([&] {
             // index moves on for each field until one is found missing, which keeps it in step
             // with seen. If only mimeType was given for the example record, fileName is unseen,
             // plain and without a default, so it is reported; later gaps are not. An unseen
             // optional without a default keeps what R{} gave it.
             if (!missing.empty() || seen[index++]) return;
             if (f.has_default) rec.*(f.member) = f.default_value;
             else if (!is_optional<typename std::decay_t<decltype(f)>::Member>::value) missing = std::string(f.key);
           }()),
           ...);
        },
        fields());
    if (!missing.empty()) return err(ReadError{fmt::format("missing field `{}`", missing)});
    return true;
  }

  static ReadResult<R> from_object(const json::Object& obj) {
    // Repeats are refused before a value is read, and only for keys the record declares; a
    // repeated unknown key passes.
    for (const auto& key : obj.repeated()) {
      if (has_field(key)) return err(ReadError{fmt::format("duplicate field `{}`", key)});
    }
    R rec{};
    Seen seen{};
    for (const auto& member : obj) {
      // Named, not bound: clang 14 does not capture structured bindings.
      const std::string& key = member.first;
      const json::Value& value = member.second;
      ReadError failure;
      bool failed = false;
      read_named(key, rec, seen, failure, failed, [&](const auto& f, size_t i, R& out, Seen& s, ReadError& fail, bool& bad) {
        using M = typename std::decay_t<decltype(f)>::Member;
        auto v = Kind<M>::from_value(value);
        if (!v) {
          fail = std::move(v).error();
          bad = true;
          return;
        }
        out.*(f.member) = std::move(v).value();
        s[i] = true;
      });
      if (failed) return err(std::move(failure));
    }
    auto settled = settle(rec, seen);
    if (!settled) return err(std::move(settled).error());
    return rec;
  }

  // Take two fields, a required name and an optional type: [] is refused with invalid length 0,
  // ["a"] leaves the type as none, and three items are refused after the loop. A bad element is
  // therefore reported ahead of a surplus.
  static ReadResult<R> from_array(const json::Array& items) {
    R rec{};
    std::optional<ReadError> failure;
    size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          (([&] {
             // This return ends only the current field's turn. The fold still calls the rest, so
             // each has to check for an earlier failure, and the first one is the one reported.
             if (failure) return;
             using M = typename std::decay_t<decltype(f)>::Member;
             size_t i = index++;
             if (i >= items.size()) {
               if (f.has_default) rec.*(f.member) = f.default_value;
               else if (!f.may_be_absent())
                 failure = ReadError{fmt::format("invalid length {}, expected {}", i, length_text())};
               return;
             }
             auto v = Kind<M>::from_value(items[i]);
             if (!v) failure = std::move(v).error();
             else rec.*(f.member) = std::move(v).value();
           }()),
           ...);
        },
        fields());
    if (failure) return err(std::move(*failure));
    if (items.size() > field_count()) {
      return err(ReadError{fmt::format("invalid length {}, expected fewer elements in array", items.size())});
    }
    return rec;
  }

  static ReadResult<R> from_text_object(TextReader& r) {
    auto depth = r.enter();
    if (!depth) return err(depth.error());
    r.eat();
    R rec{};
    Seen seen{};
    bool first = true;
    while (true) {
      auto c = r.peek_ws();
      if (!c) return err(r.peek_error("EOF while parsing an object"));
      if (*c == '}') break;
      if (!first) {
        if (*c != ',') return err(r.peek_error("expected `,` or `}`"));
        r.eat();
        c = r.peek_ws();
        if (c == '}') return err(r.peek_error("trailing comma"));
        if (!c) return err(r.peek_error("EOF while parsing a value"));
      }
      first = false;
      if (*c != '"') return err(r.peek_error("key must be a string"));
      r.eat();
      auto key = r.parse_string_body();
      if (!key) return err(key.error());
      // Kept as a separate step so that a repeated key can be refused before its colon is looked
      // at; known and unknown keys both use it.
      auto value_start = [&]() -> ReadResult<bool> {
        auto colon = r.peek_ws();
        if (!colon) return err(r.peek_error("EOF while parsing an object"));
        if (*colon != ':') return err(r.peek_error("expected `:`"));
        r.eat();
        return true;
      };
      ReadError failure;
      bool failed = false;
      bool known = read_named(*key, rec, seen, failure, failed, [&](const auto& f, size_t i, R& out, Seen& s, ReadError& fail, bool& bad) {
        using M = typename std::decay_t<decltype(f)>::Member;
        // from_object checks repeats up front; here a repeat is found at its second occurrence,
        // after the first value has been read.
        if (s[i]) {
          fail = r.error(fmt::format("duplicate field `{}`", f.key));
          bad = true;
          return;
        }
        auto colon = value_start();
        if (!colon) {
          fail = std::move(colon).error();
          bad = true;
          return;
        }
        auto v = Kind<M>::from_text(r);
        if (!v) {
          fail = std::move(v).error();
          bad = true;
          return;
        }
        out.*(f.member) = std::move(v).value();
        s[i] = true;
      });
      if (failed) return err(std::move(failure));
      if (!known) {
        // An unknown key must still have its colon and value consumed, or the next pass would
        // start in the middle of them. It has no slot in seen, so its repeats are accepted.
        auto colon = value_start();
        if (!colon) return err(std::move(colon).error());
        auto skipped = r.skip_value();
        if (!skipped) return err(skipped.error());
      }
    }
    // The closing brace is read before the fields are settled, so a missing
    // field is reported where the reader then stands.
    r.eat();
    auto settled = settle(rec, seen);
    if (!settled) return err(r.error(settled.error().message));
    r.leave();
    return rec;
  }

  static ReadResult<R> from_text_array(TextReader& r) {
    auto depth = r.enter();
    if (!depth) return err(depth.error());
    r.eat();
    R rec{};
    std::optional<ReadError> failure;
    // Set when the closing bracket is seen, which is left unread. The remaining fields then take
    // the absent branch without peeking again, and on success the bracket is consumed after the
    // loop.
    bool ended = false;
    size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          (([&] {
             if (failure) return;
             using M = typename std::decay_t<decltype(f)>::Member;
             size_t i = index++;
             if (!ended) {
               auto c = r.peek_ws();
               if (!c) {
                 failure = r.peek_error("EOF while parsing a list");
                 return;
               }
               if (*c == ']') {
                 ended = true;
               } else if (i > 0) {
                 // A separator is due from the second field on. If the text ends right after the
                 // comma, the next peek matches nothing and the member's own reader meets the end.
                 if (*c != ',') {
                   failure = r.peek_error("expected `,` or `]`");
                   return;
                 }
                 r.eat();
                 if (r.peek_ws() == ']') {
                   failure = r.peek_error("trailing comma");
                   return;
                 }
               }
             }
             if (ended) {
               if (f.has_default) {
                 rec.*(f.member) = f.default_value;
               } else if (!f.may_be_absent()) {
                 // Reported past the closing bracket, where the reader stands
                 // once the list is closed.
                 r.eat();
                 failure = r.error(fmt::format("invalid length {}, expected {}", i, length_text()));
               }
               return;
             }
             auto v = Kind<M>::from_text(r);
             if (!v) failure = std::move(v).error();
             else rec.*(f.member) = std::move(v).value();
           }()),
           ...);
        },
        fields());
    if (failure) return err(std::move(*failure));
    // With the same two fields, ["a"] and ["a",null] both arrive here at the bracket. ["a",null,]
    // is refused as a trailing comma and ["a",null,1] as trailing characters, where from_array
    // reports an invalid length of 3.
    auto c = r.peek_ws();
    if (!c) return err(r.peek_error("EOF while parsing a list"));
    if (*c == ',') {
      r.eat();
      if (r.peek_ws() == ']') return err(r.peek_error("trailing comma"));
      return err(r.peek_error("trailing characters"));
    }
    if (*c != ']') return err(r.peek_error("trailing characters"));
    r.eat();
    r.leave();
    return rec;
  }
};

}  // namespace kw::records
