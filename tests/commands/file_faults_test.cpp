// Every command that reads a file, given a folder, a named pipe, a file whose
// read fails and a vanished file where it expects a file: each answers (an
// error where the command cannot do its work), and the commands after it
// still work. A throw while the database lock was held used to poison the
// lock for the rest of the run; a pipe used to stall the command for good.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/resources.h"
#include "common/unicode_text.h"
#include "json/reader.h"
#include "profiles/profile_harness.h"

namespace kw::testing {
namespace {

namespace fs = std::filesystem;

enum class Fault { Folder, Pipe, ReadError, Vanished };

const char* fault_name(Fault f) {
  switch (f) {
    case Fault::Folder: return "folder";
    case Fault::Pipe: return "pipe";
    case Fault::ReadError: return "read error";
    case Fault::Vanished: return "vanished";
  }
  return "";
}

// Puts the fault where a regular file is expected. The tests run as root, so
// a file without read permission would still be read; a link to
// /proc/self/mem opens as a regular file and fails on the first read (EIO).
void inject(Fault f, const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  switch (f) {
    case Fault::Folder: fs::create_directories(p / "inner"); break;
    case Fault::Pipe: ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); break;
    case Fault::ReadError: fs::create_symlink("/proc/self/mem", p); break;
    case Fault::Vanished: break;
  }
}

std::string jstr(const std::string& s) { return "\"" + s + "\""; }

// A signed-in profile with one workspace holding one imported text file.
struct Profile {
  ProfileHarness h;
  std::string workspace;
  std::string resource;
  fs::path blob;
  fs::path outside = h.tmp / "outside" / "state.json";

  Profile() {
    EXPECT_EQ(h.call("switch_data_profile", R"({"req":{"profileKey":"user-faults"}})").substr(0, 3), "ok ");
    auto ws = json::parse(h.call("create_workspace", R"({"params":{"name":"faults"}})").substr(3));
    workspace = ws->get("id")->as_string();
    fs::path source = h.tmp.write("pick/note.txt", "hello");
    auto nodes = json::parse(h.call("import_files_from_paths", "{\"workspaceId\":" + jstr(workspace) +
                                                                   ",\"paths\":[" + jstr(source.string()) + "]}")
                                 .substr(3));
    resource = nodes->as_array().at(0).get("id")->as_string();
    blob = h.root() / "profiles" / "user-faults" / "workspaces" / workspace / ".torva" / "blobs" / resource /
           "note.txt";
    EXPECT_TRUE(fs::is_regular_file(blob));
    h.tmp.write("outside/state.json", "[]");
    fs::create_directories(h.tmp / "export");
  }

  std::string ids() const { return "\"workspaceId\":" + jstr(workspace) + ",\"resourceId\":" + jstr(resource); }
};

struct Row {
  const char* command;
  // Where the fault goes: the stored file of the resource, or a path outside.
  bool at_blob;
  std::function<std::string(const Profile&)> args;
  // What the answer starts with, per fault: folder, pipe, read error, vanished.
  std::string expected[4];
};

TEST(FileFaults, EveryReadingCommandAnswersAndTheNextCommandWorks) {
  auto outside = [](const Profile& p) { return jstr(p.outside.string()); };
  auto with_ext = [](const Profile& p, const char* ext) {
    return jstr((p.outside.parent_path() / (std::string("doc.") + ext)).string());
  };
  const Row rows[] = {
      {"migrate_legacy_state", false, [&](const Profile& p) { return "{\"sourcePath\":" + outside(p) + "}"; },
       {"err io: Is a directory", "err io: not a regular file", "err io: Input/output error",
        "err legacy state.json not found at "}},
      {"read_resource_text", true, [](const Profile& p) { return "{" + p.ids() + "}"; },
       {"err read ", "err read ", "err read ", "err read_resource_text: blob file not found at "}},
      {"write_resource_text", true, [](const Profile& p) { return "{" + p.ids() + ",\"content\":\"new\"}"; },
       {"err write ", "ok ", "ok ", "ok "}},
      {"reread_resource_metadata", true, [](const Profile& p) { return "{" + p.ids() + "}"; },
       {"ok ", "ok ", "ok ", "err blob file missing on disk: "}},
      {"doc_parse_resource", true, [](const Profile& p) { return "{" + p.ids() + "}"; },
       {"err doc_parse_resource: parse failed: ", "err doc_parse_resource: parse failed: ",
        "err doc_parse_resource: parse failed: ", "err doc_parse_resource: blob file not found at "}},
      {"get_resource_preview", true, [](const Profile& p) { return "{" + p.ids() + "}"; },
       {"ok ", "ok ", "ok ", "ok "}},
      {"export_resources", true,
       [](const Profile& p) {
         return "{\"workspaceId\":" + jstr(p.workspace) + ",\"resourceIds\":[" + jstr(p.resource) +
                "],\"targetDir\":" + jstr((p.h.tmp / "export").string()) +
                ",\"conflictPolicy\":\"rename\",\"emitProgress\":false}";
       },
       {"ok ", "ok ", "ok ", "ok "}},
      {"deep_copy_resource", true,
       [](const Profile& p) {
         return "{\"params\":{\"resourceId\":" + jstr(p.resource) + ",\"targetWorkspaceId\":" + jstr(p.workspace) +
                ",\"targetName\":\"copy.txt\"}}";
       },
       // A stored file that cannot be copied whole (a folder, a pipe, a read
       // that fails) fails the copy and leaves nothing behind.
       {"err io: Is a directory", "err io: ", "err io: Input/output error", "ok "}},
      {"doc_parse_path", false, [&](const Profile& p) { return "{\"path\":" + with_ext(p, "txt") + "}"; },
       {"err ", "err ", "err ", "err "}},
      {"doc_parse_path", false, [&](const Profile& p) { return "{\"path\":" + with_ext(p, "docx") + "}"; },
       {"err ", "err ", "err ", "err "}},
      {"doc_parse_path", false, [&](const Profile& p) { return "{\"path\":" + with_ext(p, "xlsx") + "}"; },
       {"err ", "err ", "err ", "err "}},
      {"doc_parse_path", false, [&](const Profile& p) { return "{\"path\":" + with_ext(p, "xls") + "}"; },
       {"err ", "err ", "err ", "err "}},
      {"doc_parse_path", false, [&](const Profile& p) { return "{\"path\":" + with_ext(p, "pdf") + "}"; },
       {"err ", "err ", "err ", "err "}},
      {"import_files_from_paths", false,
       [&](const Profile& p) { return "{\"workspaceId\":" + jstr(p.workspace) + ",\"paths\":[" + outside(p) + "]}"; },
       {"err all paths failed to read (none imported)", "err all paths failed to read (none imported)",
        "err all paths failed to read (none imported)", "err all paths failed to read (none imported)"}},
      {"import_files_from_paths", false,
       [&](const Profile& p) {
         return "{\"workspaceId\":" + jstr(p.workspace) + ",\"paths\":[" + outside(p) +
                "],\"relativePaths\":[\"x.json\"]}";
       },
       {"err all paths failed to read (none imported)", "err all paths failed to read (none imported)",
        "err all paths failed to read (none imported)", "err all paths failed to read (none imported)"}},
      {"expand_paths_recursive", false, [&](const Profile& p) { return "{\"paths\":[" + outside(p) + "]}"; },
       {"ok []", "ok []", "ok [{", "ok []"}},
  };
  for (const Row& row : rows) {
    for (Fault fault : {Fault::Folder, Fault::Pipe, Fault::ReadError, Fault::Vanished}) {
      Profile p;
      std::string args = row.args(p);
      fs::path target = p.blob;
      if (!row.at_blob) {
        auto v = json::parse(args);
        const json::Value* path = v->get("sourcePath") ? v->get("sourcePath") : v->get("path");
        if (!path) path = &v->get("paths")->as_array().at(0);
        target = path->as_string();
      }
      inject(fault, target);
      std::string answer = p.h.call(row.command, args);
      const std::string& expected = row.expected[static_cast<int>(fault)];
      EXPECT_EQ(answer.substr(0, expected.size()), expected)
          << row.command << " " << args << " with " << fault_name(fault) << ": " << answer;
      EXPECT_EQ(p.h.call("db_health").substr(0, 3), "ok ") << row.command << " with " << fault_name(fault);
      EXPECT_EQ(p.h.call("create_resource", "{\"params\":{\"workspaceId\":" + jstr(p.workspace) +
                                                ",\"name\":\"after.md\",\"type\":\"file\"}}")
                    .substr(0, 3),
                "ok ")
          << row.command << " with " << fault_name(fault);
      EXPECT_EQ(p.h.call("unload_data_profile"), "ok null") << row.command << " with " << fault_name(fault);
    }
  }
}

// Names from an old archive that are not UTF-8: the walk gives "unnamed" for
// such a file and the file name in place of an inner path that is not UTF-8,
// so nothing the commands answer afterwards carries invalid UTF-8.
TEST(NonUtf8Names, WalkImportListSearchAndExportAnswerValidUtf8) {
  Profile p;
  fs::path root = p.h.tmp / "archive";
  p.h.tmp.write("archive/bad\xff" "dir/sub\xfe/f\xfe.txt", "x");
  p.h.tmp.write("archive/bad\xff" "dir/ok.txt", "y");
  auto expanded = p.h.call("expand_paths_recursive", "{\"paths\":[" + jstr(root.string()) + "]}");
  EXPECT_NE(expanded.find("\"relativePath\":\"archive/unnamed\""), std::string::npos) << expanded;
  EXPECT_NE(expanded.find("\"relativePath\":\"archive/ok.txt\""), std::string::npos) << expanded;
  std::string answers[] = {
      expanded,
      p.h.call("import_files_from_paths",
               "{\"workspaceId\":" + jstr(p.workspace) + ",\"paths\":[" + jstr(root.string()) + "]}"),
      p.h.call("list_workspaces"),
      p.h.call("search_resource_nodes", "{\"workspaceId\":" + jstr(p.workspace) + ",\"query\":\"unnamed\"}"),
  };
  for (const auto& a : answers) {
    EXPECT_EQ(a.substr(0, 3), "ok ") << a;
    EXPECT_TRUE(is_valid_utf8(a)) << a;
  }
  EXPECT_NE(answers[2].find("\"relPath\":\"archive/unnamed\""), std::string::npos) << answers[2];
  auto folder = json::parse(answers[1].substr(3));
  std::string export_answer = p.h.call(
      "export_resources", "{\"workspaceId\":" + jstr(p.workspace) + ",\"resourceIds\":[" +
                              jstr(folder->as_array().at(0).get("id")->as_string()) + "],\"targetDir\":" +
                              jstr((p.h.tmp / "export").string()) + ",\"conflictPolicy\":\"rename\",\"emitProgress\":false}");
  EXPECT_NE(export_answer.find("\"copied\":2"), std::string::npos) << export_answer;
  EXPECT_TRUE(fs::is_regular_file(p.h.tmp / "export" / "archive" / "unnamed"));
}

TEST(ExpandPaths, LabelsFollowTheLastComponent) {
  Profile p;
  p.h.tmp.write("F/a.txt", "a");
  struct Case {
    std::string path;
    std::string label;
  } cases[] = {
      {(p.h.tmp / "F").string(), "F/a.txt"},
      {(p.h.tmp / "F").string() + "/", "F/a.txt"},
      {(p.h.tmp / "F").string() + "/.", "F/a.txt"},
      {(p.h.tmp / "F").string() + "/./", "F/a.txt"},
      {(p.h.tmp / "F").string() + "/./.", "F/a.txt"},
      {(p.h.tmp / "F" / "..").string() + "/F", "F/a.txt"},
  };
  for (const auto& c : cases) {
    auto answer = p.h.call("expand_paths_recursive", "{\"paths\":[" + jstr(c.path) + "]}");
    EXPECT_NE(answer.find("\"relativePath\":\"" + c.label + "\""), std::string::npos) << c.path << ": " << answer;
  }
  auto dotdot = p.h.call("expand_paths_recursive", "{\"paths\":[" + jstr((p.h.tmp / "F" / "..").string()) + "]}");
  EXPECT_NE(dotdot.find("\"relativePath\":\"folder/F/a.txt\""), std::string::npos) << dotdot;
}

// A whole disk used to be expanded into millions of entries over minutes:
// the expansion stops at its bounds with an error and answers nothing.
TEST(ExpandPaths, StopsAtItsBoundsOfEntriesAndDepth) {
  Profile p;
  for (const char* f : {"T/a.txt", "T/b.txt", "T/sub/c.txt"}) p.h.tmp.write(f, "x");
  std::string tree = (p.h.tmp / "T").string();
  std::string deep = (p.h.tmp / "D").string();
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    commands::ExpandBounds bounds;
    std::string expected;  // the refusal, or "" for an answer
  } cases[] = {
      {"entries at the bound", {tree}, {4, 256}, ""},
      {"one entry over", {tree}, {3, 256}, "the paths hold more than 3 entries; choose fewer or smaller folders"},
      {"files named alone count", {tree, tree + "/a.txt"}, {4, 256},
       "the paths hold more than 4 entries; choose fewer or smaller folders"},
      {"depth at the bound", {tree}, {10, 2}, ""},
      {"one level too deep", {tree}, {10, 1}, tree + " holds folders more than 1 levels deep"},
  };
  for (const auto& c : cases) {
    auto r = commands::expand_paths_recursive(c.paths, c.bounds);
    if (c.expected.empty()) EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
    else EXPECT_EQ(r.ok() ? std::string("answered") : r.error(), c.expected) << c.name;
  }
  // Through the command, with its own bounds: 256 levels are expanded, 257
  // refused.
  std::string chain = "D";
  for (int level = 1; level < 256; ++level) chain += "/d";
  p.h.tmp.write(chain + "/f.txt", "x");
  auto at_bound = p.h.call("expand_paths_recursive", "{\"paths\":[" + jstr(deep) + "]}");
  EXPECT_NE(at_bound.find("f.txt"), std::string::npos) << at_bound.substr(0, 200);
  p.h.tmp.write(chain + "/d/g.txt", "x");
  EXPECT_EQ(p.h.call("expand_paths_recursive", "{\"paths\":[" + jstr(deep) + "]}"),
            "err " + deep + " holds folders more than 256 levels deep");
}

// A folder as large as a disk is refused once the walk has taken its time,
// however far the entries' bound still is: the walk looks at the clock at
// every entry and stops at the first look past the time. Here the clock
// moves a millisecond at each look.
TEST(ExpandPaths, StopsOnceItsTimeIsSpent) {
  Profile p;
  for (int i = 0; i < 300; ++i) p.h.tmp.write("T/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt", "x");
  std::string tree = (p.h.tmp / "T").string();
  struct Case {
    const char* name;
    std::chrono::milliseconds time;
    std::chrono::milliseconds step;
    size_t looks;  // at most
    std::string expected;
  } cases[] = {
      {"the clock moves", std::chrono::milliseconds(40), std::chrono::milliseconds(1), 42,
       "the paths take more than 40 ms to list; choose fewer or smaller folders"},
      {"the clock stands", std::chrono::milliseconds(40), std::chrono::milliseconds(0), 400, ""},
  };
  for (const auto& c : cases) {
    size_t looks = 0;
    commands::ExpandBounds bounds;
    bounds.time = c.time;
    bounds.now = [&] { return commands::ExpandBounds::Clock::time_point(c.step * looks++); };
    auto r = commands::expand_paths_recursive({tree}, bounds);
    EXPECT_LE(looks, c.looks) << c.name;
    if (c.expected.empty()) EXPECT_EQ(r.ok() ? r->size() : 0, 300u) << c.name << ": " << (r.ok() ? "" : r.error());
    else EXPECT_EQ(r.ok() ? std::string("answered") : r.error(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kw::testing
