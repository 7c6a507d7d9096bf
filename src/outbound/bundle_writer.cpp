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
  int fd = platform::open_file(path.c_str(), platform::FileOpen::kReadOnly, nullptr, platform::Links::kRefuse);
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
  int fd = platform::open_file(packet.path.c_str(), platform::FileOpen::kReadOnly, nullptr, platform::Links::kRefuse);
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

// Sent and truncated by the mailer: its name is free again.
bool emptied(const Existing& e) { return e.status.regular && e.status.size == 0; }

bool is_own_bundle(std::string_view name, const std::string& base) {
  return arcmail::is_arcmail_name(name) && lowered(name.substr(0, 8)) == base;
}

// ".<bundle>.new": a writer was killed before it could rename it into place.
bool is_unfinished_bundle(std::string_view name, const std::string& base) {
  return name.size() == arcmail::kNameSize + 5 && name.front() == '.' && name.ends_with(".new") &&
         is_own_bundle(name.substr(1, arcmail::kNameSize), base);
}

// The link's bundles in dir, whatever the letter case of their names, looked
// at without following links. Emptied bundles of other days that no flow file
// lists go, and so do unfinished ones (we hold the flag: nobody writes them).
// False, with kLink, when one is a symbolic link: it might point anywhere.
bool survey(const std::string& dir, const std::string& base, int today, const bso::Listed& listed,
            std::vector<Existing>& bundles, WriterResult& result) {
  std::string listed_dir = platform::absolute_path(dir);
  for (const platform::DirectoryEntry& entry : platform::list_directory(dir)) {
    std::string path = dir + "/" + entry.name;
    if (is_unfinished_bundle(entry.name, base)) {
      platform::unlink_file(path.c_str());
      continue;
    }
    if (!is_own_bundle(entry.name, base)) continue;
    if (entry.kind == platform::EntryKind::kLink) {
      result.status = WriterStatus::kLink;
      result.path = path;
      result.error = ELOOP;
      return false;
    }
    Existing e{entry.name, {}};
    // Anything but a regular file only keeps its name taken.
    if (entry.kind == platform::EntryKind::kRegular && !platform::link_status(path.c_str(), e.status)) continue;
    if (emptied(e) && arcmail::weekday_of(e.name) != today && !listed.lists(listed_dir + "/" + e.name) &&
        platform::unlink_file(path.c_str())) {
      continue;
    }
    bundles.push_back(std::move(e));
  }
  return true;
}

// The first name of the day that is missing or an emptied bundle's, as it
// stands on disk; "" when all are taken. emptied tells which.
std::string free_name(const FidoAddress& own, const FidoAddress& link, int today,
                      const std::vector<Existing>& bundles, bool& emptied_one) {
  auto same = [](const Existing& e, const std::string& candidate) { return lowered(e.name) == candidate; };
  std::string name = arcmail::first_free_name(own, link, today, [&](const std::string& candidate) {
    int found = 0;
    bool all_emptied = true;
    for (const Existing& e : bundles) {
      if (!same(e, candidate)) continue;
      ++found;
      all_emptied = all_emptied && emptied(e);
    }
    return found > 1 || !all_emptied;
  });
  emptied_one = false;
  for (const Existing& e : bundles) {
    if (!name.empty() && same(e, name)) {
      name = e.name;
      emptied_one = true;
      break;
    }
  }
  return name;
}

enum class Placing { kFresh, kEmptied, kGrown };

// A fresh name never replaces anything, an emptied bundle's name is taken
// over only while the file is still empty, and a grown bundle replaces its
// old self. False with errno set; the hidden file is gone then.
bool put_in_place(const std::string& temp_path, const std::string& final_path, Placing placing) {
  int renamed = -1;
  platform::FileStatus st;
  if (placing == Placing::kFresh) {
    renamed = platform::rename_no_replace(temp_path.c_str(), final_path.c_str());
  } else if (placing == Placing::kGrown ||
             (platform::link_status(final_path.c_str(), st) && st.regular && st.size == 0)) {
    renamed = platform::rename_replace(temp_path.c_str(), final_path.c_str());
  } else {
    errno = EEXIST;  // filled meanwhile by someone who ignores the flag
  }
  if (renamed != 0) {
    int e = errno;
    platform::unlink_file(temp_path.c_str());
    errno = e;
  }
  return renamed == 0;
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
  int today = platform::local_time(platform::now()).tm_wday;

  // Read first: an emptied bundle that a flow file still lists stays, and a
  // bundle listed already needs no second line.
  bso::Listed listed;
  bso::FlowResult flows = bso::read_flow_files(place, listed, &result.path);
  if (flows.status != bso::FlowStatus::kDone) {
    result.status = flows.status == bso::FlowStatus::kLink ? WriterStatus::kLink : WriterStatus::kFlowFailed;
    result.error = flows.error;
    return result;
  }
  std::vector<Existing> bundles;
  if (!survey(dir, arcmail::base_name(own, link), today, listed, bundles, result)) return result;

  // The newest non-empty bundle takes more while it is small enough.
  const Existing* current = nullptr;
  for (const Existing& e : bundles) {
    if (!e.status.regular || e.status.size == 0) continue;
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
    Placing placing = Placing::kGrown;
    if (name.empty()) {
      bool emptied_one = false;
      name = free_name(own, link, today, bundles, emptied_one);
      placing = emptied_one ? Placing::kEmptied : Placing::kFresh;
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
    if (!put_in_place(temp_path, final_path, placing) ||
        (options.sync && !platform::sync_directory(dir))) {
      result.status = WriterStatus::kWriteFailed;
      result.path = final_path;
      result.error = errno;
      return result;
    }
    result.bundle = platform::absolute_path(final_path);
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
  if (!listed.lists(result.bundle)) {
    std::string flow = bso::flow_name(place, flavour);
    bso::FlowResult added =
        bso::append_flow_line(lock, flow, bso::FlowAction::kTruncate, result.bundle, options.sync);
    if (added.status != bso::FlowStatus::kDone) {
      result.status = added.status == bso::FlowStatus::kLink ? WriterStatus::kLink : WriterStatus::kFlowFailed;
      result.path = flow;
      result.error = added.error;
      return result;
    }
    result.listed_now = true;
  }
  return result;
}

}  // namespace ulvane::bundle
