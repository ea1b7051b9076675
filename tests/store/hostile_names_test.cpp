// Hostile names and folders given to import, rename and export: each is
// refused or reported, and nothing changes outside the store or the
// export's target.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <map>

#include <gtest/gtest.h>

#include "store/export_journal.h"
#include "store_fixture.h"

namespace kw::test {
namespace {

// Every entry below `root` with what it holds: a file's bytes, "<folder>",
// "<link> target" or "<other>" (a pipe); down to 300 levels, past the
// deepest any command walks.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it.depth() >= 300) it.disable_recursion_pending();
    std::string rel = it->path().lexically_relative(root).string();
    std::error_code type_ec;
    if (it->is_symlink(type_ec)) {
      out[rel] = "<link> " + fs::read_symlink(it->path(), type_ec).string();
    } else if (it->is_directory(type_ec)) {
      out[rel] = "<folder>";
    } else if (!it->is_regular_file(type_ec)) {
      out[rel] = "<other>";
    } else {
      out[rel] = read_file(it->path());
    }
  }
  return out;
}

// A chain of `levels` folders "d" below `root` with a file at its foot,
// made one level at a time through descriptors, since its path is longer
// than any path the system takes.
void make_deep_tree(const fs::path& root, int levels) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << i;
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0) << i;
    fd = next;
  }
  int file = ::openat(fd, "leaf.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "leaf", 4), 4);
  ::close(file);
  ::close(fd);
}

// Removes what make_deep_tree made, from its foot up.
void remove_deep_tree(const fs::path& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  int depth = 0;
  for (int next; (next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY)) >= 0; ++depth) {
    ::close(fd);
    fd = next;
  }
  ::unlinkat(fd, "leaf.txt", 0);
  for (; depth > 0; --depth) {
    int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = up;
    ::unlinkat(fd, "d", AT_REMOVEDIR);
  }
  ::close(fd);
}

struct Hostile : ::testing::Test {
  Store s;
  TempDir outside;  // the person's folders: what is imported, the export's target and elsewhere
  std::string ws = s.workspace();
  std::string file_id;

  void SetUp() override {
    write_text(outside.path() / "f.txt", "F\n");
    auto nodes = s.ok("import_files_from_paths", R"({"workspaceId":")" + ws + R"(","paths":[")" +
                                                     (outside.path() / "f.txt").string() + R"("]})");
    file_id = str(nodes.as_array()[0], "id");
  }

  std::string import_paths(const std::vector<fs::path>& paths) {
    std::string list;
    for (const auto& p : paths) list += (list.empty() ? "\"" : ",\"") + p.string() + "\"";
    return R"({"workspaceId":")" + ws + R"(","paths":[)" + list + "]}";
  }
  std::string rename_args(const std::string& name) {
    return R"({"params":{"workspaceId":")" + ws + R"(","resourceId":")" + file_id + R"(","name":")" + name + R"("}})";
  }
  std::string read_args(const std::string& id) {
    return R"({"workspaceId":")" + ws + R"(","resourceId":")" + id + "\"}";
  }
  // The rows and the stored files: what a refused command must not change.
  std::string store_state() {
    std::string rows;
    auto q = s.db().prepare("SELECT id || '|' || name || '|' || rel_path FROM resources ORDER BY id");
    while (q && *q->step()) rows += q->get_text(0) + "\n";
    std::string files;
    for (const auto& [rel, bytes] : snapshot(s.ws_dir(ws) / ".torva/blobs")) files += rel + "=" + bytes + "\n";
    return rows + files;
  }
};

// Each row: what is made in the person's folder, the command, and what its
// answer must say: an error of exactly that text, with the store as it was,
// or a success the row's check looks into. Nothing outside the store
// changes but the export's target.
struct Case {
  const char* what;
  bool needs_permissions;  // mode 000 means nothing to root
  std::function<void(Hostile&)> arrange;
  std::function<std::pair<std::string, std::string>(Hostile&)> command;
  std::string refusal;                                      // empty: succeeds
  std::function<void(Hostile&, const json::Value&)> check;  // of a success
  std::function<void()> tidy;                               // what remove_all cannot remove
};

TEST_F(Hostile, EachIsRefusedOrReportedAndNothingOutsideChanges) {
  const fs::path src = outside.path() / "src";
  const fs::path target = outside.path() / "target";
  const fs::path elsewhere = outside.path() / "elsewhere";
  auto left_out = [&](const fs::path& entry, const std::string& cause) {
    return "1 entry could not be read, so nothing was imported: '" + entry.string() + "' (" + cause + ")";
  };
  auto import_of = [](std::vector<fs::path> paths) {
    return [paths](Hostile& h) { return std::pair{std::string("import_files_from_paths"), h.import_paths(paths)}; };
  };
  const std::string long_name(300, 'n');
  std::string accented;
  for (int i = 0; i < 150; ++i) accented += "\xC3\xA9";
  const std::string segment(200, 'l');
  // The first folder of the chain whose path is past PATH_MAX (4096 bytes
  // with the final NUL).
  fs::path too_long = src;
  while (too_long.native().size() < 4096) too_long /= segment;
  const std::string name_refused = "validation: name is 304 bytes long; a file or folder name may be at most 255 bytes";
  // A folder "sub" in the workspace with one file, exported into a target
  // whose "sub" is a link to a folder elsewhere.
  auto linked_target = [&](Hostile& h) {
    if (h.s.count("SELECT COUNT(*) FROM resources WHERE name = 'sub'") == 0) {
      std::string sub = h.s.create_id(h.ws, "sub", "folder");
      auto inner = h.s.create_id(h.ws, "inner.txt", "file", sub);
      write_text(h.s.ws_dir(h.ws) / ".torva/blobs" / inner / "inner.txt", "ours");
      h.s.exec("UPDATE resources SET size_bytes = 4 WHERE id = ?1", {inner});
    }
    write_text(elsewhere / "inner.txt", "theirs");
    fs::create_directories(target);
    fs::create_symlink(elsewhere, target / "sub");
  };
  auto export_sub = [&](const std::string& policy) {
    return [&, policy](Hostile& h) {
      return std::pair{std::string("export_resources"),
                       R"({"workspaceId":")" + h.ws + R"(","resourceIds":[],"targetDir":")" + target.string() +
                           R"(","conflictPolicy":")" + policy + R"(","emitProgress":false})"};
    };
  };
  auto linked_sub_reported = [&](Hostile&, const json::Value& report) {
    const std::string reason = "sub is a symbolic link; export writes only inside the target folder";
    ASSERT_EQ(report.get("failed")->as_array().size(), 2u) << json::to_text(report);
    EXPECT_EQ(str(report.get("failed")->as_array()[0], "relPath"), "sub");
    EXPECT_EQ(str(report.get("failed")->as_array()[0], "reason"), "create_dir_all: " + reason);
    EXPECT_EQ(str(report.get("failed")->as_array()[1], "relPath"), "sub/inner.txt");
    EXPECT_EQ(str(report.get("failed")->as_array()[1], "reason"), "create parent dir: " + reason);
    EXPECT_EQ(read_file(target / "f.txt"), "F\n");
    EXPECT_TRUE(fs::is_symlink(target / "sub"));
  };
  Case cases[] = {
      {"a rename to 300 bytes", false, [](Hostile&) {},
       [&](Hostile& h) { return std::pair{std::string("update_resource"), h.rename_args(long_name + ".txt")}; },
       name_refused},
      {"a rename to 150 x é", false, [](Hostile&) {},
       [&](Hostile& h) { return std::pair{std::string("update_resource"), h.rename_args(accented + ".txt")}; },
       name_refused},
      {"a new resource of 300 bytes", false, [](Hostile&) {},
       [&](Hostile& h) {
         return std::pair{std::string("create_resource"), R"({"params":{"workspaceId":")" + h.ws + R"(","name":")" +
                                                              long_name + R"(","type":"file"}})"};
       },
       "validation: name is 300 bytes long; a file or folder name may be at most 255 bytes"},
      {"a mode-000 file in an imported folder", true,
       [&](Hostile&) {
         write_text(src / "ok.txt", "ok");
         write_text(src / "locked.txt", "secret");
         fs::permissions(src / "locked.txt", fs::perms::none);
       },
       import_of({src}), left_out(src / "locked.txt", "Permission denied")},
      {"a mode-000 folder in an imported folder", true,
       [&](Hostile&) {
         write_text(src / "ok.txt", "ok");
         write_text(src / "locked" / "in.txt", "secret");
         fs::permissions(src / "locked", fs::perms::none);
       },
       import_of({src}), left_out(src / "locked", "Permission denied"), {},
       [&] {
         std::error_code ec;
         fs::permissions(src / "locked", fs::perms::owner_all, ec);
       }},
      {"a folder whose path is longer than the system takes", false,
       [&](Hostile&) {
         write_text(src / "ok.txt", "ok");
         fs::create_directories(too_long.parent_path());
         // Made relative to its parent: the system takes no path that long.
         int fd = ::open(too_long.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::mkdirat(fd, segment.c_str(), 0755), 0);
         ::close(fd);
       },
       import_of({src}), left_out(too_long, "File name too long"), {},
       [&] {
         int fd = ::open(too_long.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
         ::unlinkat(fd, segment.c_str(), AT_REMOVEDIR);
         ::close(fd);
       }},
      {"a FIFO given as a path", false,
       [&](Hostile&) {
         write_text(src / "ok.txt", "ok");
         ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
       },
       import_of({src / "ok.txt", src / "pipe"}), left_out(src / "pipe", "not a regular file")},
      {"a dangling link given as a path", false,
       [&](Hostile&) {
         write_text(src / "ok.txt", "ok");
         fs::create_symlink(src / "nowhere", src / "dangling");
       },
       import_of({src / "ok.txt", src / "dangling"}), left_out(src / "dangling", "No such file or directory")},
      {"5,000 folder levels, imported", false,
       [&](Hostile&) {
         write_text(src / "top.txt", "top");
         make_deep_tree(src, 5000);
       },
       import_of({src}), src.string() + " holds folders more than 256 levels deep", {}, [&] { remove_deep_tree(src); }},
      {"5,000 folder levels, expanded", false,
       [&](Hostile&) {
         write_text(src / "top.txt", "top");
         make_deep_tree(src, 5000);
       },
       [&](Hostile&) {
         return std::pair{std::string("expand_paths_recursive"), R"({"paths":[")" + src.string() + R"("]})"};
       },
       src.string() + " holds folders more than 256 levels deep", {}, [&] { remove_deep_tree(src); }},
      {"a backslash in an imported file's name", false,
       [&](Hostile&) { write_text(src / "back\\slash.txt", "b"); }, import_of({src}), "",
       [&](Hostile& h, const json::Value&) {
         EXPECT_EQ(h.s.count("SELECT COUNT(*) FROM resources WHERE rel_path = 'src/back\\slash.txt' AND "
                             "name = 'back\\slash.txt' AND kind = 'file'"),
                   1);
         EXPECT_EQ(h.s.count("SELECT COUNT(*) FROM resources WHERE name IN ('back', 'slash.txt')"), 0);
       }},
      {"a linked folder in the target, overwrite", false, linked_target, export_sub("overwrite"), "",
       linked_sub_reported},
      {"a linked folder in the target, rename", false, linked_target, export_sub("rename"), "", linked_sub_reported},
      {"a linked folder in the target, skip", false, linked_target, export_sub("skip"), "", linked_sub_reported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_permissions && ::geteuid() == 0) {
      std::cout << "[ passed over ] " << c.what << ": root reads every entry\n";
      continue;
    }
    fs::create_directories(src);
    ASSERT_NO_FATAL_FAILURE(c.arrange(*this));
    auto store_before = store_state();
    auto outside_before = snapshot(outside.path());
    auto [cmd, args] = c.command(*this);
    auto answer = s.call(cmd, args);
    if (c.refusal.empty()) {
      EXPECT_TRUE(answer.ok) << answer.body;
      auto value = json::parse(answer.body);
      if (answer.ok && value) c.check(*this, *value);
    } else {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.body, c.refusal);
      EXPECT_EQ(store_state(), store_before);
    }
    auto outside_after = snapshot(outside.path());
    std::erase_if(outside_after, [](const auto& e) { return e.first.starts_with("target/"); });
    std::erase_if(outside_before, [](const auto& e) { return e.first.starts_with("target/"); });
    EXPECT_EQ(outside_after, outside_before);
    // The renamed file's row and stored file still agree.
    EXPECT_EQ(s.ok("read_resource_text", read_args(file_id)).as_string(), "F\n");
    if (c.tidy) c.tidy();
    std::error_code ec;
    for (const auto& made : {src, target, elsewhere}) fs::remove_all(made, ec);
  }
}

// A stored file that cannot be found is an error on every read; a file
// created empty, never given content, reads as empty text.
TEST_F(Hostile, AStoredFileThatCannotBeFoundIsAnErrorOnEveryRead) {
  fs::remove(s.ws_dir(ws) / ".torva/blobs" / file_id / "f.txt");
  EXPECT_EQ(s.fail("read_resource_text", read_args(file_id)), "read_resource_text: blob file not found at f.txt");
  std::string created = s.create_id(ws, "new.md", "file");
  EXPECT_EQ(s.ok("read_resource_text", read_args(created)).as_string(), "");
}

// A long name fits the store's own temporary names: its text can be
// written, and its stored file renamed, without the file system refusing.
TEST_F(Hostile, ANameOfTheLongestLengthCanBeWrittenAndRenamed) {
  std::string longest(251, 'x');
  s.ok("update_resource", rename_args(longest + ".txt"));
  s.ok("write_resource_text", R"({"workspaceId":")" + ws + R"(","resourceId":")" + file_id + R"(","content":"G"})");
  EXPECT_EQ(s.ok("read_resource_text", read_args(file_id)).as_string(), "G");
  EXPECT_EQ(read_file(s.ws_dir(ws) / ".torva/blobs" / file_id / (longest + ".txt")), "G");
  s.ok("update_resource", rename_args("f.txt"));
  EXPECT_EQ(read_file(s.ws_dir(ws) / ".torva/blobs" / file_id / "f.txt"), "G");
}

}  // namespace
}  // namespace kw::test
