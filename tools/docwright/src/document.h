// One office document opened for a command: the word-processing document,
// workbook or presentation in a package, addressed by element paths.
//
// Every change is made in memory; flush() hands the changed parts back to
// the package, which writes them. A command that fails leaves the document
// as it was before that command: the set and add operations check
// everything they need before they change anything.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "common/result.h"
#include "json/value.h"
#include "package.h"
#include "text_match.h"
#include "values.h"

namespace kw::docwright {

struct Hit {
  std::string path;
  std::string text;
};

class Document {
 public:
  virtual ~Document() = default;

  // "paragraph" or "cell": the elements query lists.
  virtual std::string_view selector() const = 0;
  // "document", "workbook", "presentation".
  virtual std::string_view kind() const = 0;

  // Reads the main part and what addressing needs; a document that cannot
  // be read fails the whole run. The other operations load on demand.
  virtual Status load() = 0;
  // Loads up front what a batch of changes will need, while its commands
  // are still being read.
  virtual Status preload() { return load(); }
  virtual Result<std::vector<Hit>, std::string> query(const Matcher& matcher) = 0;
  // The output text of the command on success.
  virtual Result<std::string, std::string> set(std::string_view path, const SetProps& props) = 0;
  virtual Result<std::string, std::string> add(std::string_view parent, std::string_view type,
                                               const json::Object& props);
  // Whether any command changed the document.
  virtual bool changed() const = 0;
  virtual Status flush() = 0;
};

// Picks the document kind by the main part's content type.
Result<std::unique_ptr<Document>, std::string> open_document(Package& package);

std::unique_ptr<Document> open_word(Package& package);
std::unique_ptr<Document> open_workbook(Package& package);
std::unique_ptr<Document> open_presentation(Package& package);

// "/body/p[12]" -> parts "body", "p" with index 12. Indices count from 1.
struct PathStep {
  std::string name;
  std::size_t index = 0;  // 0: no index given
};
Result<std::vector<PathStep>, std::string> split_path(std::string_view path);

// A loaded XML part and whether it must be written back.
struct XmlPart {
  std::string name;
  pugi::xml_document doc;
  bool dirty = false;
};
Result<std::unique_ptr<XmlPart>, std::string> load_part(const Package& package, const std::string& name);
Result<std::unique_ptr<XmlPart>, std::string> parse_part(const std::string& name, std::string_view bytes);

}  // namespace kw::docwright
