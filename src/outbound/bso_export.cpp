#include "outbound/bso_export.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "config/setup.h"
#include "outbound/arcmail.h"
#include "outbound/bso.h"
#include "outbound/bso_lock.h"
#include "outbound/bundle_writer.h"
#include "outbound/flow_file.h"
#include "outbound/outbound_packets.h"
#include "packet/packet_format.h"
#include "support/archive_file.h"
#include "support/messages.h"
#include "support/platform.h"

namespace ulvane {

namespace {

// Fresh names tried in a link's directory before giving up.
constexpr uint32_t kNameAttempts = 1000;

struct Staged {
  std::string path;  // in the outbound directory
  std::string name;  // its file-name part
  FidoAddress link;  // the packet header's destination
};

// Addresses as the wire has them: the 16-bit fields.
bool same_node(const FidoAddress& a, const FidoAddress& b) {
  return bso::field16(a.zone) == bso::field16(b.zone) && bso::field16(a.net) == bso::field16(b.net) &&
         bso::field16(a.node) == bso::field16(b.node) && bso::field16(a.point) == bso::field16(b.point);
}

std::string address_text(const FidoAddress& a) {
  char text[64];
  std::snprintf(text, sizeof text, "%d:%d/%d.%d", static_cast<int>(a.zone), static_cast<int>(a.net),
                static_cast<int>(a.node), static_cast<int>(a.point));
  return text;
}

// The last line for a link counts.
Flavour flavour_of(const Settings& s, const FidoAddress& link) {
  Flavour flavour = Flavour::kNormal;
  for (const LinkFlavour& f : s.flavours) {
    if (same_node(f.link, link)) flavour = f.flavour;
  }
  return flavour;
}

Pack pack_of(const Settings& s, const FidoAddress& link) {
  Pack pack = Pack::kNone;
  for (const LinkPack& p : s.packs) {
    if (same_node(p.link, link)) pack = p.pack;
  }
  return pack;
}

// The destination of a finished packet of this system; false for anything
// else (not ours to hand over, or not a packet).
bool read_staged(const Setup& setup, const std::string& path, FidoAddress& link) {
  int fd = platform::open_file(path.c_str(), platform::FileOpen::kReadOnly, nullptr, platform::Links::kRefuse);
  if (fd < 0) return false;
  unsigned char bytes[kPacketHeaderSize];
  bool whole = platform::read_at(fd, 0, bytes, sizeof bytes) == static_cast<int64_t>(sizeof bytes);
  platform::close_file(fd);
  if (!whole) return false;
  PacketHeader h;
  decode_packet_header(bytes, h);
  FidoAddress orig;
  orig.zone = h.orig_zone, orig.net = h.orig_net, orig.node = h.orig_node, orig.point = h.orig_point;
  if (!same_node(orig, setup.main_address)) return false;
  link.zone = h.dest_zone, link.net = h.dest_net, link.node = h.dest_node, link.point = h.dest_point;
  return true;
}

// A file the run would read or write is a symbolic link: the mailer's user
// could point it at any file.
void report_link(const std::string& path) {
  post_message(code::BSO013, path.c_str());
  flush_message();
}

// Lines that name one path, or two, and an errno.
void report_errno(const char* format, const std::string& path, int e) {
  post_message(format, path.c_str(), e, std::strerror(e));
  flush_message();
}
void report_errno(const char* format, const std::string& from, const std::string& to, int e) {
  post_message(format, from.c_str(), to.c_str(), e, std::strerror(e));
  flush_message();
}

std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The whole content of a file; false when it cannot be read.
bool read_whole(const std::string& path, std::string& bytes) {
  int fd = platform::open_file(path.c_str(), platform::FileOpen::kReadOnly, nullptr, platform::Links::kRefuse);
  if (fd < 0) return false;
  int64_t size = platform::file_size(fd);
  bool ok = size >= 0;
  if (ok) {
    bytes.resize(static_cast<size_t>(size));
    ok = platform::read_at(fd, 0, bytes.data(), bytes.size()) == size;
  }
  platform::close_file(fd);
  return ok;
}

// The members of a bundle, name (lowered) and bytes; false when it does not
// read whole.
bool bundle_members(const std::string& path, std::vector<std::pair<std::string, std::string>>& members) {
  int fd = platform::open_file(path.c_str(), platform::FileOpen::kReadOnly, nullptr, platform::Links::kRefuse);
  if (fd < 0) return false;
  bool whole = false;
  {
    ArchiveReader reader;
    bool ok = reader.open(fd);
    while (ok) {
      ArchiveReader::Next next = reader.next();
      if (next == ArchiveReader::Next::kEnd) whole = true;
      if (next != ArchiveReader::Next::kMember || !reader.member_is_file()) break;
      std::string bytes;
      char block[16384];
      int64_t n;
      while ((n = reader.read_data(block, sizeof block)) > 0) bytes.append(block, static_cast<size_t>(n));
      ok = n == 0;
      members.emplace_back(lowered(reader.member_name()), std::move(bytes));
    }
  }
  platform::close_file(fd);
  return whole;
}

// One link's packets, under its busy flag.
class LinkExport {
 public:
  LinkExport(const Setup& setup, const bso::Place& place, const bso::BusyLock& lock, const FidoAddress& link)
      : setup_(setup), place_(place), lock_(lock), link_(link), sync_(setup.sync_to_disk) {}

  // Each returns the packets that failed to go over.
  int hand_over_bare(const std::vector<const Staged*>& packets, Flavour flavour);
  int pack_into_bundles(const std::vector<const Staged*>& packets, Flavour flavour);
  // Of packets, those not yet in a bundle. A killed export may have put some
  // into one already, and perhaps not listed it: the bundle is listed (with
  // flavour) and those staged packets are removed.
  std::vector<const Staged*> settle_bundled(const std::vector<const Staged*>& packets, Flavour flavour,
                                            int& failed);

 private:
  std::string second_name_of(const platform::FileStatus& staged) const;
  bool listed_anywhere(const std::string& path, bool& listed) const;
  int remove_staged(const std::vector<const Staged*>& packets);

  const Setup& setup_;
  const bso::Place& place_;
  const bso::BusyLock& lock_;
  const FidoAddress& link_;
  bool sync_;
};

// The name in the link's directory that a killed export gave the staged file.
std::string LinkExport::second_name_of(const platform::FileStatus& staged) const {
  for (const platform::DirectoryEntry& e : platform::list_directory(place_.directory)) {
    if (e.kind != platform::EntryKind::kRegular) continue;
    std::string path = place_.directory + "/" + e.name;
    platform::FileStatus st;
    if (platform::link_status(path.c_str(), st) && st.device == staged.device && st.inode == staged.inode) {
      return path;
    }
  }
  return std::string();
}

// In a flow file of any flavour: the flavour may have changed since.
bool LinkExport::listed_anywhere(const std::string& path, bool& listed) const {
  bso::Listed all;
  std::string flow;
  bso::FlowResult r = bso::read_flow_files(place_, all, &flow);
  if (r.status == bso::FlowStatus::kLink) {
    report_link(flow);
    return false;
  }
  if (r.status != bso::FlowStatus::kDone) {
    report_errno(code::BSO009, path, flow, r.error);
    return false;
  }
  listed = all.lists(path);
  return true;
}

// Reports a flow-file step that did not succeed; false then.
bool flow_done(const bso::FlowResult& r, const std::string& path, const std::string& flow) {
  if (r.status == bso::FlowStatus::kDone) return true;
  if (r.status == bso::FlowStatus::kLink) {
    report_link(flow);
  } else {
    report_errno(code::BSO009, path, flow, r.status == bso::FlowStatus::kFailed ? r.error : EINVAL);
  }
  return false;
}

int LinkExport::remove_staged(const std::vector<const Staged*>& packets) {
  int failed = 0;
  for (const Staged* p : packets) {
    if (!platform::unlink_file(p->path.c_str()) && errno != ENOENT) {
      post_errno(code::SDI001, p->path.c_str());
      flush_message();
      ++failed;
    }
  }
  return failed;
}

int LinkExport::hand_over_bare(const std::vector<const Staged*>& packets, Flavour flavour) {
  const std::string flow = bso::flow_name(place_, flavour);
  std::vector<const Staged*> listed;
  int failed = 0;
  for (const Staged* p : packets) {
    platform::FileStatus st;
    if (!platform::link_status(p->path.c_str(), st)) continue;  // gone meanwhile: nothing to send
    if (!st.regular) {
      report_link(p->path);  // made a link since it was listed
      ++failed;
      continue;
    }
    std::string target;
    bool already_listed = false;
    if (st.links > 1) {
      // Linked by a killed export, and perhaps listed too.
      target = second_name_of(st);
      if (!target.empty() && !listed_anywhere(target, already_listed)) {
        ++failed;
        continue;
      }
    }
    if (target.empty()) {
      // Its own number in small letters, or the next free one.
      uint32_t number = static_cast<uint32_t>(std::strtoul(p->name.substr(p->name.size() - 12, 8).c_str(), nullptr, 16));
      int error = EEXIST;
      platform::FileStatus there;
      for (uint32_t attempt = 0; attempt < kNameAttempts && error == EEXIST; ++attempt) {
        char name[16];
        std::snprintf(name, sizeof name, "%08x.pkt", number + attempt);
        target = place_.directory + "/" + name;
        error = platform::link_file(p->path.c_str(), target.c_str()) == 0 ? 0 : errno;
        // A symbolic link at a name the packet would take is no name taken by chance.
        if (error == EEXIST && platform::link_status(target.c_str(), there) && there.symlink) error = ELOOP;
      }
      if (error == ELOOP) {
        report_link(target);
        ++failed;
        continue;
      }
      if (error != 0) {
        report_errno(code::BSO008, p->path, target, error);
        ++failed;
        continue;
      }
    }
    if (!already_listed) {
      // Still staged on failure; the next export finds the second name and lists it.
      if (!flow_done(bso::append_flow_line(lock_, flow, bso::FlowAction::kDelete, target, sync_), target, flow)) {
        ++failed;
        continue;
      }
    }
    listed.push_back(p);
  }
  if (listed.empty()) return failed;
  // The new names and the flow file stay after a power failure before the
  // staged names go.
  if (sync_ && !platform::sync_directory(place_.directory)) {
    int e = errno;
    post_message(code::EFL012, place_.directory.c_str(), e, std::strerror(e));
    flush_message();
    return failed + static_cast<int>(listed.size());
  }
  failed += remove_staged(listed);
  post_message(code::BSO002, static_cast<int>(listed.size()), address_text(link_).c_str(), flow.c_str());
  flush_message();
  return failed;
}

const char* writer_reason(bundle::WriterStatus status) {
  switch (status) {
    case bundle::WriterStatus::kDone: return "done";
    case bundle::WriterStatus::kNotLocked: return "the busy flag is not held";
    case bundle::WriterStatus::kBadMember: return "a packet name is no member name";
    case bundle::WriterStatus::kNoFreeName: return "all 36 bundle names of the day are taken";
    case bundle::WriterStatus::kReadFailed: return "a packet could not be read";
    case bundle::WriterStatus::kWriteFailed: return "the bundle could not be written";
    case bundle::WriterStatus::kFlowFailed: return "the bundle could not be listed";
    case bundle::WriterStatus::kLink: return "a symbolic link";
  }
  return "unknown";
}

std::vector<const Staged*> LinkExport::settle_bundled(const std::vector<const Staged*>& packets,
                                                      Flavour flavour, int& failed) {
  std::vector<const Staged*> left = packets;
  std::string base = arcmail::base_name(setup_.main_address, link_);
  for (const platform::DirectoryEntry& e : platform::list_directory(place_.directory)) {
    if (left.empty()) break;
    const std::string& name = e.name;
    if (e.kind != platform::EntryKind::kRegular || !arcmail::is_arcmail_name(name) ||
        lowered(name.substr(0, 8)) != base) {
      continue;
    }
    std::string path = place_.directory + "/" + name;
    std::vector<std::pair<std::string, std::string>> members;
    if (!bundle_members(path, members)) continue;  // sent and truncated, or not ours to judge
    std::vector<const Staged*> inside;
    for (const Staged* p : left) {
      std::string member = lowered(p->name);
      std::string bytes;
      for (const auto& [n, b] : members) {
        if (n == member && read_whole(p->path, bytes) && bytes == b) {
          inside.push_back(p);
          break;
        }
      }
    }
    if (inside.empty()) continue;
    bool listed = false;
    if (!listed_anywhere(path, listed)) {
      failed += static_cast<int>(inside.size());
    } else if (!listed) {
      std::string flow = bso::flow_name(place_, flavour);
      listed = flow_done(bso::append_flow_line(lock_, flow, bso::FlowAction::kTruncate, path, sync_), path, flow);
      if (!listed) failed += static_cast<int>(inside.size());
    }
    if (listed) {
      failed += remove_staged(inside);
      post_message(code::BSO002, static_cast<int>(inside.size()), address_text(link_).c_str(), path.c_str());
      flush_message();
    }
    std::erase_if(left, [&](const Staged* p) { return std::find(inside.begin(), inside.end(), p) != inside.end(); });
  }
  return left;
}

int LinkExport::pack_into_bundles(const std::vector<const Staged*>& packets, Flavour flavour) {
  bundle::WriterOptions options;
  options.sync = sync_;
  int failed = 0;
  size_t at = 0;
  while (at < packets.size()) {
    // About one bundle's worth at a time: a link that was busy for long has
    // many packets waiting.
    std::vector<const Staged*> chunk;
    std::vector<bundle::Packet> members;
    uint64_t size = 0;
    for (; at < packets.size() && (chunk.empty() || size < options.max_size); ++at) {
      platform::FileStatus st;
      if (!platform::link_status(packets[at]->path.c_str(), st)) continue;
      chunk.push_back(packets[at]);
      members.push_back(bundle::Packet{packets[at]->path, lowered(packets[at]->name)});
      size += st.size;
    }
    if (chunk.empty()) break;
    bundle::WriterResult r =
        bundle::add_to_bundle(lock_, place_, flavour, setup_.main_address, link_, members, options);
    if (!r.passed_over.empty()) {
      post_message(code::BSO011, r.passed_over.c_str());
      flush_message();
    }
    if (r.status == bundle::WriterStatus::kLink) {
      report_link(r.path);
      failed += static_cast<int>(chunk.size());
      continue;
    }
    if (r.status != bundle::WriterStatus::kDone) {
      // In a bundle that is in place but not listed, the packets stay staged
      // as well: the bundle is listed only should it take packets again.
      int e = r.error;
      std::string why = !r.text.empty() ? r.text : (e != 0 ? std::strerror(e) : "");
      post_message(code::BSO010, address_text(link_).c_str(), writer_reason(r.status), r.path.c_str(), e,
                   why.c_str());
      flush_message();
      failed += static_cast<int>(chunk.size());
      continue;
    }
    failed += remove_staged(chunk);
    post_message(code::BSO002, static_cast<int>(chunk.size()), address_text(link_).c_str(), r.bundle.c_str());
    flush_message();
  }
  return failed;
}

// A flow file of the link (of any flavour) that is a symbolic link, or "".
std::string symlinked_flow_file(const bso::Place& place) {
  for (Flavour f : bso::kAllFlavours) {
    std::string flow = bso::flow_name(place, f);
    platform::FileStatus st;
    if (platform::link_status(flow.c_str(), st) && st.symlink) return flow;
  }
  return std::string();
}

int export_link(const Setup& setup, const std::string& root, const FidoAddress& link,
                const std::vector<const Staged*>& packets, bool leftovers, int& busy) {
  const Settings& s = setup;
  const int count = static_cast<int>(packets.size());
  bso::Place place;
  if (!bso::place_of(root, s.main_address.zone, link, place)) {
    for (const Staged* p : packets) {
      post_message(code::BSO007, p->path.c_str(), address_text(link).c_str(), root.c_str());
      flush_message();
    }
    return count;
  }
  errno = 0;
  if (!bso::make_place_directories(place)) {
    report_errno(code::BSO006, place.directory, errno);
    return count;
  }
  bso::BusyLock lock;
  std::string flag = bso::busy_name(place);
  switch (lock.acquire(flag)) {
    case bso::LockStatus::kBusy:
      post_message(code::BSO003, address_text(link).c_str(), flag.c_str(), count);
      flush_message();
      busy += count;
      return 0;
    case bso::LockStatus::kLink:
      report_link(flag);
      return count;
    case bso::LockStatus::kFailed:
      report_errno(code::BSO005, flag, lock.error());
      return count;
    case bso::LockStatus::kTaken: break;
  }
  if (lock.took_stale()) {
    post_message(code::BSO004, flag.c_str());
    flush_message();
  }
  // Looked at before anything is linked or bundled for the link, so that
  // nothing half-handed-over waits for the link to be mended.
  std::string linked_flow = symlinked_flow_file(place);
  if (!linked_flow.empty()) {
    report_link(linked_flow);
    return count;
  }
  LinkExport out(setup, place, lock, link);
  Flavour flavour = flavour_of(s, link);
  if (pack_of(s, link) == Pack::kZip) {
    int failed = 0;
    std::vector<const Staged*> left = leftovers ? out.settle_bundled(packets, flavour, failed) : packets;
    return failed + out.pack_into_bundles(left, flavour);
  }
  return out.hand_over_bare(packets, flavour);
}

}  // namespace

int export_staged_packets(const Setup& setup, bool leftovers, int* stayed) {
  std::string root = bso::absolute_path(setup.binkley_outbound.view());
  std::vector<Staged> staged;
  for (const std::string& path : outbound_packet_paths(setup)) {
    Staged p;
    p.path = path;
    size_t slash = path.rfind('/');
    p.name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (read_staged(setup, path, p.link)) staged.push_back(std::move(p));
  }
  // Link by link, in the name order of their first packets.
  int failed = 0;
  int busy = 0;
  std::vector<bool> done(staged.size(), false);
  for (size_t i = 0; i < staged.size(); ++i) {
    if (done[i]) continue;
    std::vector<const Staged*> packets;
    for (size_t j = i; j < staged.size(); ++j) {
      if (!done[j] && same_node(staged[j].link, staged[i].link)) {
        packets.push_back(&staged[j]);
        done[j] = true;
      }
    }
    failed += export_link(setup, root, staged[i].link, packets, leftovers, busy);
  }
  if (stayed) *stayed = failed + busy;
  return failed;
}

}  // namespace ulvane
