// Markdown: plain CommonMark, read as a stream of enter/exit events.
// Headings cut the text into sections; every text fragment is followed by a
// space so that adjacent inline elements never run together.
#include <cmark-gfm.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "docparse/parse.h"
#include "docparse/text.h"
#include "file_io.h"
#include "guard.h"
#include "utf8.h"

namespace kw::docparse {
namespace {

constexpr std::size_t kTitleChars = 80;

// Inline markup. The parser makes a node (~180 bytes) of each of these
// characters in a paragraph, and keeps a bracket or delimiter record for
// some until the paragraph ends: 1 MB of them held ~200 MB, and each link
// closed after N open image brackets walked all N (1 MB of "![[]()" took
// minutes). Past its bound such a character goes to the parser as a stand-in
// that is plain text to it (a noncharacter, U+FDD0 onwards) and comes back
// as itself in the document's text, in code as well as in prose. Line ends
// count too (each is a node or a block, 1 MB of "a\n" held ~190 MB): past
// the allowance they go as spaces, so the rest of the document is one line.
constexpr std::string_view kInlineMarkup = "[]!&<\\`*_";
// Open brackets in one paragraph (counted up to a blank line): past them a
// '[' opens nothing.
constexpr std::size_t kMaxOpenBrackets = 64;
// Markup characters and line ends the parser reads as such in one
// document: 64 Ki plus one per 8 bytes (real text has one in 20 to 50;
// links and emphasis on every word, or lines of a word each, one in 6 to
// 10). The rest of the document's markup is text.
constexpr std::size_t kMarkupAllowance = 64 * 1024;
constexpr std::size_t kBytesPerMarkup = 8;
// A run of more backticks than this is text, whole: no fence or code span
// is that long, and the run would spend the allowance by itself (a line of
// 100,000 backticks opened a fence whose info string, never shown, took in
// the rest of the document once its line ends had gone as spaces).
constexpr std::size_t kMaxBacktickRun = 1024;
// The stand-ins' first two bytes; the third is 0x90 + the character's place
// in kInlineMarkup.
constexpr std::string_view kStandInLead = "\xEF\xB7";
constexpr unsigned char kStandInFirst = 0x90;

// Which characters of a text go to the parser as stand-ins.
class InlineMarkupBound {
 public:
  explicit InlineMarkupBound(std::size_t text_size) : allowance_(kMarkupAllowance + text_size / kBytesPerMarkup) {}

  // Whether text[at] goes as a stand-in; called for each byte in order.
  bool stands_in(std::string_view text, std::size_t at) {
    char c = text[at];
    if (escaped_) {
      escaped_ = false;
      return false;
    }
    if (c == '\n' || c == '\r') {
      if (markup_ == allowance_ && !keeps_line_end(text, at)) return true;
      if (c == '\r') return false;
      if (markup_ < allowance_) ++markup_;
      if (blank_line_) open_brackets_ = 0;
      blank_line_ = true;
      line_start_ = at + 1;
      return false;
    }
    if (c != ' ' && c != '\t') blank_line_ = false;
    if (c == '`' && in_backtick_run(text, at)) return true;
    if (kInlineMarkup.find(c) == std::string_view::npos) return false;
    if (markup_ == allowance_) return true;
    ++markup_;
    if (c == '\\') escaped_ = at + 1 < text.size() && std::ispunct(static_cast<unsigned char>(text[at + 1]));
    if (c == '[') {
      if (open_brackets_ == kMaxOpenBrackets) return true;
      ++open_brackets_;
    }
    if (c == ']' && open_brackets_ > 0) --open_brackets_;
    return false;
  }

 private:
  // Whether the backtick at `at` belongs to a run longer than
  // kMaxBacktickRun; each run is measured once, at its first backtick.
  bool in_backtick_run(std::string_view text, std::size_t at) {
    if (run_left_ == 0) {
      std::size_t end = text.find_first_not_of('`', at);
      run_left_ = (end == std::string_view::npos ? text.size() : end) - at;
      long_run_ = run_left_ > kMaxBacktickRun;
    }
    --run_left_;
    return long_run_;
  }

  // Past the allowance line ends go as spaces, so the rest of the document
  // joins the line where it ran out. When that line opens a fence, the rest
  // would be its info string, which is never text: its end stays a line end
  // (once; after it the rest is the fence's content).
  bool keeps_line_end(std::string_view text, std::size_t at) {
    if (folded_) return false;
    folded_ = true;
    std::string_view line = text.substr(line_start_, at - line_start_);
    std::size_t i = line.find_first_not_of(" >");
    if (i == std::string_view::npos || (line[i] != '`' && line[i] != '~')) return false;
    return line.substr(i, 3) == std::string(3, line[i]);
  }

  std::size_t allowance_;
  std::size_t markup_ = 0;
  std::size_t line_start_ = 0;
  std::size_t run_left_ = 0;  // backticks left of the run being read
  bool long_run_ = false;
  bool folded_ = false;  // a line end went as a space
  std::size_t open_brackets_ = 0;
  bool blank_line_ = true;
  bool escaped_ = false;  // the character after a backslash is no markup
};

bool is_stand_in(std::string_view text, std::size_t at) {
  if (text.substr(at, 2) != kStandInLead || at + 2 >= text.size()) return false;
  auto third = static_cast<unsigned char>(text[at + 2]);
  return third >= kStandInFirst && static_cast<std::size_t>(third - kStandInFirst) < kInlineMarkup.size();
}

// The text with markup past its bounds as stand-ins, and any stand-in it
// held already as U+FFFD; nothing when every character is within bounds.
std::optional<std::string> bound_inline_markup(std::string_view text) {
  std::size_t first = 0;
  for (InlineMarkupBound bound(text.size()); first < text.size() && !bound.stands_in(text, first);) ++first;
  if (first == text.size()) return std::nullopt;
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  InlineMarkupBound bound(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    bool stands_in = bound.stands_in(text, at);
    if (is_stand_in(text, at)) {
      out += "\xEF\xBF\xBD";
      at += 2;
    } else if (stands_in && (text[at] == '\n' || text[at] == '\r')) {
      out += ' ';
    } else if (stands_in) {
      out += kStandInLead;
      out += static_cast<char>(kStandInFirst + kInlineMarkup.find(text[at]));
    } else {
      out += text[at];
    }
  }
  return out;
}

// Appends a literal with its stand-ins back as the characters they stand for.
void append_restored(std::string& out, std::string_view literal) {
  for (std::size_t at = 0; at < literal.size();) {
    std::size_t lead = literal.find(kStandInLead, at);
    if (lead == std::string_view::npos) lead = literal.size();
    out.append(literal.substr(at, lead - at));
    if (lead == literal.size()) break;
    if (is_stand_in(literal, lead)) {
      out += kInlineMarkup[static_cast<unsigned char>(literal[lead + 2]) - kStandInFirst];
      at = lead + 3;
    } else {
      out.append(literal.substr(lead, 2));
      at = lead + 2;
    }
  }
}

struct NodeDeleter {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};
struct IterDeleter {
  void operator()(cmark_iter* iter) const { cmark_iter_free(iter); }
};

struct Heading {
  std::string title;
  std::uint8_t level;
};

class SectionBuilder {
 public:
  // Texts may hold stand-ins for markup characters (bound_inline_markup).
  explicit SectionBuilder(bool restore) : restore_(restore) {}

  void heading_start(int level) {
    close_section();
    ++heading_count_;
    heading_buffer_.clear();
    in_heading_ = true;
    pending_level_ = static_cast<std::uint8_t>(level);
  }

  void heading_end() {
    current_ = Heading{std::string(trim_unicode(heading_buffer_)), pending_level_};
    heading_buffer_.clear();
    in_heading_ = false;
  }

  void code_block(const char* literal) {
    ++code_block_count_;
    text(literal);
  }

  void text(const char* literal) {
    if (in_heading_) {
      append(heading_buffer_, literal);
    } else {
      append(body_, literal);
      body_ += ' ';
    }
  }

  void line_break() {
    if (!in_heading_) body_ += ' ';
  }

  void close_section() {
    if (current_) {
      sections_.push_back({current_->level, std::move(current_->title), normalize_whitespace(body_)});
      current_.reset();
    } else if (!body_.empty()) {
      sections_.push_back({0, std::nullopt, normalize_whitespace(body_)});
    }
    body_.clear();
  }

  ParsedDocument finish() && {
    close_section();
    ParsedDocument doc;
    doc.mime = "text/markdown";
    doc.kind = DocKind::Markdown;
    doc.plain_text = normalize_whitespace(join_section_texts(sections_));
    doc.title = title_from(sections_, doc.plain_text);
    doc.metadata["heading_count"] = std::to_string(heading_count_);
    doc.metadata["code_block_count"] = std::to_string(code_block_count_);
    doc.sections = std::move(sections_);
    return doc;
  }

 private:
  static std::optional<std::string> title_from(const std::vector<DocSection>& sections, const std::string& plain) {
    for (const auto& section : sections) {
      if (section.level == 1) return section.title;
    }
    if (!plain.empty()) return std::string(first_chars(plain, kTitleChars));
    return std::nullopt;
  }

  void append(std::string& out, std::string_view literal) const {
    if (restore_) {
      append_restored(out, literal);
    } else {
      out += literal;
    }
  }

  bool restore_;
  std::string body_;
  std::string heading_buffer_;
  bool in_heading_ = false;
  std::uint8_t pending_level_ = 0;
  std::optional<Heading> current_;
  std::vector<DocSection> sections_;
  std::size_t heading_count_ = 0;
  std::size_t code_block_count_ = 0;
};

void feed_event(SectionBuilder& builder, cmark_node* node, cmark_event_type event) {
  bool enter = event == CMARK_EVENT_ENTER;
  switch (cmark_node_get_type(node)) {
    case CMARK_NODE_HEADING:
      if (enter) {
        builder.heading_start(cmark_node_get_heading_level(node));
      } else {
        builder.heading_end();
      }
      break;
    case CMARK_NODE_CODE_BLOCK: builder.code_block(cmark_node_get_literal(node)); break;
    case CMARK_NODE_TEXT:
    case CMARK_NODE_CODE: builder.text(cmark_node_get_literal(node)); break;
    case CMARK_NODE_SOFTBREAK:
    case CMARK_NODE_LINEBREAK: builder.line_break(); break;
    default: break;
  }
}

// The parser opens one container (a quote, a list and its item) for each
// marker at the start of a line, a node or two each, and its allocations
// for a line of half a million markers took seconds and ~240 MB. Past
// kMaxLineContainers markers on one line the next one is escaped, so that
// the rest of the line reads as text.
constexpr std::size_t kMaxLineContainers = 64;

// The length of a container marker at `at` (with the blank after it), or 0.
std::size_t container_marker(std::string_view line, std::size_t at) {
  std::size_t i = at;
  for (std::size_t spaces = 0; i < line.size() && line[i] == ' ' && spaces < 3; ++spaces) ++i;
  if (i >= line.size()) return 0;
  auto blank_after = [&](std::size_t end) {
    return end == line.size() || line[end] == ' ' || line[end] == '\t' || line[end] == '\r';
  };
  if (line[i] == '>') return i + 1 - at;
  if ((line[i] == '-' || line[i] == '+' || line[i] == '*') && blank_after(i + 1)) return i + 1 - at;
  std::size_t digits = 0;
  while (i + digits < line.size() && digits < 10 && line[i + digits] >= '0' && line[i + digits] <= '9') ++digits;
  if (digits > 0 && digits < 10 && i + digits < line.size() && (line[i + digits] == '.' || line[i + digits] == ')') &&
      blank_after(i + digits + 1))
    return i + digits + 1 - at;
  return 0;
}

// Where on the line the punctuation of the marker past kMaxLineContainers
// stands, if there is one.
std::optional<std::size_t> marker_past_bound(std::string_view line) {
  std::size_t at = 0;
  for (std::size_t markers = 0;; ++markers) {
    std::size_t length = container_marker(line, at);
    if (length == 0) return std::nullopt;
    if (markers == kMaxLineContainers) {
      // The marker's punctuation (after an ordered item's number).
      while (line[at] == ' ' || (line[at] >= '0' && line[at] <= '9')) ++at;
      return at;
    }
    at += length;
    if (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  }
}

// The text with the marker past the bound on each line escaped (a
// backslash before its punctuation); nothing when no line has one.
std::optional<std::string> bound_line_containers(std::string_view text) {
  std::optional<std::string> out;
  std::size_t copied = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (auto past = marker_past_bound(text.substr(start, end - start))) {
      if (!out) out.emplace();
      out->append(text.substr(copied, start + *past - copied));
      out->push_back('\\');
      copied = start + *past;
    }
    start = end + 1;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

}  // namespace

ParsedDocument parse_markdown_text(std::string_view original) {
  std::optional<std::string> contained = bound_line_containers(original);
  std::string_view text = contained ? std::string_view(*contained) : original;
  std::optional<std::string> inline_bounded = bound_inline_markup(text);
  if (inline_bounded) text = *inline_bounded;
  std::unique_ptr<cmark_node, NodeDeleter> root(cmark_parse_document(text.data(), text.size(), CMARK_OPT_DEFAULT));
  SectionBuilder builder(inline_bounded.has_value());
  if (!root) return std::move(builder).finish();
  // The parser splits a word at escapes and entities ("a\*b"); merged
  // siblings keep such a word whole.
  cmark_consolidate_text_nodes(root.get());
  std::unique_ptr<cmark_iter, IterDeleter> iter(cmark_iter_new(root.get()));
  for (cmark_event_type event; (event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
    feed_event(builder, cmark_iter_get_node(iter.get()), event);
  }
  return std::move(builder).finish();
}

ParseResult parse_markdown_file(const std::filesystem::path& path) {
  return guarded(DocParseErrorKind::Markdown, [&]() -> ParseResult {
    auto bytes = read_file_bytes(path);
    if (!bytes) return kw::err(std::move(bytes).error());
    if (!is_valid_utf8(*bytes)) return kw::err(DocParseError::io("stream did not contain valid UTF-8"));
    return parse_markdown_text(*bytes);
  });
}

}  // namespace kw::docparse
