/*
 * Chooses which kind of Document to open from the content type of the package's main part, and
 * provides the helpers that split element paths and load XML parts. load_part fetches a part's
 * bytes from the package and passes them to parse_part, which can also be called with bytes
 * already at hand.
 */
#include "document.h"

#include <charconv>

#include <fmt/format.h>

#include "common/text.h"
#include "json/writer.h"
#include "xml.h"

namespace kw::docwright {

Result<std::string, std::string> Document::add(std::string_view, std::string_view, const json::Object&) {
  return err(fmt::format("add is not supported in a {}", kind()));
}

Result<std::unique_ptr<Document>, std::string> open_document(Package& package) {
  std::string type = package.content_type(package.main_part());
  // A substring is enough: the document and template types of one format share it and differ in
  // what follows.
  if (type.find("wordprocessingml") != std::string::npos) return open_word(package);
  if (type.find("spreadsheetml") != std::string::npos) return open_workbook(package);
  if (type.find("presentationml") != std::string::npos) return open_presentation(package);
  return err(fmt::format("the main part {} is not a document, workbook or presentation ({})", package.main_part(),
                         type.empty() ? "no content type" : type));
}

Result<std::vector<PathStep>, std::string> split_path(std::string_view path) {
  auto bad = [&] { return err(fmt::format("not a valid path: {}", text::quote_excerpt(path))); };
  if (!path.starts_with('/')) return bad();
  // The path "/" has no segments and gives an empty list, not an error.
  std::vector<PathStep> steps;
  std::string_view rest = path.substr(1);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // A slash with nothing after it is refused, so "/body/" is not taken for "/body".
    if (slash != std::string_view::npos && rest.empty()) return bad();
    if (seg.empty()) return bad();
    PathStep step;
    size_t open = seg.find('[');
    // For "p[12]" the digits are "12" and the name is "p". Without a closing bracket, as in "p[3",
    // the whole segment becomes the name.
    if (open != std::string_view::npos && seg.ends_with(']')) {
      std::string_view digits = seg.substr(open + 1, seg.size() - open - 2);
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), step.index);
      // Refuses "p[]", "p[1x]", a number too large for size_t, and "p[0]", since 0 in PathStep
      // means that no index was given.
      if (ec != std::errc() || ptr != digits.data() + digits.size() || step.index == 0) return bad();
      step.name = std::string(seg.substr(0, open));
    } else {
      step.name = std::string(seg);
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

Result<std::unique_ptr<XmlPart>, std::string> parse_part(const std::string& name, std::string_view bytes) {
  auto part = std::make_unique<XmlPart>();
  part->name = name;
  if (auto parsed = xml::parse(part->doc, bytes, name); !parsed) return err(std::move(parsed.error()));
  return part;
}

Result<std::unique_ptr<XmlPart>, std::string> load_part(const Package& package, const std::string& name) {
  auto text = package.read(name);
  if (!text) return err(std::move(text.error()));
  return parse_part(name, *text);
}

}  // namespace kw::docwright
