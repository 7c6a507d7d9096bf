#include "run/retoss.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "config/config_reader.h"
#include "config/setup.h"
#include "msgbase/kit.h"
#include "msgbase/msg_format.h"
#include "msgbase/squish_format.h"
#include "packet/packet_format.h"
#include "run/run_lock.h"
#include "support/ascii.h"
#include "support/messages.h"
#include "support/platform.h"

namespace ulvane {

namespace {

using msgapi::MsgAddress;
using msgapi::MsgHeader;

constexpr char kUsageText[] =
    "usage: ulvane-retoss [-c<file>] <inbound-directory>\n"
    "  writes the bad mail of the configuration's BadArea as packets into the\n"
    "  inbound directory and takes it out of the bad area, for the next toss\n"
    "  -c<file>  configuration file (default ULVANE.CFG)\n";

constexpr std::string_view kBadMailTag = "BADMAIL:";
constexpr std::string_view kFromTag = "; FROM ";

// One number of the sender's address as the toss printed it: the 16-bit build
// prints values above 32767 as negative ones. Kept to its 16 bits.
bool read_word(std::string_view& s, char stop, uint16_t* value) {
  bool negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  uint32_t v = 0;
  size_t i = 0;
  for (; i < s.size() && ascii::is_digit(s[i]); ++i) {
    v = v * 10 + static_cast<uint32_t>(s[i] - '0');
    if (v > 0xFFFF) return false;
  }
  if (i == 0 || (negative && v > 0x8000)) return false;
  s.remove_prefix(i);
  if (stop) {
    if (s.empty() || s[0] != stop) return false;
    s.remove_prefix(1);
  }
  *value = static_cast<uint16_t>(negative ? 0x10000 - v : v);
  return true;
}

// "BADMAIL: <why>; FROM zone:net/node.point", blanks allowed at its end only.
bool read_sender(std::string_view kludge, MsgAddress* sender) {
  size_t at = kludge.rfind(kFromTag);
  if (at == std::string_view::npos) return false;
  std::string_view s = kludge.substr(at + kFromTag.size());
  MsgAddress a;
  if (!read_word(s, ':', &a.zone) || !read_word(s, '/', &a.net) || !read_word(s, '.', &a.node) ||
      !read_word(s, 0, &a.point)) {
    return false;
  }
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (!s.empty()) return false;
  *sender = a;
  return true;
}

}  // namespace

bool rebuild_bad_mail(std::string_view control, std::string_view text, MsgAddress* sender,
                      std::string* packet_text) {
  std::string rebuilt;
  bool found = false;
  MsgAddress from;
  std::string_view rest = control;
  while (!rest.empty()) {
    size_t end = rest.find('\x01', 1);
    std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (entry[0] == '\x01') entry.remove_prefix(1);
    if (!found && entry.substr(0, kBadMailTag.size()) == kBadMailTag) {
      if (!read_sender(entry, &from)) return false;
      found = true;
      continue;
    }
    if (entry.substr(0, 5) != "AREA:") rebuilt += '\x01';
    rebuilt.append(entry);
    rebuilt += '\r';
  }
  if (!found) return false;
  rebuilt.append(text);
  *sender = from;
  packet_text->swap(rebuilt);
  return true;
}

namespace {

struct Arguments {
  std::string config = "ULVANE.CFG";
  std::string inbound;  // ends with "/"
};

bool parse_arguments(int argc, char** argv, Arguments& a) {
  bool have_inbound = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (arg.size() > 2 && arg.substr(0, 2) == "-c") {
      a.config = arg.substr(2);
    } else if (!arg.empty() && arg[0] != '-' && !have_inbound) {
      a.inbound = arg;
      have_inbound = true;
    } else {
      return false;
    }
  }
  if (have_inbound && a.inbound.back() != '/') a.inbound += '/';
  return have_inbound;
}

// The packet of one sending system: its header and packed messages; the
// terminator is added when it is written.
struct SenderPacket {
  MsgAddress sender;
  std::string bytes;
  int messages = 0;
  std::string temporary;  // once it is written, until it has its name
  std::string name;       // once it is in place
};

struct Retoss {
  Settings settings;
  std::string area_path;
  bool squish = false;
  std::string inbound;
  std::time_t started = 0;
  std::vector<SenderPacket> packets;  // in the order their senders first occur
  std::vector<uint32_t> retossed;     // message numbers
  int others = 0;                     // messages that stay in a *.MSG bad area
};

// From the sender, with its packet password when it has one: the toss checks it.
PacketHeader packet_header(const Retoss& r, const MsgAddress& sender) {
  FidoAddress from = r.settings.main_address;
  from.zone = to_platform_int(sender.zone);
  from.net = to_platform_int(sender.net);
  from.node = to_platform_int(sender.node);
  from.point = to_platform_int(sender.point);
  const LinkPassword* password = r.settings.password_for(from);
  return our_packet_header(from, r.settings.main_address, platform::local_time(r.started),
                           password ? password->password : nullptr);
}

SenderPacket& packet_of(Retoss& r, const MsgAddress& sender) {
  for (SenderPacket& p : r.packets) {
    if (p.sender == sender) return p;
  }
  SenderPacket& p = r.packets.emplace_back();
  p.sender = sender;
  unsigned char header[kPacketHeaderSize];
  encode_packet_header(packet_header(r, sender), header);
  p.bytes.assign(reinterpret_cast<const char*>(header), sizeof header);
  return p;
}

// The packed message as the sender packed it for this system.
void append_message(Retoss& r, const MsgAddress& sender, const MsgHeader& h, const std::string& text) {
  SenderPacket& p = packet_of(r, sender);
  const FidoAddress& me = r.settings.main_address;
  PackedMessage m;
  m.orig_node = to_platform_int(sender.node);
  m.orig_net = to_platform_int(sender.net);
  m.dest_node = me.node;
  m.dest_net = me.net;
  m.date_text = h.fts_date.c_str();
  m.to_name = h.to.c_str();
  m.from_name = h.from.c_str();
  m.subject = h.subject.c_str();
  EncodedMessageHeader header = encode_message_header(m);
  p.bytes.append(reinterpret_cast<const char*>(header.bytes), header.size);
  p.bytes.append(text);
  p.bytes += '\0';
  ++p.messages;
}

// The kit keeps at most this much of a *.MSG kludge block; a Squish one of
// the toss is far smaller.
constexpr uint32_t kControlRoom = 65536;
constexpr uint32_t kTextChunk = 65536;

// The text up to its first NUL, read in stretches. False when the kit fails,
// or for a text the kit cannot count (4 GiB and more).
bool read_text(msgapi::MessageHandle* m, std::string& text, std::vector<char>& chunk) {
  text.clear();
  uint32_t offset = 0;
  for (;;) {
    int32_t n = msgapi::read_message(m, nullptr, offset, kTextChunk, chunk.data(), 0, nullptr);
    if (n < 0) return false;
    size_t got = static_cast<size_t>(n);
    const void* nul = std::memchr(chunk.data(), 0, got);
    text.append(chunk.data(), nul ? static_cast<size_t>(static_cast<const char*>(nul) - chunk.data()) : got);
    if (nul || got < kTextChunk) return true;
    if (offset > UINT32_MAX - got) return false;
    offset += static_cast<uint32_t>(got);
  }
}

enum class Outcome { kRead, kPassed, kFailed };

// Reads message number; kPassed for a gap of a *.MSG area (no file, or one too
// short to be a message: it holds nothing to retoss) and for its high-water
// message.
Outcome read_one(Retoss& r, msgapi::AreaHandle* area, uint32_t number, MsgHeader& h, std::vector<char>& control,
                 std::string& text, std::vector<char>& chunk) {
  msgapi::MessageHandle* m = msgapi::open_message(area, msgapi::kMessageRead, number);
  if (!m) {
    if (!r.squish && msgapi::msgapierr == msgapi::kErrorMissing) return Outcome::kPassed;
    post_message(code::RTS006, number, r.area_path.c_str(), static_cast<int>(msgapi::msgapierr));
    return Outcome::kFailed;
  }
  bool ok = msgapi::read_message(m, &h, 0, 0, nullptr, kControlRoom, control.data()) >= 0 &&
            read_text(m, text, chunk);
  int error = msgapi::msgapierr;
  msgapi::close_message(m);
  if (!ok) {
    post_message(code::RTS006, number, r.area_path.c_str(), error);
    return Outcome::kFailed;
  }
  control[kControlRoom] = '\0';  // a longer one was cut at the room
  if (!r.squish && h.from.view() == std::string_view(msgapi::kHighWaterName, msgapi::kHighWaterNameLength)) {
    return Outcome::kPassed;
  }
  return Outcome::kRead;
}

// Reads every message of the bad area into the packets. False with a line
// pending: a message that cannot be read, or a Squish base that could not be
// emptied afterwards.
bool collect(Retoss& r, msgapi::AreaHandle* area) {
  uint32_t last = r.squish ? msgapi::message_count(area) : msgapi::highest_message(area);
  std::vector<char> control(kControlRoom + 1);
  std::vector<char> chunk(kTextChunk);
  std::string text, packet_text;
  MsgHeader h;
  for (uint32_t number = 1; number <= last && number != 0; ++number) {
    Outcome outcome = read_one(r, area, number, h, control, text, chunk);
    if (outcome == Outcome::kFailed) return false;
    if (outcome == Outcome::kPassed) continue;
    MsgAddress sender;
    if (!rebuild_bad_mail(control.data(), text, &sender, &packet_text)) {
      // A Squish base is only ever emptied whole.
      if (r.squish) {
        post_message(code::RTS005, r.area_path.c_str(), number);
        return false;
      }
      post_message(code::RTS007, number, r.area_path.c_str());
      flush_message();
      ++r.others;
      continue;
    }
    append_message(r, sender, h, packet_text);
    r.retossed.push_back(number);
  }
  return true;
}

bool read_bad_area(Retoss& r) {
  uint16_t type =
      r.squish ? msgapi::kTypeSquish : static_cast<uint16_t>(msgapi::kTypeMsg | msgapi::kTypeEchomail);
  msgapi::AreaHandle* area = msgapi::open_area(r.area_path.c_str(), msgapi::kAreaOpen, type);
  if (!area) {
    post_message(code::MPR002, r.area_path.c_str(), static_cast<int>(msgapi::msgapierr));
    return false;
  }
  bool ok;
  try {
    ok = collect(r, area);
  } catch (const std::bad_alloc&) {
    size_t held = 0;
    for (const SenderPacket& p : r.packets) held += p.bytes.size();
    post_message(code::ESL001, static_cast<unsigned long>(held));
    ok = false;
  }
  msgapi::close_area(area);
  return ok;
}

// ---- writing the packets ----

// Packet names as the outbound gives them: the seconds of the year and a
// counter, eight hexadecimal digits; a name that exists is never replaced.
constexpr uint32_t kNameAttempts = 4096;

uint32_t name_base(std::time_t t) {
  std::tm tm = platform::local_time(t);
  return static_cast<uint32_t>(((tm.tm_yday * 24 + tm.tm_hour) * 60 + tm.tm_min) * 60 + tm.tm_sec) * 256u;
}

// Creates a file of ours, removing what a retoss killed before its journal
// left under the name: we hold the run lock, so it is ours. EFL001 pending
// when it cannot be made.
platform::UniqueFd create_anew(const std::string& path) {
  platform::unlink_file(path.c_str());
  errno = 0;
  platform::UniqueFd fd(platform::open_file(path.c_str(), platform::FileOpen::kCreateNew));
  if (!fd.valid()) {
    int e = errno;
    post_message(code::EFL001, path.c_str(), "wb", e, std::strerror(e));
  }
  return fd;
}

// Writes the packet whole under a temporary name that no toss takes, and
// syncs it. False with a line pending; nothing is left.
bool write_temporary(Retoss& r, SenderPacket& p, size_t index) {
  std::string temporary = r.inbound + ".retoss-" + std::to_string(index + 1) + ".tmp";
  platform::UniqueFd fd = create_anew(temporary);
  if (!fd.valid()) return false;
  static const char kTerminator[2] = {0, 0};
  const platform::ConstBytes parts[] = {{p.bytes.data(), p.bytes.size()}, {kTerminator, sizeof kTerminator}};
  errno = 0;
  bool ok = platform::write_at(fd.get(), 0, parts, 2);
  if (!ok) {
    post_errno(code::EFL005, temporary.c_str());
  } else if (!platform::sync_file(fd.get())) {
    post_errno(code::EFL011, temporary.c_str());
    ok = false;
  }
  fd.reset();
  if (ok) {
    p.temporary = temporary;
  } else {
    platform::unlink_file(temporary.c_str());
  }
  return ok;
}

// Gives a written packet a fresh name in the inbound directory, never over
// an existing file. False with a line pending; the temporary file stays.
bool give_name(const std::string& inbound, const std::string& temporary, std::time_t started, uint32_t& serial,
               std::string& name_given) {
  for (uint32_t attempt = 0; attempt < kNameAttempts; ++attempt) {
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.pkt", static_cast<unsigned long>(name_base(started) + serial++));
    std::string target = inbound + name;
    errno = 0;
    if (platform::rename_no_replace(temporary.c_str(), target.c_str()) == 0) {
      name_given = target;
      return true;
    }
    if (errno != EEXIST) {
      int e = errno;
      post_message(code::SDI002, temporary.c_str(), target.c_str(), e, std::strerror(e));
      return false;
    }
  }
  std::string pattern = inbound + "*.pkt";
  post_message(code::SDI002, temporary.c_str(), pattern.c_str(), EEXIST, std::strerror(EEXIST));
  return false;
}

// Takes the packets written so far away again, so that the bad area alone
// holds the messages. False when one stays (SDI001 printed).
bool withdraw_packets(Retoss& r) {
  bool all = true;
  for (SenderPacket& p : r.packets) {
    if (!p.temporary.empty()) platform::unlink_file(p.temporary.c_str());
    if (p.name.empty()) continue;
    errno = 0;
    if (!platform::unlink_file(p.name.c_str())) {
      flush_message();
      post_errno(code::SDI001, p.name.c_str());
      flush_message();
      all = false;
    }
  }
  platform::sync_directory(r.inbound);
  return all;
}

// ---- the journal ----
//
// Between the packets' names and the bad area's emptying a kill would leave
// the messages in both places. So once every packet is written, a journal
// beside the bad area lists the temporary packets and what is to leave the
// bad area; whoever takes the run lock next (a toss or a retoss) finishes
// what it lists before anything else, and only then is it removed.
//
//   ulvane-retoss 1
//   squish <messages the base counts>     or   msg
//   packet <absolute path of a temporary packet>   (one per packet)
//   message <number>                               (*.MSG: one per message)

std::string journal_path(std::string area_path) {
  while (area_path.size() > 1 && area_path.back() == '/') area_path.pop_back();
  return area_path + ".retoss";
}

// Written whole under another name, synced, and renamed into place. False
// with a line pending.
bool write_journal(const Retoss& r) {
  std::string text = "ulvane-retoss 1\n";
  text += r.squish ? "squish " + std::to_string(r.retossed.size()) + "\n" : std::string("msg\n");
  for (const SenderPacket& p : r.packets) {
    std::string path = platform::absolute_path(p.temporary);
    if (path.empty()) {
      post_errno(code::EFL005, journal_path(r.area_path).c_str());
      return false;
    }
    text += "packet " + path + "\n";
  }
  if (!r.squish) {
    for (uint32_t number : r.retossed) text += "message " + std::to_string(number) + "\n";
  }
  std::string path = journal_path(r.area_path);
  errno = 0;
  if (!platform::replace_file(path, text, true)) {
    post_errno(code::EFL005, path.c_str());
    return false;
  }
  return true;
}

void remove_journal(const std::string& area_path) {
  std::string path = journal_path(area_path);
  platform::unlink_file(path.c_str());
  size_t slash = path.rfind('/');
  platform::sync_directory(slash == std::string::npos ? "." : path.substr(0, slash + 1));
}

bool write_packets(Retoss& r) {
  for (size_t i = 0; i < r.packets.size(); ++i) {
    if (!write_temporary(r, r.packets[i], i)) return false;
  }
  return true;
}

// The packets take their names; the names must last before the messages
// leave the bad area.
bool name_packets(Retoss& r) {
  uint32_t serial = 0;
  for (SenderPacket& p : r.packets) {
    if (!give_name(r.inbound, p.temporary, r.started, serial, p.name)) return false;
    p.temporary.clear();
  }
  errno = 0;
  if (!platform::sync_directory(r.inbound)) {
    post_errno(code::EFL012, r.inbound.c_str());
    return false;
  }
  return true;
}

// ---- emptying the bad area ----

// The number of a *.MSG file name, "<digits>.msg" in any case; 0 for others.
uint32_t message_number_of(std::string_view name) {
  size_t digits = 0;
  uint32_t n = 0;
  while (digits < name.size() && ascii::is_digit(name[digits])) {
    n = n * 10 + static_cast<uint32_t>(name[digits] - '0');
    if (n > msgapi::kMaxMessageNumber) return 0;
    ++digits;
  }
  std::string_view suffix = name.substr(digits);
  if (digits == 0 || suffix.size() != 4 || suffix[0] != '.') return 0;
  for (size_t i = 1; i < 4; ++i) {
    if (ascii::to_lower(suffix[i]) != ".msg"[i]) return 0;
  }
  return n;
}

// Unlinks the message file of number as the kit finds it: n.msg, n.MSG, or
// another spelling of the number (looked for only when neither is there).
bool remove_message_file(const std::string& dir, uint32_t number) {
  std::vector<std::string> names{std::to_string(number) + ".msg", std::to_string(number) + ".MSG"};
  for (size_t i = 0; i < names.size(); ++i) {
    std::string path = dir + names[i];
    errno = 0;
    if (platform::unlink_file(path.c_str())) return true;
    if (errno != ENOENT) {
      post_errno(code::SDI001, path.c_str());
      return false;
    }
    if (i == 1) {
      for (const std::string& name : platform::list_regular_files(dir)) {
        if (message_number_of(name) == number) names.push_back(name);
      }
    }
  }
  return true;  // gone already
}

bool remove_message_files(const std::string& area_path, const std::vector<uint32_t>& numbers) {
  std::string dir = area_path;
  if (dir.back() != '/') dir += '/';
  bool all = true;
  for (uint32_t number : numbers) {
    if (!remove_message_file(dir, number)) {
      flush_message();
      all = false;
    }
  }
  platform::sync_directory(dir);
  return all;
}

// Empties the Squish base in place into the base the kit creates: the header
// of a new base first, then the data file cut to it, then the index emptied.
// Every step leaves a base that readers open: once the header counts no
// message, the frames and index entries behind it are only slack. In place,
// as every Squish writer updates a base, so that its lock, its owner and mode,
// and the programs holding it open keep to the same files. Done under the
// base lock, and only while the base still counts the messages that were
// read, or none (emptied already by a retoss that was stopped, or cut to
// nothing by a retoss of an earlier version). False, with a line pending
// after a failing call.
bool empty_squish_base(const std::string& area_path, size_t retossed) {
  std::string data = area_path + ".sqd";
  std::string index = area_path + ".sqi";
  errno = 0;
  platform::UniqueFd data_fd(platform::open_file(data.c_str(), platform::FileOpen::kReadWrite));
  platform::UniqueFd index_fd(platform::open_file(index.c_str(), platform::FileOpen::kReadWrite));
  if (!data_fd.valid() || !index_fd.valid()) {
    int e = errno;
    post_message(code::EFL001, data_fd.valid() ? index.c_str() : data.c_str(), "r+b", e, std::strerror(e));
    return false;
  }
  errno = 0;
  if (!platform::lock_first_byte(data_fd.get())) {
    int e = errno;
    post_message(code::EFL001, data.c_str(), "r+b", e, std::strerror(e));
    return false;
  }
  unsigned char raw[msgapi::SquishBaseHeader::kEncodedLength];
  msgapi::SquishBaseHeader h;
  int64_t got = platform::read_at(data_fd.get(), 0, raw, sizeof raw);
  bool whole = got == static_cast<int64_t>(sizeof raw);
  if (whole) msgapi::decode_base_header(raw, &h);
  // Changed since it was read: what it holds now was not all retossed.
  bool ok = got == 0 || (whole && (h.message_count == retossed || h.message_count == 0));
  if (ok) {
    // Synced before the cut: a cut on disk before the header would leave the
    // old header pointing past the end of the file.
    msgapi::encode_base_header(msgapi::new_base_header(area_path), raw);
    errno = 0;
    if (!(platform::write_at(data_fd.get(), 0, raw, sizeof raw) && platform::sync_file(data_fd.get()) &&
          platform::truncate_file(data_fd.get(), sizeof raw) && platform::sync_file(data_fd.get()))) {
      post_errno(code::EFL005, data.c_str());
      ok = false;
    }
  }
  if (ok && !(platform::truncate_file(index_fd.get(), 0) && platform::sync_file(index_fd.get()))) {
    post_errno(code::EFL005, index.c_str());
    ok = false;
  }
  platform::unlock_first_byte(data_fd.get());
  return ok;
}

// ---- the run ----

enum class Presence { kMissing, kEmpty, kPresent };

// A Squish base whose data file is shorter than a header holds no message.
Presence bad_area_presence(const Retoss& r) {
  int64_t size = 0;
  std::string probe = r.squish ? r.area_path + ".sqd" : r.area_path;
  platform::FileKind kind = platform::file_kind(probe.c_str(), &size);
  if (kind == platform::FileKind::kUnknown) return Presence::kMissing;
  if (r.squish && kind == platform::FileKind::kRegular &&
      size < static_cast<int64_t>(msgapi::SquishBaseHeader::kEncodedLength)) {
    return Presence::kEmpty;
  }
  return Presence::kPresent;
}

void report_done(const Retoss& r) {
  post_message(code::RTS004, static_cast<int>(r.retossed.size()), r.area_path.c_str(),
               static_cast<int>(r.packets.size()), r.others);
  flush_message();
}

// Reads the bad area, writes the packets, empties the area. False with the
// failing line pending.
bool retoss(Retoss& r) {
  msgapi::MsgApiSetup kit;
  kit.default_zone = static_cast<uint16_t>(r.settings.main_address.zone);
  if (msgapi::open_kit(kit) != 0) {
    post_message(code::MPR001, static_cast<int>(msgapi::msgapierr));
    return false;
  }
  bool read = read_bad_area(r);
  msgapi::close_kit();
  if (!read) {
    flush_message();
    post_message(code::RTS008, r.area_path.c_str());
    return false;
  }
  // An emptied base: nothing to write, nothing to take away.
  if (r.squish && r.retossed.empty()) return true;
  if (!write_packets(r) || !write_journal(r) || !name_packets(r)) {
    flush_message();
    bool withdrawn = withdraw_packets(r);
    if (withdrawn) remove_journal(r.area_path);
    post_message(withdrawn ? code::RTS008 : code::RTS009, r.area_path.c_str());
    return false;
  }
  for (const SenderPacket& p : r.packets) {
    const MsgAddress& a = p.sender;
    post_message(code::RTS003, p.name.c_str(), p.messages, a.zone, a.net, a.node, a.point);
    flush_message();
  }
  bool emptied = r.retossed.empty() || (r.squish ? empty_squish_base(r.area_path, r.retossed.size())
                                                 : remove_message_files(r.area_path, r.retossed));
  // A failure here is the sysop's to mend (RTS009): the journal goes either way.
  remove_journal(r.area_path);
  if (!emptied) {
    flush_message();
    post_message(code::RTS009, r.area_path.c_str());
    return false;
  }
  return true;
}

// What a journal lists; false when it cannot be read as one.
struct Journal {
  bool squish = false;
  size_t squish_count = 0;
  std::vector<std::string> packets;
  std::vector<uint32_t> messages;
};

bool read_journal(const std::string& text, Journal& j) {
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    if (end == std::string_view::npos) return false;  // cut short: never renamed into place so
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  if (lines.size() < 2 || lines[0] != "ulvane-retoss 1") return false;
  auto number = [](std::string_view digits, uint64_t& out) {
    out = 0;
    if (digits.empty() || digits.size() > 10) return false;
    for (char c : digits) {
      if (!ascii::is_digit(c)) return false;
      out = out * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  uint64_t n = 0;
  if (lines[1] == "msg") {
    j.squish = false;
  } else if (lines[1].substr(0, 7) == "squish " && number(lines[1].substr(7), n)) {
    j.squish = true;
    j.squish_count = static_cast<size_t>(n);
  } else {
    return false;
  }
  for (size_t i = 2; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.substr(0, 7) == "packet " && line.size() > 8 && line[7] == '/') {
      j.packets.emplace_back(line.substr(7));
    } else if (line.substr(0, 8) == "message " && number(line.substr(8), n) && n <= msgapi::kMaxMessageNumber) {
      j.messages.push_back(static_cast<uint32_t>(n));
    } else {
      return false;
    }
  }
  return true;
}


bool run(const Arguments& args) {
  auto config = std::make_unique<ConfigRead>();
  read_config_pass1(*config, args.config.c_str());
  if (error_flag) return false;
  if (!config->own_address_seen) {
    post_message(code::ULV007, args.config.c_str());
    return false;
  }
  Retoss r;
  r.settings = settings_of(*config);
  config.reset();
  if (!r.settings.has_bad_area) {
    post_message(code::RTS001, args.config.c_str());
    return false;
  }
  r.area_path = r.settings.bad_area.path.c_str();
  r.squish = r.settings.bad_area.squish;
  r.inbound = args.inbound;
  r.started = platform::now();

  // No toss may read the bad area or the inbound directory meanwhile.
  platform::UniqueFd lock(take_run_lock(r.settings));
  if (!lock.valid()) return false;
  if (!finish_stopped_retoss(r.settings)) return false;

  switch (bad_area_presence(r)) {
    case Presence::kMissing:
      post_message(code::RTS002, r.area_path.c_str());
      flush_message();
      return true;
    case Presence::kEmpty: report_done(r); return true;
    case Presence::kPresent: break;
  }
  if (!retoss(r)) return false;
  report_done(r);
  return true;
}

}  // namespace

bool finish_stopped_retoss(const Settings& settings) {
  if (!settings.has_bad_area) return true;
  std::string area_path = settings.bad_area.path.c_str();
  std::string path = journal_path(area_path);
  constexpr size_t kLargest = 64 * 1024 * 1024;
  std::string text;
  platform::ReadWhole read = platform::read_whole_file(path, kLargest, text);
  if (read == platform::ReadWhole::kMissing) return true;
  Journal j;
  if (read != platform::ReadWhole::kRead || !read_journal(text, j)) {
    // Written whole and renamed into place, so only a hand has been here: the
    // bad area still holds the messages, the packets stay hidden.
    post_message(code::RTS010, path.c_str());
    flush_message();
    return true;
  }
  // Packets still under their temporary names take theirs now.
  int named = 0;
  uint32_t serial = 0;
  std::time_t now = platform::now();
  for (const std::string& temporary : j.packets) {
    int64_t size = 0;
    if (platform::file_kind(temporary.c_str(), &size) == platform::FileKind::kUnknown) continue;
    std::string inbound = temporary.substr(0, temporary.rfind('/') + 1);
    std::string name;
    if (!give_name(inbound, temporary, now, serial, name)) return false;
    errno = 0;
    if (!platform::sync_directory(inbound)) {
      post_errno(code::EFL012, inbound.c_str());
      return false;
    }
    ++named;
  }
  bool emptied = j.squish ? empty_squish_base(area_path, j.squish_count) : remove_message_files(area_path, j.messages);
  remove_journal(area_path);
  if (!emptied) {
    // The packets are in place; what stays in the bad area is the sysop's to
    // remove, as after a retoss that could not empty it.
    if (!error_flag) post_message(code::RTS009, area_path.c_str());
    flush_message();
    return true;
  }
  post_message(code::RTS011, named, area_path.c_str());
  flush_message();
  return true;
}

int run_retoss(int argc, char** argv) {
  // A log of a killed run must hold every line printed before it.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  error_flag = 0;
  Arguments args;
  if (!parse_arguments(argc, argv, args)) {
    std::fputs(kUsageText, stdout);
    return 1;
  }
  bool ok = run(args);
  flush_message();
  std::fflush(stdout);
  return ok ? 0 : 1;
}

}  // namespace ulvane
