#include "outbound/leftovers.h"

#include <string>
#include <string_view>
#include <vector>

#include "config/setup.h"
#include "outbound/bso.h"
#include "outbound/bso_lock.h"
#include "outbound/outbound_packets.h"
#include "support/messages.h"
#include "support/platform.h"

namespace ulvane {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_hex(std::string_view text) {
  for (char c : text) {
    if (!is_hex(c)) return false;
  }
  return !text.empty();
}

// NNNNnnnn.bsy
bool is_flag_name(std::string_view name) {
  return name.size() == 12 && name.ends_with(".bsy") && all_hex(name.substr(0, 8));
}

// The directories of the Binkley outbound rooted at root: the root as the
// sysop named it, the zone directories beside it (<root>.<zzz>) and the point
// directories (NNNNnnnn.pnt) in each. Below the root only real directories
// count: one that is a symbolic link may lead anywhere.
std::vector<std::string> outbound_directories(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::vector<std::string> zones;
  size_t slash = root.rfind('/');
  if (root.empty() || root == "/" || slash == std::string::npos) return zones;
  std::string parent = slash == 0 ? "/" : root.substr(0, slash);
  std::string base = root.substr(slash + 1);
  zones.push_back(root);
  for (const platform::DirectoryEntry& e : platform::list_directory(parent)) {
    std::string_view name = e.name;
    if (e.kind == platform::EntryKind::kDirectory && name.size() > base.size() + 1 && name.starts_with(base) &&
        name[base.size()] == '.' && all_hex(name.substr(base.size() + 1))) {
      zones.push_back(root.substr(0, slash + 1) + e.name);
    }
  }
  std::vector<std::string> directories = zones;
  for (const std::string& zone : zones) {
    for (const platform::DirectoryEntry& e : platform::list_directory(zone)) {
      std::string_view name = e.name;
      if (e.kind == platform::EntryKind::kDirectory && name.size() == 12 && name.ends_with(".pnt") &&
          all_hex(name.substr(0, 8))) {
        directories.push_back(zone + "/" + e.name);
      }
    }
  }
  return directories;
}

// Flags and BusyLock's files of gone processes in one directory; returns how
// many of the latter went.
int clear_dead_flags(const std::string& directory) {
  int removed = 0;
  for (const platform::DirectoryEntry& e : platform::list_directory(directory)) {
    std::string path = directory + "/" + e.name;
    if (e.kind == platform::EntryKind::kRegular && is_flag_name(e.name)) {
      if (bso::remove_dead_flag(path)) {
        post_message(code::BSO014, path.c_str());
        flush_message();
      }
      continue;
    }
    int pid = bso::busy_leftover_pid(e.name);
    if (pid > 0 && !platform::process_alive(pid)) removed += platform::unlink_file(path.c_str());
  }
  return removed;
}

}  // namespace

void remove_leftovers_of_killed_runs(const Setup& setup) {
  int removed = remove_packet_stubs(setup);
  if (!setup.binkley_outbound.empty()) {
    for (const std::string& directory : outbound_directories(bso::absolute_path(setup.binkley_outbound.view()))) {
      removed += clear_dead_flags(directory);
    }
  }
  if (removed > 0) {
    post_message(code::BSO015, removed);
    flush_message();
  }
}

}  // namespace ulvane
