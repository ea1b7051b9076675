/*
 * Turns a plain text file into a document whose sections are fixed-size groups of lines. The bytes
 * are read and decoded whole, then split into views that point into the decoded text, which must
 * therefore outlive them. Sections and plain text are both built from the kept lines, while the
 * metadata counts describe the whole file.
 */
#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "docparse/parse.h"
#include "docparse/text.h"
#include "charset.h"
#include "file_io.h"
#include "guard.h"
#include "path_names.h"

namespace kw::docparse {
namespace {

constexpr std::size_t kMaxLines = 1000;
constexpr std::size_t kLinesPerChunk = 100;

// Lines end at "\n"; a "\r" right before it goes with it; a final "\n"
// opens no empty line. Only the first `keep` lines are returned, but all
// are counted.
std::vector<std::string_view> split_lines(std::string_view text, std::size_t keep, std::size_t& total) {
  std::vector<std::string_view> lines;
  total = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    // Past the limit the scan goes on without storing views, so the caller can tell a cut text
    // from a complete one.
    if (total < keep) {
      std::string_view line = text.substr(pos, (end == std::string_view::npos ? text.size() : end) - pos);
      if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines.push_back(line);
    }
    ++total;
    pos = next;
  }
  return lines;
}

std::string join_lines(const std::vector<std::string_view>& lines, std::size_t begin, std::size_t end) {
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    if (i > begin) out += '\n';
    out += lines[i];
  }
  return out;
}

std::vector<DocSection> chunk_sections(const std::vector<std::string_view>& lines) {
  std::vector<DocSection> sections;
  // The number advances even when a chunk holds only white space and is skipped: with 250 lines of
  // which 101 to 200 are blank, the sections are numbered 1 and 3.
  for (std::size_t begin = 0, number = 1; begin < lines.size(); begin += kLinesPerChunk, ++number) {
    std::size_t end = std::min(begin + kLinesPerChunk, lines.size());
    std::string text = normalize_whitespace(join_lines(lines, begin, end));
    if (!text.empty()) sections.push_back({0, fmt::format("第 {} 段", number), std::move(text)});
  }
  return sections;
}

ParseResult read_text_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return kw::err(std::move(bytes).error());
  // Taken before the move below, and so the size of the file as read, not of the decoded text.
  std::size_t byte_count = bytes->size();
  DecodedText decoded = decode_text_owned(std::move(*bytes));
  std::size_t line_count = 0;
  auto lines = split_lines(decoded.text, kMaxLines, line_count);

  ParsedDocument doc;
  doc.mime = "text/plain";
  doc.kind = DocKind::Txt;
  doc.title = file_stem_utf8(path);
  doc.sections = chunk_sections(lines);
  doc.plain_text = normalize_whitespace(join_lines(lines, 0, lines.size()));
  doc.metadata["line_count"] = std::to_string(line_count);
  doc.metadata["byte_count"] = std::to_string(byte_count);
  doc.metadata["encoding"] = decoded.encoding;
  // A file of exactly 1000 lines is complete; 1001 lines is the first count marked as truncated.
  if (line_count > kMaxLines) {
    doc.metadata["truncated"] = "true";
    doc.metadata["max_lines"] = std::to_string(kMaxLines);
  }
  return doc;
}

}  // namespace

ParseResult parse_text_file(const std::filesystem::path& path) {
  return guarded(DocParseErrorKind::Io, [&] { return read_text_file(path); });
}

}  // namespace kw::docparse
