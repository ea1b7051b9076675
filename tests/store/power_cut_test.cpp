// Power cuts at many moments of the mutations that write or remove stored
// files. The commands run in this process on an index on disk, and fsync,
// fdatasync and syncfs are this test's own (they call the C library's), so
// the test knows at each moment what a disk that lost its power would hold:
// every folder entry as it is (a journaling file system keeps its names),
// each file's bytes as of its last sync, nothing of a file never synced, and
// no shared-memory index of the log. Just before each sync and after each
// step the profile is copied as such a disk holds it, and as a kill would
// leave it. Each copy is then opened and its start-up upkeep run: every file
// row has its stored file with the bytes written for it (never fewer), each
// row sits under a folder of its own workspace at the path that follows from
// it, and an import or a deep copy comes back whole or not at all.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "commands/office.h"
#include "store/files.h"
#include "store/orphans.h"
#include "store_fixture.h"

namespace kw::test {
namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes of a file as the disk holds them, per file (device and inode:
// a rename keeps them), as of the last sync that reached it.
class Disk {
 public:
  explicit Disk(fs::path root) : root_(std::move(root)) { synced_all(); }

  void synced(int fd) {
    std::error_code ec;
    fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    struct stat st {};
    if (ec || !below_root(target) || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    ssize_t got = ::pread(fd, bytes.data(), bytes.size(), 0);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    std::lock_guard lock(mutex_);
    durable_[{st.st_dev, st.st_ino}] = std::move(bytes);
  }

  void synced_all() {
    std::lock_guard lock(mutex_);
    for_each_file([this](const fs::path& file, const struct stat& st) {
      durable_[{st.st_dev, st.st_ino}] = read_all(file);
    });
  }

  // The profile copied to `to` as a power cut now leaves it, or as a kill
  // (every byte written so far) does.
  void copy(const fs::path& to, bool power_cut) {
    std::lock_guard lock(mutex_);
    fs::create_directories(to);
    for_each_file([&](const fs::path& file, const struct stat& st) {
      if (power_cut && file.string().ends_with("-shm")) return;
      fs::path target = to / file.lexically_relative(root_);
      fs::create_directories(target.parent_path());
      std::string bytes;
      if (!power_cut) {
        bytes = read_all(file);
      } else if (auto it = durable_.find({st.st_dev, st.st_ino}); it != durable_.end()) {
        bytes = it->second;
      }
      std::ofstream(target, std::ios::binary) << bytes;
    });
    // Empty folders are entries too.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type;
      if (it->is_directory(type)) fs::create_directories(to / it->path().lexically_relative(root_), type);
    }
  }

 private:
  bool below_root(const fs::path& p) const {
    auto rel = p.lexically_relative(root_);
    return !rel.empty() && *rel.begin() != "..";
  }

  // Folders change under the listing while the commands work: what cannot
  // be read is what a cut at this moment would not find either.
  void for_each_file(const std::function<void(const fs::path&, const struct stat&)>& visit) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) visit(it->path(), st);
    }
  }

  fs::path root_;
  std::mutex mutex_;
  std::map<std::pair<dev_t, ino_t>, std::string> durable_;
};

struct Image {
  fs::path path;
  std::string step;
  bool power_cut;
  bool step_answered;  // taken after the step's answer, not during it
};

// The copies taken while a profile is changed: before each sync (from any
// thread) and whenever the test asks.
class PowerCuts {
 public:
  explicit PowerCuts(const fs::path& profile) : disk_(profile) {}

  void start_step(std::string name) {
    std::lock_guard lock(mutex_);
    step_ = std::move(name);
  }
  void before_sync() { take(false); }
  void after_step() { take(true); }
  Disk& disk() { return disk_; }
  const std::vector<Image>& images() const { return images_; }

 private:
  void take(bool answered) {
    std::lock_guard lock(mutex_);
    for (bool power_cut : {true, false}) {
      fs::path to = dir_.path() / std::to_string(images_.size());
      disk_.copy(to, power_cut);
      images_.push_back({to, step_, power_cut, answered});
    }
  }

  TempDir dir_;
  Disk disk_;
  std::mutex mutex_;
  std::string step_;
  std::vector<Image> images_;
};

std::atomic<PowerCuts*> watching{nullptr};

int seen_sync(int fd, const char* name, bool whole_file_system) {
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, name));
  PowerCuts* cuts = watching.load();
  if (cuts) cuts->before_sync();
  int rc = real(fd);
  if (cuts && rc == 0) {
    if (whole_file_system) {
      cuts->disk().synced_all();
    } else {
      cuts->disk().synced(fd);
    }
  }
  return rc;
}

}  // namespace
}  // namespace kw::test

extern "C" {
int fsync(int fd) { return kw::test::seen_sync(fd, "fsync", false); }
int fdatasync(int fd) { return kw::test::seen_sync(fd, "fdatasync", false); }
int syncfs(int fd) { return kw::test::seen_sync(fd, "syncfs", true); }
}

namespace kw::test {
namespace {

std::string text_for(const std::string& name, size_t size) {
  std::string text;
  while (text.size() < size) text += name + ";";
  text.resize(size);
  return text;
}

std::string bytes_json(const std::string& bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) out += (i ? "," : "") + std::to_string(static_cast<unsigned char>(bytes[i]));
  return out + "]";
}

// Files under "<top>/d<j>/f<i>.txt", each of its own size.
std::string import_args(const std::string& ws, const std::string& top, int folders, int files) {
  std::string list;
  for (int j = 0; j < folders; ++j) {
    for (int i = 0; i < files; ++i) {
      std::string name = "f" + std::to_string(i) + ".txt";
      std::string path = top + "/d" + std::to_string(j) + "/" + name;
      std::string bytes = text_for(path, 50 + 10 * (j * files + i));
      list += std::string(list.empty() ? "" : ",") + R"({"fileName":")" + name + R"(","relativePath":")" + path +
              R"(","size":)" + std::to_string(bytes.size()) + R"(,"bytes":)" + bytes_json(bytes) + "}";
    }
  }
  return R"({"params":{"workspaceId":")" + ws + R"(","files":[)" + list + "]}}";
}

struct Row {
  std::string workspace;
  std::optional<std::string> parent;
  std::string kind, name, rel_path;
  std::optional<int64_t> size;
  int64_t child_count;
};

std::map<std::string, Row> rows_of(Store& s) {
  std::map<std::string, Row> rows;
  auto q = s.db().prepare(
      "SELECT id, workspace_id, parent_id, kind, name, rel_path, size_bytes, child_count FROM resources");
  EXPECT_TRUE(q.ok());
  if (!q) return rows;
  while (*q->step()) {
    rows[q->get_text(0)] = {q->get_text(1), q->get_opt_text(2), q->get_text(3),    q->get_text(4),
                            q->get_text(5), q->get_opt_int(6),  q->get_int(7)};
  }
  return rows;
}

// What the commands answered: each file row's bytes, and the file rows of
// each import.
struct Written {
  std::map<std::string, std::string> bytes;
  std::map<std::string, std::set<std::string>> imported;
};

void note_written(Store& s, Written& w, const std::string& step, bool import) {
  for (const auto& [id, row] : rows_of(s)) {
    if (row.kind != "file" || w.bytes.count(id)) continue;
    w.bytes[id] = read_all(store::resolve_blob_path(s.profile_dir(), row.workspace, id, row.name));
    if (import) w.imported[step].insert(id);
  }
}

// The profile of one image once its upkeep ran.
void check_image(const Image& image, const Written& w) {
  Store s;
  fs::copy(image.path, s.profile_dir(), fs::copy_options::recursive);
  s.open_index_on_disk();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto report = store::collect_orphans(*s.state, *s.profile, s.profile_dir(), "2026-01-02");
  ASSERT_FALSE(report.stopped);
  auto rows = rows_of(s);
  for (const auto& [id, row] : rows) {
    SCOPED_TRACE(row.rel_path);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM workspaces WHERE id = ?1", {row.workspace}), 1);
    std::string path = row.name;
    if (row.parent) {
      auto parent = rows.find(*row.parent);
      ASSERT_NE(parent, rows.end()) << "no parent";
      EXPECT_EQ(parent->second.workspace, row.workspace) << "a parent in another workspace";
      EXPECT_EQ(parent->second.kind, "folder");
      path = parent->second.rel_path + "/" + row.name;
    }
    EXPECT_EQ(row.rel_path, path);
    if (row.kind == "folder") {
      int64_t children = 0;
      for (const auto& [_, other] : rows) children += other.parent == id && other.workspace == row.workspace;
      EXPECT_EQ(row.child_count, children);
      continue;
    }
    auto written = w.bytes.find(id);
    ASSERT_NE(written, w.bytes.end()) << "a file row no command answered";
    fs::path stored = store::resolve_blob_path(s.profile_dir(), row.workspace, id, row.name);
    EXPECT_TRUE(fs::is_regular_file(stored)) << "no stored file";
    EXPECT_EQ(read_all(stored), written->second) << "the stored file lost bytes";
    EXPECT_EQ(row.size, static_cast<int64_t>(written->second.size())) << "the row's size";
  }
  auto imported = w.imported.find(image.step);
  if (imported == w.imported.end()) return;
  size_t back = 0;
  for (const auto& id : imported->second) back += rows.count(id);
  if (image.step_answered) {
    EXPECT_EQ(back, imported->second.size()) << "an answered import lost rows";
  } else {
    EXPECT_TRUE(back == 0 || back == imported->second.size())
        << back << " of the " << imported->second.size() << " files of an unanswered import came back";
  }
}

std::string id_at(Store& s, const std::string& ws, const std::string& rel_path) {
  return s.text("SELECT id FROM resources WHERE workspace_id = ?1 AND rel_path = ?2", {ws, rel_path});
}

TEST(PowerCuts, EveryRowKeepsItsFilesBytesAndItsPlaceAfterACutAtAnyMoment) {
  Store s;
  commands::register_office_commands(s.dispatcher);
  s.open_index_on_disk();
  ASSERT_FALSE(HasFatalFailure());
  std::string a = s.workspace("甲"), b = s.workspace("乙");
  std::string keep = s.create_id(a, "keep", "folder");
  std::string inner;
  Written written;

  PowerCuts cuts(s.profile_dir());
  watching = &cuts;
  struct Step {
    std::string name;
    bool import;
    std::function<void()> run;
  };
  auto delete_args = [](const std::string& ws, const std::vector<std::string>& ids) {
    std::string list;
    for (const auto& id : ids) list += (list.empty() ? "\"" : ",\"") + id + "\"";
    return R"({"workspaceId":")" + ws + R"(","resourceIds":[)" + list + "]}";
  };
  auto move_args = [](const std::string& id, const std::string& ws, const std::string& parent) {
    return R"({"params":{"resourceId":")" + id + R"(","targetWorkspaceId":")" + ws + R"(","targetParentId":)" +
           (parent.empty() ? "null" : "\"" + parent + "\"") + "}}";
  };
  const std::vector<Step> steps = {
      {"import into a workspace", true, [&] { s.ok("import_resources", import_args(a, "imp1", 3, 4)); }},
      {"create a folder", false, [&] { inner = s.create_id(a, "inner", "folder", keep); }},
      {"create an office file", false,
       [&] {
         s.ok("create_office_from_markdown", R"({"params":{"workspaceId":")" + a + R"(","parentFolderId":")" + inner +
                                                 R"(","fileName":"report.docx","markdown":"# Report\n\ntext","format":"docx"}})");
       }},
      {"move a folder to another workspace", false, [&] { s.ok("move_resource", move_args(keep, b, "")); }},
      {"import into the other workspace", true, [&] { s.ok("import_resources", import_args(b, "imp2", 2, 3)); }},
      {"copy a folder with its files to another workspace", true,
       [&] {
         s.ok("deep_copy_resource", R"({"params":{"resourceId":")" + id_at(s, b, "imp2") + R"(","targetWorkspaceId":")" +
                                        a + R"(","targetName":"copied"}})");
       }},
      // A checkpoint syncs the log and the index file, whatever the files
      // they describe hold by then.
      {"checkpoint the index", false, [&] { s.exec("PRAGMA wal_checkpoint(TRUNCATE)"); }},
      {"delete a folder", false, [&] { s.ok("delete_resources", delete_args(a, {id_at(s, a, "imp1/d1")})); }},
      {"delete files", false,
       [&] { s.ok("delete_resources", delete_args(b, {id_at(s, b, "imp2/d0/f0.txt"), id_at(s, b, "imp2/d1/f2.txt")})); }},
      {"move a file to another workspace", false,
       [&] { s.ok("move_resource", move_args(id_at(s, b, "imp2/d0/f1.txt"), a, id_at(s, a, "imp1/d2"))); }},
      {"delete a moved folder", false, [&] { s.ok("delete_resources", delete_args(b, {keep})); }},
  };
  for (const auto& step : steps) {
    cuts.start_step(step.name);
    step.run();
    note_written(s, written, step.name, step.import);
    cuts.after_step();
  }
  watching = nullptr;
  ASSERT_FALSE(HasFailure());

  for (const auto& image : cuts.images()) {
    SCOPED_TRACE((image.power_cut ? "power cut " : "kill ") + std::string(image.step_answered ? "after: " : "during: ") +
                 image.step);
    check_image(image, written);
  }
}

}  // namespace
}  // namespace kw::test
