/*
 * Keeps a fixed table of operation names and versions, each with the factory that builds it, and
 * lets a host supply factories for rows that have none. A row's index into the table is what
 * factory_of takes. supply_factory records a host factory against each row matching a name and
 * version. factory_of returns the row's built-in factory first, otherwise the supplied one,
 * otherwise nullptr.
 */
#include "operations/catalogue.hpp"

#include <mutex>
#include <vector>

#include "fs/copy.hpp"
#include "fs/delete.hpp"
#include "fs/edit_replace.hpp"
#include "fs/mkdir.hpp"
#include "fs/read.hpp"
#include "fs/rename.hpp"
#include "fs/stat.hpp"
#include "fs/write.hpp"
#include "git/commit_info.hpp"
#include "git/diff.hpp"
#include "git/fetch.hpp"
#include "git/log_page.hpp"
#include "git/pull.hpp"
#include "git/push.hpp"
#include "git/refs.hpp"
#include "git/show_file.hpp"
#include "git/state.hpp"
#include "git/working_tree.hpp"
#include "process/proc_bash.hpp"
#include "search/fs_glob.hpp"
#include "search/fs_grep.hpp"
#include "search/fs_list.hpp"
#include "search/fs_search.hpp"

namespace zorv::ops {

namespace {

// Host-supplied factories, one slot per catalogue row once supply_factory has run; mu guards every
// read and write of by_row.
struct SuppliedFactories {
  std::mutex mu;
  std::vector<OperationFactory> by_row;
};

// Allocated once and never destroyed, so calls made during static destruction still find it.
SuppliedFactories& supplied() {
  static SuppliedFactories& s = *new SuppliedFactories;
  return s;
}

}  // namespace

std::span<const CatalogueEntry> catalogue() {
  // Row order fixes the index factory_of takes, so inserting a row shifts every later index. Rows
  // with a null factory can only be served through supply_factory.
  static const CatalogueEntry entries[] = {
      {"fs.list", 1, false, &search::make_fs_list_v1_operation},
      {"fs.list", 2, false, &search::make_fs_list_v2_operation},
      {"fs.list", 3, false, &search::make_fs_list_v3_operation},
      {"fs.search", 1, false, &search::make_fs_search_operation},
      {"fs.read", 3, false, &fs::make_fs_read_v3_operation},
      {"fs.read", 4, false, &fs::make_fs_read_v4_operation},
      {"fs.write", 1, false, &fs::make_fs_write_operation},
      {"fs.edit_replace", 2, false, &fs::make_fs_edit_replace_operation},
      {"fs.delete", 1, false, &fs::make_fs_delete_v1_operation},
      {"fs.delete", 2, false, &fs::make_fs_delete_v2_operation},
      {"fs.copy", 1, false, &fs::make_fs_copy_v1_operation},
      {"fs.copy", 2, false, &fs::make_fs_copy_v2_operation},
      {"fs.mkdir", 1, false, &fs::make_fs_mkdir_operation},
      {"fs.rename", 1, false, &fs::make_fs_rename_operation},
      {"fs.grep", 1, false, &search::make_fs_grep_v1_operation},
      {"fs.grep", 2, false, &search::make_fs_grep_v2_operation},
      {"fs.glob", 1, false, &search::make_fs_glob_v1_operation},
      {"fs.glob", 2, false, &search::make_fs_glob_v2_operation},
      {"fs.stat", 1, false, &fs::make_fs_stat_v1_operation},
      {"fs.stat", 3, false, &fs::make_fs_stat_v3_operation},
      {"fs.stat", 4, false, &fs::make_fs_stat_v4_operation},
      {"fs.fetch", 1, true, nullptr},
      {"fs.store", 1, true, nullptr},
      {"proc.bash", 1, false, make_proc_bash_v1},
      {"proc.bash", 2, false, make_proc_bash_v2},
      {"git.state", 1, false, &git::make_git_state_operation},
      {"git.working_tree", 1, false, &git::make_git_working_tree_operation},
      {"git.log_page", 2, false, &git::make_git_log_page_operation},
      {"git.diff", 1, false, &git::make_git_diff_operation},
      {"git.commit_info", 1, false, &git::make_git_commit_info_operation},
      {"git.show_file", 1, false, &git::make_git_show_file_operation},
      {"git.fetch", 1, false, &git::make_git_fetch_operation},
      {"git.push", 1, false, &git::make_git_push_operation},
      {"git.pull", 1, false, &git::make_git_pull_operation},
      {"git.refs", 1, false, &git::make_git_refs_operation},
      {"transfer.sync", 1, true, nullptr},
  };
  return entries;
}

void supply_factory(std::string_view name, uint32_t version, OperationFactory make) {
  const auto rows = catalogue();
  auto& s = supplied();
  std::lock_guard lk(s.mu);
  // resize keeps slots already filled, so repeated calls add up. A name and version matching no
  // row change nothing, and supplying one row twice keeps the last factory.
  s.by_row.resize(rows.size(), nullptr);
  for (size_t i = 0; i < rows.size(); ++i) {
    // A factory stored for a row that has its own is never returned, since factory_of checks
    // rows[index].make first.
    if (rows[i].name == name && rows[i].version == version) s.by_row[i] = make;
  }
}

OperationFactory factory_of(size_t index) {
  const auto rows = catalogue();
  if (index >= rows.size()) return nullptr;
  // Built-in factories are returned without taking the lock.
  if (rows[index].make) return rows[index].make;
  auto& s = supplied();
  std::lock_guard lk(s.mu);
  // Before any supply_factory call by_row is empty, so rows without a built-in factory give
  // nullptr.
  return index < s.by_row.size() ? s.by_row[index] : nullptr;
}

}  // namespace zorv::ops
