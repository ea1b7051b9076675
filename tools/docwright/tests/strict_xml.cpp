/*
 * Opens a ZIP package read-only, reads each .xml and .rels entry whole into memory and gives it to
 * a fresh expat parser, whose rejection becomes text with line and column. Entries that cannot be
 * read go into the same list, so an empty list means that every such part was read and parsed.
 */
#include "strict_xml.h"

#include <expat.h>
#include <zip.h>

#include <memory>

namespace kw::docwright::testing {

std::string strict_xml_error(const std::string& bytes) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  std::string error;
  // XML_TRUE marks the text as complete, so one that is empty or stops inside an element is an
  // error too.
  if (XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE) == XML_STATUS_ERROR) {
    error = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
            std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
            std::to_string(XML_GetCurrentColumnNumber(parser));
  }
  XML_ParserFree(parser);
  return error;
}

std::vector<std::string> strict_xml_problems(const std::filesystem::path& package) {
  int code = 0;
  std::unique_ptr<zip_t, void (*)(zip_t*)> zip(zip_open(package.c_str(), ZIP_RDONLY, &code), zip_discard);
  if (!zip) return {"not a ZIP archive"};
  std::vector<std::string> problems;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip.get(), 0); ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    std::string name = zip_get_name(zip.get(), index, 0);
    if (!name.ends_with(".xml") && !name.ends_with(".rels")) continue;
    zip_stat_t st;
    zip_stat_index(zip.get(), index, 0, &st);
    std::string bytes(static_cast<size_t>(st.size), '\0');
    zip_file_t* f = zip_fopen_index(zip.get(), index, 0);
    zip_int64_t got = f ? zip_fread(f, bytes.data(), bytes.size()) : -1;
    if (f) zip_fclose(f);
    // A failed open leaves -1 here, which matches no size.
    if (got != static_cast<zip_int64_t>(bytes.size())) {
      problems.push_back(name + ": cannot be read");
    } else if (std::string e = strict_xml_error(bytes); !e.empty()) {
      problems.push_back(name + ": " + e);
    }
  }
  return problems;
}

}  // namespace kw::docwright::testing
