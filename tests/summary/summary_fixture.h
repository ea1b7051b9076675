// A signed-in store with the summary and metadata commands registered, and
// file resources whose stored bytes the test chooses.
#pragma once

#include <string>

#include "commands/metadata.h"
#include "commands/metadata_etl.h"
#include "commands/summary/summarize.h"
#include "store/files.h"
#include "store/store_fixture.h"

namespace kw::test {

struct SummaryStore : Store {
  explicit SummaryStore(bool signed_in = true) : Store(signed_in) {
    summary::register_summarize_commands(dispatcher);
    metadata::register_metadata_commands(dispatcher);
    etl::register_etl_commands(dispatcher);
  }

  fs::path blob(const std::string& ws, const std::string& id, const std::string& name) {
    return ws_dir(ws) / ".torva/blobs" / id / name;
  }

  // A file resource whose stored file (under its sanitised name) holds `content`.
  std::string file(const std::string& ws, const std::string& name, const std::string& content) {
    std::string id = create_id(ws, name, "file");
    write_text(blob(ws, id, store::sanitize_file_name(name)), content);
    return id;
  }

  std::string args(const std::string& ws, const std::string& id, const std::string& more = "") {
    return R"({"workspaceId":")" + ws + R"(","resourceId":")" + id + "\"" + more + "}";
  }
};

}  // namespace kw::test
