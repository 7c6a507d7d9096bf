#include "outbound/bundle_writer.h"

#include <cerrno>
#include <memory>

#include "outbound/arcmail.h"
#include "outbound/flow_file.h"
#include "support/archive_file.h"
#include "support/platform.h"

namespace ulvane::bundle {

namespace {

constexpr size_t kCopyBlock = 64 * 1024;
// An empty bundle older than this cannot clash with the names of today.
constexpr std::time_t kEmptyBundleLife = 24 * 60 * 60;

constexpr bso::Flavour kAllFlavours[] = {bso::Flavour::kNormal, bso::Flavour::kCrash,
                                         bso::Flavour::kHold, bso::Flavour::kDirect,
                                         bso::Flavour::kImmediate};

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct Existing {
  std::string name;
  platform::FileStatus status;
};

// Valid member names, distinct without regard to case (an unpacker on a
// system that ignores case would put two of them in one file).
bool members_valid(const std::vector<Packet>& packets) {
  std::vector<std::string> seen;
  for (const Packet& p : packets) {
    const std::string& n = p.member_name;
    if (n.empty() || n.front() == '.' || n.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
      return false;
    }
    std::string low = lowered(n);
    for (const std::string& s : seen) {
      if (s == low) return false;
    }
    seen.push_back(std::move(low));
  }
  return true;
}

// Walks the members of an existing bundle, each a plain file of known size,
// calling visit(reader, size) for each; false when the bundle cannot be read
// whole, a member is anything else, or visit returns false.
template <typename Visit>
bool for_each_member(const std::string& path, Visit&& visit) {
  int fd = platform::open_file(path.c_str(), platform::FileOpen::kReadOnly);
  if (fd < 0) return false;
  bool ok;
  {
    ArchiveReader reader;
    ok = reader.open(fd);
    while (ok) {
      ArchiveReader::Next next = reader.next();
      if (next == ArchiveReader::Next::kEnd) break;
      ok = next == ArchiveReader::Next::kMember && reader.member_is_file() && reader.member_size() >= 0 &&
           visit(reader, static_cast<uint64_t>(reader.member_size()));
    }
  }
  platform::close_file(fd);
  return ok;
}

// The names of the members of an existing bundle, lowered.
bool member_names(const std::string& path, std::vector<std::string>& names) {
  return for_each_member(path, [&](ArchiveReader& reader, uint64_t) {
    names.push_back(lowered(reader.member_name()));
    return true;
  });
}

enum class Write { kDone, kOldUnreadable, kReadFailed, kWriteFailed };

struct Writing {
  WriterResult& result;
  std::unique_ptr<unsigned char[]> block = std::make_unique<unsigned char[]>(kCopyBlock);
};

// Copies every member of the bundle at old_path into zip; false when the old
// bundle turns out unreadable or writing fails (write_failed tells which).
bool copy_old(Writing& w, ZipWriter& zip, const std::string& old_path, bool& write_failed) {
  write_failed = false;
  return for_each_member(old_path, [&](ArchiveReader& reader, uint64_t size) {
    if (!zip.begin(reader.member_name(), size, reader.member_time())) {
      write_failed = true;
      return false;
    }
    uint64_t copied = 0;
    for (;;) {
      int64_t n = reader.read_data(w.block.get(), kCopyBlock);
      if (n <= 0) return n == 0 && copied == size;
      copied += static_cast<uint64_t>(n);
      if (copied > size) return false;  // more data than its header said: not a bundle of ours
      if (!zip.write(w.block.get(), static_cast<size_t>(n))) {
        write_failed = true;
        return false;
      }
    }
  });
}

bool add_packet(Writing& w, ZipWriter& zip, const Packet& packet, std::time_t now) {
  int fd = platform::open_file(packet.path.c_str(), platform::FileOpen::kReadOnly);
  if (fd < 0) {
    w.result.status = WriterStatus::kReadFailed;
    w.result.path = packet.path;
    w.result.error = errno;
    return false;
  }
  int64_t size = platform::file_size(fd);
  bool ok = size >= 0;
  int error = errno;
  if (ok && !zip.begin(packet.member_name, static_cast<uint64_t>(size), now)) {
    platform::close_file(fd);
    w.result.status = WriterStatus::kWriteFailed;
    w.result.error = zip.error();
    w.result.text = zip.text();
    return false;
  }
  uint64_t done = 0;
  while (ok && done < static_cast<uint64_t>(size)) {
    int64_t n = platform::read_at(fd, done, w.block.get(), kCopyBlock);
    if (n <= 0) {
      // Shorter than a moment ago: someone is changing it under our feet.
      error = n < 0 ? errno : EIO;
      ok = false;
      break;
    }
    if (!zip.write(w.block.get(), static_cast<size_t>(n))) {
      platform::close_file(fd);
      w.result.status = WriterStatus::kWriteFailed;
      w.result.error = zip.error();
      w.result.text = zip.text();
      return false;
    }
    done += static_cast<uint64_t>(n);
  }
  platform::close_file(fd);
  if (!ok) {
    w.result.status = WriterStatus::kReadFailed;
    w.result.path = packet.path;
    w.result.error = error;
  }
  return ok;
}

// Writes the bundle (old members, if any, then the packets) to temp_path.
Write write_bundle(Writing& w, const std::string& temp_path, const std::string& old_path,
                   const std::vector<Packet>& packets, bool sync) {
  platform::unlink_file(temp_path.c_str());  // a crashed writer's leftover; we hold the lock
  int fd = platform::open_file(temp_path.c_str(), platform::FileOpen::kCreateNew);
  if (fd < 0) {
    w.result.path = temp_path;
    w.result.error = errno;
    return Write::kWriteFailed;
  }
  Write outcome = Write::kDone;
  {
    ZipWriter zip;
    bool write_failed = false;
    std::time_t now = platform::now();
    if (!zip.open(fd)) {
      outcome = Write::kWriteFailed;
    } else if (!old_path.empty() && !copy_old(w, zip, old_path, write_failed)) {
      outcome = write_failed ? Write::kWriteFailed : Write::kOldUnreadable;
    } else {
      for (const Packet& p : packets) {
        if (!add_packet(w, zip, p, now)) {
          outcome = w.result.status == WriterStatus::kReadFailed ? Write::kReadFailed
                                                                  : Write::kWriteFailed;
          break;
        }
      }
      if (outcome == Write::kDone && !zip.close()) outcome = Write::kWriteFailed;
    }
    if (outcome == Write::kWriteFailed && w.result.text.empty()) {
      w.result.error = zip.error();
      w.result.text = zip.text();
    }
  }
  if (outcome == Write::kDone && sync && !platform::sync_file(fd)) {
    w.result.error = errno;
    outcome = Write::kWriteFailed;
  }
  platform::close_file(fd);
  if (outcome != Write::kDone) {
    platform::unlink_file(temp_path.c_str());
    if (outcome == Write::kWriteFailed && w.result.path.empty()) w.result.path = temp_path;
  }
  return outcome;
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  std::string cwd = platform::current_directory();
  if (cwd.empty()) return std::string();
  return cwd == "/" ? "/" + path : cwd + "/" + path;
}

}  // namespace

WriterResult add_to_bundle(const bso::BusyLock& lock, const bso::Place& place, bso::Flavour flavour,
                           const FidoAddress& own, const FidoAddress& link,
                           const std::vector<Packet>& packets, const WriterOptions& options) {
  WriterResult result;
  if (!lock.held()) {
    result.status = WriterStatus::kNotLocked;
    return result;
  }
  if (!members_valid(packets)) {
    result.status = WriterStatus::kBadMember;
    return result;
  }
  const std::string& dir = place.directory;
  std::string base = arcmail::base_name(own, link);
  std::time_t now = platform::now();
  int today = platform::local_time(now).tm_wday;

  // This link's bundles, whatever the letter case of their names.
  std::vector<Existing> bundles;
  for (const std::string& name : platform::list_regular_files(dir)) {
    if (!arcmail::is_arcmail_name(name) || lowered(name.substr(0, 8)) != base) continue;
    Existing e{name, {}};
    if (!platform::file_status((dir + "/" + name).c_str(), e.status)) continue;
    if (e.status.size == 0 &&
        (arcmail::weekday_of(name) != today || now - e.status.modified > kEmptyBundleLife)) {
      // Sent and truncated long enough ago: the name may be used again.
      if (platform::unlink_file((dir + "/" + name).c_str())) continue;
    }
    bundles.push_back(std::move(e));
  }

  // The newest non-empty bundle takes more while it is small enough.
  const Existing* current = nullptr;
  for (const Existing& e : bundles) {
    if (e.status.size == 0) continue;
    if (!current || e.status.modified > current->status.modified ||
        (e.status.modified == current->status.modified && e.name > current->name)) {
      current = &e;
    }
  }
  std::string name;
  if (current && current->status.size < options.max_size) {
    std::string path = dir + "/" + current->name;
    std::vector<std::string> names;
    if (!member_names(path, names)) {
      result.passed_over = path;
    } else {
      bool clash = false;
      for (const Packet& p : packets) {
        for (const std::string& n : names) clash = clash || n == lowered(p.member_name);
      }
      if (!clash) name = current->name;
    }
  }

  Writing w{result};
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (name.empty()) {
      name = arcmail::first_free_name(own, link, today, [&](const std::string& candidate) {
        for (const Existing& e : bundles) {
          if (lowered(e.name) == candidate) return true;
        }
        platform::FileStatus any;
        return platform::file_status((dir + "/" + candidate).c_str(), any) || errno != ENOENT;
      });
      if (name.empty()) {
        result.status = WriterStatus::kNoFreeName;
        return result;
      }
      result.new_bundle = true;
    }
    std::string final_path = dir + "/" + name;
    std::string temp_path = dir + "/." + name + ".new";
    Write outcome =
        write_bundle(w, temp_path, result.new_bundle ? std::string() : final_path, packets, options.sync);
    if (outcome == Write::kOldUnreadable) {
      // Changed since it was listed, or not a bundle of ours: leave it alone.
      result.passed_over = final_path;
      bundles.push_back(Existing{name, {}});
      name.clear();
      continue;
    }
    if (outcome == Write::kReadFailed) return result;
    if (outcome == Write::kWriteFailed) {
      result.status = WriterStatus::kWriteFailed;
      return result;
    }
    // A new name never replaces anything; a grown bundle replaces its old self.
    int renamed = result.new_bundle ? platform::rename_no_replace(temp_path.c_str(), final_path.c_str())
                                    : platform::rename_replace(temp_path.c_str(), final_path.c_str());
    if (renamed != 0 || (options.sync && !platform::sync_directory(dir))) {
      result.status = WriterStatus::kWriteFailed;
      result.path = final_path;
      result.error = errno;
      if (renamed != 0) platform::unlink_file(temp_path.c_str());
      return result;
    }
    result.bundle = absolute(final_path);
    break;
  }
  if (result.bundle.empty()) {
    result.status = WriterStatus::kWriteFailed;
    result.path = dir;
    result.text = "no bundle could be written";
    return result;
  }

  // Listed in any flow file of the link (the flavour may have changed), or
  // added to this flavour's: a run killed after the rename lists it next time.
  bool listed = false;
  for (bso::Flavour f : kAllFlavours) {
    int error = 0;
    bool here = false;
    if (!bso::flow_lists(bso::flow_name(place, f), result.bundle, here, &error)) {
      result.status = WriterStatus::kFlowFailed;
      result.path = bso::flow_name(place, f);
      result.error = error;
      return result;
    }
    listed = listed || here;
  }
  if (!listed) {
    std::string flow = bso::flow_name(place, flavour);
    bso::FlowResult added =
        bso::append_flow_line(lock, flow, bso::FlowAction::kTruncate, result.bundle, options.sync);
    if (added.status != bso::FlowStatus::kDone) {
      result.status = WriterStatus::kFlowFailed;
      result.path = flow;
      result.error = added.error;
      return result;
    }
    result.listed_now = true;
  }
  return result;
}

}  // namespace ulvane::bundle
