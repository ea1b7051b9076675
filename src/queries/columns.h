// Typed column reads for the read-side row readers.
//
// A read succeeds only when the stored value has the expected storage class
// (an optional read also takes NULL); anything else is the database layer's
// column-type error, "Invalid column type <class> at index: <i>, name: <n>".
// The lenient reads never fail: a value of another class counts as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sqlite/connection.h"

namespace kw::query::columns {

inline const char* storage_class_name(sqlite::ColumnType t) {
  switch (t) {
    case sqlite::ColumnType::Integer: return "Integer";
    case sqlite::ColumnType::Float: return "Real";
    case sqlite::ColumnType::Text: return "Text";
    case sqlite::ColumnType::Blob: return "Blob";
    case sqlite::ColumnType::Null: return "Null";
  }
  return "Null";
}

inline sqlite::Error type_error(const sqlite::Statement& s, int col) {
  return sqlite::Error{0, fmt::format("Invalid column type {} at index: {}, name: {}",
                                      storage_class_name(s.column_type(col)), col, s.column_name(col))};
}

inline sqlite::Res<std::string> text(const sqlite::Statement& s, int col) {
  if (s.column_type(col) != sqlite::ColumnType::Text) return err(type_error(s, col));
  return s.get_text(col);
}

inline sqlite::Res<std::optional<std::string>> opt_text(const sqlite::Statement& s, int col) {
  auto t = s.column_type(col);
  if (t == sqlite::ColumnType::Null) return std::optional<std::string>();
  if (t != sqlite::ColumnType::Text) return err(type_error(s, col));
  return std::optional<std::string>(s.get_text(col));
}

inline sqlite::Res<int64_t> integer(const sqlite::Statement& s, int col) {
  if (s.column_type(col) != sqlite::ColumnType::Integer) return err(type_error(s, col));
  return s.get_int(col);
}

inline sqlite::Res<double> real(const sqlite::Statement& s, int col) {
  auto t = s.column_type(col);
  if (t != sqlite::ColumnType::Float && t != sqlite::ColumnType::Integer) return err(type_error(s, col));
  return s.get_double(col);
}

inline sqlite::Res<std::optional<int64_t>> opt_integer(const sqlite::Statement& s, int col) {
  auto t = s.column_type(col);
  if (t == sqlite::ColumnType::Null) return std::optional<int64_t>();
  if (t != sqlite::ColumnType::Integer) return err(type_error(s, col));
  return std::optional<int64_t>(s.get_int(col));
}

inline sqlite::Res<std::optional<double>> opt_real(const sqlite::Statement& s, int col) {
  if (s.column_type(col) == sqlite::ColumnType::Null) return std::optional<double>();
  auto v = real(s, col);
  if (!v) return err(v.error());
  return std::optional<double>(*v);
}

inline std::optional<std::string> lenient_text(const sqlite::Statement& s, int col) {
  if (col >= s.column_count() || s.column_type(col) != sqlite::ColumnType::Text) return std::nullopt;
  return s.get_text(col);
}

inline std::optional<int64_t> lenient_integer(const sqlite::Statement& s, int col) {
  if (col >= s.column_count() || s.column_type(col) != sqlite::ColumnType::Integer) return std::nullopt;
  return s.get_int(col);
}

// Steps through every row, reading each with `read`; the first failure
// ends the read and no partial list is returned.
template <class Row, class Read>
sqlite::Res<std::vector<Row>> collect_rows(sqlite::Statement& stmt, Read&& read) {
  std::vector<Row> rows;
  while (true) {
    auto row = stmt.step();
    if (!row) return err(row.error());
    if (!*row) return rows;
    auto value = read(stmt);
    if (!value) return err(value.error());
    rows.push_back(std::move(value).value());
  }
}

}  // namespace kw::query::columns
