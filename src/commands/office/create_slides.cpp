// Markdown to PowerPoint: a slide model built from the Markdown, then an
// empty presentation that DocWright creates and fills with one batch.
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "commands/office/create.h"
#include "commands/office/create_markdown.h"
#include "common/time.h"
#include "common/unicode_text.h"
#include "platform/exclusive_temp.h"

namespace kw::office {

namespace {

// Gathers text in buffer_ while state_ tells what that text will become; flush turns it into a
// title or a body line. "# A" followed by the item "x" gives one slide with title "A" and body "•
// x".
class SlideBuilder {
 public:
  void on(const MdItem& e) {
    switch (e.event) {
      case MdEvent::Text: buffer_ += e.text; return;
      case MdEvent::Start:
        switch (e.block) {
          case MdBlock::Paragraph: return open(State::Paragraph);
          // Levels 1 and 2 begin a new slide; levels 3 to 6 become a body line of the slide at
          // hand.
          case MdBlock::Heading: return open(e.heading_level <= 2 ? State::Title : State::SubHeading);
          // Opening a nested item flushes the outer item's text first, so a tight "a" with a
          // nested "b" gives two lines, "• a" and "• b", in source order.
          case MdBlock::Item: return open(State::ListItem);
          default: return;
        }
      case MdEvent::End:
        if (e.block == MdBlock::Paragraph || e.block == MdBlock::Heading || e.block == MdBlock::Item) flush();
        return;
    }
  }

  // A slide is stored only when the next title arrives, so the last one has to be added here. The
  // result is moved out, which makes this a call for the end of the walk.
  std::vector<OfficeSlide> finish() {
    flush();
    if (current_) slides_.push_back(std::move(*current_));
    return std::move(slides_);
  }

 private:
  enum class State { None, Title, SubHeading, Paragraph, ListItem };

  void open(State s) {
    flush();
    state_ = s;
  }

  // Body text ahead of the first title lands on a slide without a title.
  OfficeSlide& current() {
    if (!current_) current_.emplace();
    return *current_;
  }

  // flush_slide_block
  void flush() {
    std::string t(trim_white_space(buffer_));
    buffer_.clear();
    switch (state_) {
      case State::Title:
        // An empty heading still ends the slide before it and starts a new one.
        if (current_) slides_.push_back(std::move(*current_));
        current_ = OfficeSlide{std::move(t), {}};
        break;
      case State::ListItem:
        if (!t.empty()) current().body.push_back("• " + t);
        break;
      case State::Paragraph:
      case State::SubHeading:
        if (!t.empty()) current().body.push_back(std::move(t));
        break;
      // Text gathered with no block open goes to no slide; the buffer is already cleared, so it
      // cannot run into the next block.
      case State::None: break;
    }
    state_ = State::None;
  }

  std::string buffer_;
  State state_ = State::None;
  std::optional<OfficeSlide> current_;
  std::vector<OfficeSlide> slides_;
};

// Takes the raw source lines, markup included, when the builder made no slide, as for a document
// that is a single code block. Empty input gives a slide with an empty body.
OfficeSlide fallback_slide(std::string_view markdown) {
  OfficeSlide slide;
  for (std::string_view line : source_lines(markdown)) {
    std::string_view t = trim_white_space(line);
    if (!t.empty()) slide.body.emplace_back(t);
  }
  return slide;
}

// Both boxes span 1 to 32 cm across; the title runs from 1 to 4 cm down and the body from 5 to 18
// cm, so they do not overlap. Numbers and flags are passed as strings.
json::Value shape(const std::string& text, bool title) {
  json::Object props;
  props.set("preset", "rect");
  props.set("text", text);
  props.set("x", "1cm");
  props.set("y", title ? "1cm" : "5cm");
  props.set("width", "31cm");
  props.set("height", title ? "3cm" : "13cm");
  props.set("size", title ? "36" : "18");
  if (title) props.set("bold", "true");
  props.set("color", title ? "1A1A2E" : "37474F");
  props.set("fill", "none");
  props.set("line", "none");
  return json::Value(std::move(props));
}

json::Value add_command(std::string parent, std::string type, json::Value props) {
  json::Object c;
  c.set("command", "add");
  c.set("parent", std::move(parent));
  c.set("type", std::move(type));
  c.set("props", std::move(props));
  return json::Value(std::move(c));
}

std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Runs DocWright twice on the same path, first to create the file and then to fill it, and reads
// the result back. The timeout applies to each run, not to their sum.
Result<std::string, std::string> build_pptx(std::string_view markdown, std::chrono::milliseconds timeout) {
  auto exe = locate_docwright_binary();
  if (!exe) return err(std::string("未找到 DocWright binary(请设 DOCWRIGHT_BIN 环境变量或装 install.ps1)"));
  DocWright dw{*exe, timeout};

  // DocWright creates the file itself, so it goes into a folder of our own
  // that nobody else can write to.
  auto folder = platform::PrivateTempDir::create("kw-pptx-");
  if (!folder) return err("spawn create: " + folder.error());
  auto path = folder->path() / fmt::format("kw-pptx-{}.pptx", std::max<int64_t>(0, unix_nanos(SystemTime::clock::now())));
  auto created = docwright_create(dw, path);
  if (!created) return err("spawn create: " + created.error().text);
  std::error_code ec;
  // An exit code of 0 is not enough: the file must also be there before the batch is sent to it.
  if (created->exit_code != 0 || !fs::exists(path, ec)) {
    fs::remove(path, ec);
    return err(fmt::format("DocWright create exit={} stderr={}", created->exit_code, first_line(created->stderr_text)));
  }

  auto batch = docwright_batch(dw, path, markdown_to_docwright_batch(markdown_to_slides(markdown)));
  if (!batch) {
    fs::remove(path, ec);
    return err(fmt::format("batch {}: {}", batch.error().kind, batch.error().detail));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return err(fmt::format("read tempfile {}: {}", path.string(), std::error_code(errno, std::generic_category()).message()));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return err(fmt::format("read tempfile {}: read failed", path.string()));
  return bytes;
}

}  // namespace

// The result has at least one slide, because the fallback steps in when the builder returns none.
std::vector<OfficeSlide> markdown_to_slides(std::string_view markdown) {
  SlideBuilder builder;
  walk_markdown(markdown, {.tables = true, .tasklists = true}, [&](const MdItem& e) { builder.on(e); });
  auto slides = builder.finish();
  if (slides.empty()) slides.push_back(fallback_slide(markdown));
  return slides;
}

// Slide paths count from 1, so slides[0] is "/slide[1]". Each slide is added before its shapes
// because their parent path names it, and the numbering holds only if the presentation starts
// without slides.
json::Value markdown_to_docwright_batch(const std::vector<OfficeSlide>& slides) {
  json::Array commands;
  for (size_t i = 0; i < slides.size(); ++i) {
    const auto& slide = slides[i];
    std::string parent = fmt::format("/slide[{}]", i + 1);
    json::Object background;
    background.set("layout", "blank");
    background.set("background", "FFFFFF");
    commands.push_back(add_command("/", "slide", json::Value(std::move(background))));
    if (!slide.title.empty()) commands.push_back(add_command(parent, "shape", shape(slide.title, true)));
    std::string body;
    // All body lines share one shape: "a" and "b" become "a\nb". An empty body adds no shape.
    for (size_t k = 0; k < slide.body.size(); ++k) body += (k ? "\n" : "") + slide.body[k];
    if (!body.empty()) commands.push_back(add_command(parent, "shape", shape(body, false)));
  }
  return json::Value(std::move(commands));
}

Result<std::string, std::string> markdown_to_pptx(std::string_view markdown, std::chrono::milliseconds timeout) {
  auto bytes = build_pptx(markdown, timeout);
  if (!bytes) return err("生成 .pptx 失败: " + bytes.error());
  return bytes;
}

}  // namespace kw::office
