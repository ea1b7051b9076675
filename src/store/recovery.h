// What a lost transaction leaves only on disk, put back in the index.
//
// The index commits with the write-ahead log at `synchronous = NORMAL`: a
// power cut or a file system dropped to read-only may lose the last
// transactions, while the files they described are already on disk with
// their manifests. A stored file whose manifest is whole is the person's
// file: the start-up upkeep (store/orphans.h) puts its row back from the
// manifest, and a workspace folder's row from its "workspace.json", rather
// than set them aside.
//
// What a deletion took out of the index stays out: each deletion notes what
// it removes in a journal in the profile before its commit and drops the
// journal once the files are gone; the upkeep never puts back what the
// journal of a deletion that a kill cut short names.
//
// What an import or a deep copy writes before its commit stays out too
// (store/batch_journal.h).
//
//   <profile>/.deletion-journals/<uuid>   "w <workspace id>" or "r <resource id>" lines
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/connection.h"

namespace kw::store {

inline constexpr std::string_view kDeletionJournalsDir = ".deletion-journals";

// A deletion's note of what it removes; gone with the object (the files
// removed by then). A journal that cannot be written keeps nothing from
// happening: its deletion's leftovers may then be put back.
class DeletionJournal {
 public:
  DeletionJournal(const std::filesystem::path& profile_dir, const std::vector<std::string>& workspace_ids,
                  const std::vector<std::string>& resource_ids);
  DeletionJournal(const DeletionJournal&) = delete;
  DeletionJournal& operator=(const DeletionJournal&) = delete;
  ~DeletionJournal();
  // Keeps the journal past the deletion: some of its files could not be
  // removed, and the next upkeep is to set them aside.
  void keep() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// What the journals of deletions in the profile name, and the journals
// themselves: none of it is put back.
struct Deleted {
  std::set<std::string> workspaces;
  std::set<std::string> resources;
  std::vector<std::filesystem::path> journals;
};
Deleted read_deletion_journals(const std::filesystem::path& profile_dir);

// Puts back the row of the workspace folder `ws` from its workspace.json,
// when that is whole and names the folder; answers whether it did.
bool recover_workspace(sqlite::Connection& db, const std::filesystem::path& profile_dir, const std::string& ws);

// Puts back the row of resource `id` of workspace `ws` from its manifest,
// when the manifest is whole (it reads, names this resource and workspace,
// a folder or a file), the workspace is in the index, and a file's stored
// file is in its blob folder (whose size the row takes); answers whether
// it did. Its parent's child count (and its own) are counted again.
bool recover_resource(sqlite::Connection& db, const std::filesystem::path& profile_dir, const std::string& ws,
                      const std::string& id);

// Rows put back whose parent is not a folder of their own workspace go to
// the top level of it; a row put back takes the path of where it is, and
// every row below it the path that follows; the manifests of the rows
// changed are written again. Answers how many rows were placed anew.
size_t settle_recovered_parents(sqlite::Connection& db, const std::filesystem::path& profile_dir,
                                const std::vector<std::string>& ids);

}  // namespace kw::store
