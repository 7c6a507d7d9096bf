// *.MSG directories: the per-area operations of the kit, one file per message.
//
// Other programs create, read and rewrite message files in the same directory
// at the same time. A new message is written whole into a file that no name
// shows, an unnamed file or, where the file system has none, one under a
// hidden temporary name; when it is closed it is linked to its number, never
// over an existing file: when the number was taken meanwhile, the directory is
// listed again and the next free number is tried. So a kill leaves no empty or
// partial file under a number, only at most a temporary name, which opening
// the area removes once its process is gone. The numbers present are kept in
// two bitmaps sized to the highest number in use.
// A message file is read with one request when it is opened: its first block
// holds the whole file of a usual message, and its length tells the size of a
// small file, so neither a stat nor a read at the end is spent. Bytes behind
// the block (a long kludge block or text) are read from the file in chunks;
// a kludge block of any length costs no more than the control information
// kept from it.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/area_ops.h"
#include "msgbase/message_block.h"
#include "msgbase/msg_format.h"
#include "support/ascii.h"
#include "support/platform.h"

namespace ulvane::msgapi {
namespace {

constexpr uint32_t kFileHeaderLength = MsgFileHeader::kEncodedLength;
constexpr size_t kChunk = 4096;
// Control information kept from one message; kludges beyond it are skipped.
constexpr size_t kMaxControl = 65536;

// The message numbers present, one bit each, as many words as the highest
// number needs: an area costs memory by the numbers in use, not by the
// largest number possible.
class NumberSet {
 public:
  void clear() { words_.clear(); }
  bool test(uint32_t n) const { return n / 64 < words_.size() && (words_[n / 64] >> (n % 64)) & 1; }
  void set(uint32_t n) {
    if (n > kMaxMessageNumber) return;
    if (n / 64 >= words_.size()) words_.resize(n / 64 + 1, 0);
    words_[n / 64] |= uint64_t{1} << (n % 64);
  }
  void reset(uint32_t n) {
    if (n / 64 < words_.size()) words_[n / 64] &= ~(uint64_t{1} << (n % 64));
  }
  uint32_t count() const {
    uint32_t total = 0;
    for (uint64_t word : words_) total += static_cast<uint32_t>(__builtin_popcountll(word));
    return total;
  }
  uint32_t highest() const {
    for (size_t w = words_.size(); w-- > 0;) {
      if (words_[w]) return static_cast<uint32_t>(w * 64 + 63 - static_cast<uint32_t>(__builtin_clzll(words_[w])));
    }
    return 0;
  }

 private:
  std::vector<uint64_t> words_;
};

struct MsgArea {
  std::string dir;  // ends with '/'
  bool echomail = false;
  NumberSet messages;  // files of at least a header's length
  NumberSet taken;     // every message file name, whatever its size or case
  uint32_t count = 0;
  uint32_t highest = 0;
  uint32_t high_water = 0;
  uint32_t stored_high_water = 0;  // as read from the high-water message
  bool high_water_stored = false;  // message 1 is a high-water message
  bool high_water_set = false;
  bool temporary_names = false;  // the file system has no unnamed files
  bool batch_open = false;
  bool batch_failed = false;  // a message closed in the batch got no number: end_batch reports it
};

// A new file of an area's directory that no name shows until it is whole:
// unnamed, or under a hidden temporary name where the file system has no
// unnamed files. Closed when it goes; a file that got no name goes with it.
class NewFile {
 public:
  NewFile() = default;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() { close(); }

  [[nodiscard]] bool open(MsgArea& a);
  int fd() const { return fd_; }
  // Gives the file the name path, never over an existing file: false with
  // errno EEXIST then.
  [[nodiscard]] bool name(const std::string& path);
  void close();

 private:
  int fd_ = -1;
  std::string temporary_;  // its temporary name until it is named; empty when unnamed
};

struct MsgMessage {
  int fd = -1;  // created: the NewFile's
  uint32_t number = 0;  // created: 0 until it is named
  bool created = false;
  NewFile file;  // created
  bool first_write_done = false;
  bool write_failed = false;
  bool naming_failed = false;
  uint64_t end = 0;  // created: bytes written
  MessageBlock block;       // opened messages: the file's first bytes
  bool parsed = false;
  MsgHeader header;
  std::string control;
  uint64_t text_start = 0;
};

MsgArea& area_of(AreaHandle* area) { return *static_cast<MsgArea*>(area->impl); }
MsgMessage& message_of(MessageHandle* message) { return *static_cast<MsgMessage*>(message->impl); }

// The number of a message file name "<digits>.msg" (any case), or 0.
uint32_t number_of(const char* name) {
  uint32_t n = 0;
  const char* p = name;
  for (; ascii::is_digit(*p); ++p) {
    n = n * 10 + static_cast<uint32_t>(*p - '0');
    if (n > kMaxMessageNumber) return 0;
  }
  bool msg = p[0] == '.' && ascii::to_lower(p[1]) == 'm' && ascii::to_lower(p[2]) == 's' &&
             ascii::to_lower(p[3]) == 'g';
  if (p == name || !msg || p[4] != '\0') return 0;
  return n;
}

std::string file_name(const MsgArea& a, uint32_t number) { return a.dir + std::to_string(number) + ".msg"; }

// ---- new files ----

// Temporary names are ".ulvane-<process id>-<serial>.tmp".
constexpr std::string_view kTemporaryPrefix = ".ulvane-";
constexpr std::string_view kTemporarySuffix = ".tmp";
uint32_t temporary_serial = 0;

// The process whose temporary name this is, or 0 when it is none.
int temporary_owner(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) return 0;
  name = name.substr(kTemporaryPrefix.size(), name.size() - kTemporaryPrefix.size() - kTemporarySuffix.size());
  int pid = 0;
  size_t i = 0;
  for (; i < name.size() && ascii::is_digit(name[i]) && pid < 100000000; ++i) pid = pid * 10 + (name[i] - '0');
  bool serial = i + 1 < name.size() && name[i] == '-';
  for (size_t k = i + 1; serial && k < name.size(); ++k) serial = ascii::is_digit(name[k]);
  return i > 0 && serial ? pid : 0;
}

uint16_t error_of(int os_error) { return os_error == ENOENT ? kErrorMissing : kErrorWrite; }

bool NewFile::open(MsgArea& a) {
  if (!a.temporary_names) {
    fd_ = platform::open_unnamed_file(a.dir);
    if (fd_ >= 0) return true;
    if (errno != EOPNOTSUPP) return fail(error_of(errno));
    a.temporary_names = true;
  }
  // An existing name is never taken over: its file may still be written.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = a.dir;
    name.append(kTemporaryPrefix);
    name += std::to_string(platform::process_id()) + '-' + std::to_string(++temporary_serial);
    name.append(kTemporarySuffix);
    platform::FileError error;
    fd_ = platform::open_file(name.c_str(), platform::FileOpen::kCreateNew, &error);
    if (fd_ >= 0) {
      temporary_.swap(name);
      return true;
    }
    if (error != platform::FileError::kExists) return fail(error_of(errno));
  }
  return fail(kErrorWrite);
}

bool NewFile::name(const std::string& path) {
  if (temporary_.empty()) return platform::link_unnamed_file(fd_, path.c_str()) == 0;
  if (platform::rename_no_replace(temporary_.c_str(), path.c_str()) != 0) return false;
  temporary_.clear();
  return true;
}

void NewFile::close() {
  platform::close_file(fd_);
  fd_ = -1;
  if (!temporary_.empty()) platform::unlink_file(temporary_.c_str());
  temporary_.clear();
}

// Lists the message files; with leftovers, also the temporary names of
// processes that are gone.
bool list_directory(MsgArea& a, std::vector<std::string>* leftovers = nullptr) {
  a.messages.clear();
  a.taken.clear();
  std::function<void(const char*)> hidden;
  if (leftovers) {
    hidden = [leftovers](const char* name) {
      int owner = temporary_owner(name);
      if (owner != 0 && !platform::process_alive(owner)) leftovers->emplace_back(name);
    };
  }
  bool ok = platform::for_each_file(
      a.dir, [](const char* name) { return number_of(name) != 0; },
      [&a](const char* name, uint64_t size) {
        uint32_t n = number_of(name);
        a.taken.set(n);
        if (size >= kFileHeaderLength) a.messages.set(n);
      },
      hidden);
  if (!ok) return fail(kErrorMissing);
  a.count = a.messages.count();
  a.highest = a.messages.highest();
  return true;
}

// Opens message file number n under whatever case of ".msg" it has on disk.
// *path, when given, is the name last tried (errno tells why it failed).
int open_number(const MsgArea& a, uint32_t n, platform::FileOpen how, platform::FileError* error,
                std::string* path = nullptr) {
  std::string name = file_name(a, n);
  int fd = platform::open_file(name.c_str(), how, error);
  if (fd < 0 && *error == platform::FileError::kMissing) {
    name.replace(name.size() - 3, 3, "MSG");
    fd = platform::open_file(name.c_str(), how, error);
  }
  if (fd < 0 && *error == platform::FileError::kMissing) {
    std::string found;
    platform::for_each_file(
        a.dir, [n](const char* file) { return number_of(file) == n; },
        [&found](const char* file, uint64_t) { found = file; });
    if (!found.empty()) {
      name = a.dir + found;
      fd = platform::open_file(name.c_str(), how, error);
    }
  }
  if (path) path->swap(name);
  return fd;
}

// Opens an existing message file for writing where allowed, else for reading.
int open_number_best(const MsgArea& a, uint32_t n, bool write, platform::FileError* error, std::string* path) {
  if (write) {
    int fd = open_number(a, n, platform::FileOpen::kReadWrite, error, path);
    if (fd >= 0 || *error == platform::FileError::kMissing) return fd;
  }
  return open_number(a, n, platform::FileOpen::kReadOnly, error, path);
}

bool is_high_water_message(const unsigned char raw[kFileHeaderLength]) {
  MsgFileHeader h;
  decode_msg_file_header(raw, &h);
  return h.from == std::string_view(kHighWaterName, kHighWaterNameLength);
}

// ---- writing ----

bool contains(std::string_view haystack, std::string_view needle, bool ignore_case) {
  if (needle.size() > haystack.size()) return false;
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() &&
           (ignore_case ? ascii::to_lower(haystack[i + k]) == ascii::to_lower(needle[k])
                        : haystack[i + k] == needle[k])) {
      ++k;
    }
    if (k == needle.size()) return true;
  }
  return false;
}

void append_format(std::string* out, const char* format, unsigned a, unsigned b = 0, unsigned c = 0,
                   unsigned d = 0, unsigned e = 0, unsigned f = 0) {
  char line[96];
  int n = std::snprintf(line, sizeof line, format, a, b, c, d, e, f);
  if (n > 0) out->append(line, std::min(static_cast<size_t>(n), sizeof line - 1));
}

// The bytes before the text of a new message: the header, the kludges derived
// from it, and the control information as lines.
std::string message_head(const MsgHeader& header, std::string_view control) {
  std::string head(kFileHeaderLength, '\0');
  encode_msg_file_header(file_header_from(header), reinterpret_cast<unsigned char*>(head.data()));
  control = control.substr(0, control.find('\0'));
  uint16_t zone = kit_setup().default_zone;
  const MsgAddress& o = header.orig;
  const MsgAddress& d = header.dest;
  if ((o.zone != zone || d.zone != zone) && !contains(control, "\x01INTL", true)) {
    append_format(&head, "\x01INTL %u:%u/%u %u:%u/%u\r", d.zone, d.net, d.node, o.zone, o.net, o.node);
  }
  if (o.point != 0 && !contains(control, "\x01" "FMPT", false)) append_format(&head, "\x01" "FMPT %u\r", o.point);
  if (d.point != 0 && !contains(control, "\x01TOPT", false)) append_format(&head, "\x01TOPT %u\r", d.point);
  while (!control.empty()) {
    size_t end = control.find('\x01', 1);
    std::string_view kludge = control.substr(0, end);
    control = end == std::string_view::npos ? std::string_view() : control.substr(end);
    if (!kludge.empty() && kludge[0] == '\x01') kludge.remove_prefix(1);
    if (kludge.empty()) continue;
    if (kludge.substr(0, 5) != "AREA:") head += '\x01';
    head.append(kludge);
    head += '\r';
  }
  return head;
}

// A created message whose write failed gets no number: it goes when closed.
bool write_failed(MsgMessage& m) {
  m.write_failed = true;
  return fail(kErrorWrite);
}

bool write_new(MsgMessage& m, const WriteRequest& r) {
  std::string head = message_head(*r.header, std::string_view(r.control, r.control_length));
  platform::ConstBytes parts[] = {{head.data(), head.size()}, {r.text, r.text_length}};
  m.first_write_done = true;
  if (!platform::write_at(m.fd, 0, parts, 2)) return write_failed(m);
  m.end = head.size() + uint64_t{r.text_length};
  return true;
}

bool write_append(MsgMessage& m, const WriteRequest& r) {
  if (!platform::write_at(m.fd, m.end, r.text, r.text_length)) return write_failed(m);
  m.end += r.text_length;
  return true;
}

// One write of the header in place: a kill leaves the old header or the new.
bool rewrite_header(MsgMessage& m, const WriteRequest& r) {
  unsigned char raw[kFileHeaderLength];
  encode_msg_file_header(file_header_from(*r.header), raw);
  if (!platform::write_at(m.fd, 0, raw, sizeof raw)) return m.created ? write_failed(m) : fail(kErrorWrite);
  if (m.block.length >= sizeof raw) std::memcpy(m.block.bytes, raw, sizeof raw);
  m.parsed = false;  // the next read sees the header as stored
  return true;
}

// Message 1 of an echomail area, written as the high-water message, but
// never over a message 1 that is something else.
bool write_high_water(MsgArea& a) {
  MsgHeader h;
  h.from.assign(std::string_view(kHighWaterName, kHighWaterNameLength));
  h.to = h.from;
  h.subject.assign(kHighWaterSubject);
  h.attr = kHighWaterAttr;
  h.date_written = stamp_from_tm(platform::local_time(platform::now()));
  h.date_arrived = h.date_written;
  h.orig.zone = h.dest.zone = kit_setup().default_zone;
  h.reply_to = a.high_water;
  std::string bytes = message_head(h, std::string_view());
  bytes.append(kHighWaterText, kHighWaterTextLength);

  for (int attempt = 0; attempt < 2; ++attempt) {
    platform::FileError error;
    platform::UniqueFd fd(open_number(a, 1, platform::FileOpen::kReadWrite, &error));
    if (!fd.valid() && error == platform::FileError::kMissing) {
      NewFile file;
      if (!file.open(a)) return false;
      if (!platform::write_at(file.fd(), 0, bytes.data(), bytes.size())) return fail(kErrorWrite);
      if (!file.name(file_name(a, 1))) {
        if (errno == EEXIST) continue;  // made meanwhile: look at it
        return fail(error_of(errno));
      }
    } else {
      if (!fd.valid()) return fail(kErrorWrite);
      unsigned char raw[kFileHeaderLength];
      int64_t got = platform::read_at(fd.get(), 0, raw, sizeof raw);
      // A file too short for a header is no message (another program's
      // remains, or an older run's): written over.
      bool not_a_message = got >= 0 && got < static_cast<int64_t>(kFileHeaderLength);
      if (!not_a_message && (got != kFileHeaderLength || !is_high_water_message(raw))) {
        return true;  // a real message 1: the mark lives only while the area is open
      }
      // In place, in one write; bytes that a longer one left behind them go after.
      bool ok = platform::write_at(fd.get(), 0, bytes.data(), bytes.size());
      if (ok && platform::file_size(fd.get()) > static_cast<int64_t>(bytes.size())) {
        ok = platform::truncate_file(fd.get(), bytes.size());
      }
      if (!ok) return fail(kErrorWrite);
    }
    a.stored_high_water = a.high_water;
    a.high_water_stored = true;
    return true;
  }
  return fail(kErrorWrite);
}

// ---- reading ----

// Sequential reading of a message's bytes with a few bytes of lookahead:
// straight from its first block while they lie in it, then from the file in
// chunks, which is asked only for bytes the block does not hold.
class FileBytes {
 public:
  FileBytes(const MessageBlock& block, int fd, uint64_t position) : fd_(fd), position_(position) {
    if (position >= block.start && position <= block.end()) {
      data_ = block.bytes + (position - block.start);
      held_ = static_cast<size_t>(block.end() - position);
      at_end_ = block.file_ends;
    }
  }

  // Bytes available from the current one on, at least want (at most a few)
  // unless the file ends first. -1 on a read error.
  int64_t ahead(size_t want) {
    if (held_ >= want || at_end_) return static_cast<int64_t>(held_);
    std::memmove(chunk_, data_, held_);
    data_ = chunk_;
    size_t asked = kChunk - held_;
    int64_t n = platform::read_at(fd_, position_ + held_, chunk_ + held_, asked);
    if (n < 0) return -1;
    held_ += static_cast<size_t>(n);
    at_end_ = static_cast<size_t>(n) < asked;
    return static_cast<int64_t>(held_);
  }
  unsigned char peek() const { return *data_; }
  const unsigned char* data() const { return data_; }
  void skip(size_t n) {
    data_ += n;
    held_ -= n;
    position_ += n;
  }
  uint64_t position() const { return position_; }

 private:
  int fd_;
  uint64_t position_;                  // file offset of *data_
  const unsigned char* data_ = chunk_;  // into the block or chunk_
  size_t held_ = 0;
  bool at_end_ = false;  // nothing lies behind what is held
  unsigned char chunk_[kChunk];
};

bool between_lines(unsigned char c) { return c == '\r' || c == '\n' || c == 0x8D; }

// The kludge block at the start of the text: lines that begin with 0x01 or
// "AREA:". Each enters the control information as 0x01 and the line without
// its own 0x01.
bool read_kludges(MsgMessage& m) {
  FileBytes bytes(m.block, m.fd, kFileHeaderLength);
  for (;;) {
    int64_t have;
    while ((have = bytes.ahead(1)) > 0 && between_lines(bytes.peek())) bytes.skip(1);
    if (have < 0 || (have = bytes.ahead(5)) < 0) return fail(kErrorUnreadable);
    bool kludge = have > 0 && (bytes.peek() == 0x01 ||
                               (have >= 5 && std::memcmp(bytes.data(), "AREA:", 5) == 0));
    if (!kludge) break;
    if (m.control.size() < kMaxControl) m.control += '\x01';
    if (bytes.peek() == 0x01) bytes.skip(1);
    while ((have = bytes.ahead(1)) > 0 && !between_lines(bytes.peek())) {
      // A NUL cannot stand in the NUL-terminated control information.
      if (bytes.peek() != 0 && m.control.size() < kMaxControl) m.control += static_cast<char>(bytes.peek());
      bytes.skip(1);
    }
    if (have < 0) return fail(kErrorUnreadable);
  }
  m.text_start = bytes.position();
  return true;
}

bool starts_word(std::string_view kludge, std::string_view word) {
  return kludge.substr(0, word.size()) == word && (kludge.size() == word.size() || kludge[word.size()] == ' ');
}

// A decimal number of at most 16 bits after blanks.
bool read_number(std::string_view& text, char stop, uint16_t* value) {
  while (!text.empty() && text[0] == ' ') text.remove_prefix(1);
  uint32_t v = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + static_cast<uint32_t>(text[i] - '0');
    if (v > 0xFFFF) return false;
  }
  if (i == 0) return false;
  text.remove_prefix(i);
  if (stop) {
    if (text.empty() || text[0] != stop) return false;
    text.remove_prefix(1);
  }
  *value = static_cast<uint16_t>(v);
  return true;
}

// zone:net/node, with anything after the node (a point, a domain) ignored.
bool read_address(std::string_view& text, MsgAddress* a) {
  if (!read_number(text, ':', &a->zone) || !read_number(text, '/', &a->net) || !read_number(text, 0, &a->node)) {
    return false;
  }
  while (!text.empty() && text[0] != ' ') text.remove_prefix(1);
  return true;
}

// The point of an FMPT or TOPT kludge; the first that reads well counts.
void take_point(std::string_view kludge, uint16_t* point, bool* done) {
  std::string_view number = kludge.substr(4);
  uint16_t value;
  if (!*done && read_number(number, 0, &value)) {
    *point = value;
    *done = true;
  }
}

// INTL, FMPT and TOPT go back into the header and out of the control
// information.
void fold_address_kludges(MsgMessage& m) {
  std::string kept;
  bool zones_done = false, from_point_done = false, to_point_done = false;
  std::string_view rest(m.control);
  while (!rest.empty()) {
    size_t end = rest.find('\x01', 1);
    std::string_view kludge = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    std::string_view text = kludge.substr(1);
    if (starts_word(text, "INTL")) {
      std::string_view p = text.substr(4);
      MsgAddress dest, orig;
      if (!zones_done && read_address(p, &dest) && read_address(p, &orig) && dest.net == m.header.dest.net &&
          dest.node == m.header.dest.node && orig.net == m.header.orig.net && orig.node == m.header.orig.node) {
        m.header.dest.zone = dest.zone;
        m.header.orig.zone = orig.zone;
        zones_done = true;
      }
    } else if (starts_word(text, "FMPT")) {
      take_point(text, &m.header.orig.point, &from_point_done);
    } else if (starts_word(text, "TOPT")) {
      take_point(text, &m.header.dest.point, &to_point_done);
    } else {
      kept.append(kludge);
    }
  }
  m.control.swap(kept);
}

MsgStamp stamp_or_date_time(MsgStamp stored, const FixedText<20>& date_time) {
  if (stamp_valid(stored)) return stored;
  MsgStamp parsed;
  if (parse_date_time(date_time.view(), &parsed)) return parsed;
  return stamp_from_tm(platform::local_time(platform::now()));
}

bool parse_message(MsgMessage& m) {
  if (m.block.length < kFileHeaderLength) return fail(kErrorUnreadable);
  MsgFileHeader f;
  decode_msg_file_header(m.block.bytes, &f);
  MsgHeader& h = m.header;
  h = MsgHeader{};
  h.attr = f.attribute;
  h.from = f.from;
  h.to = f.to;
  h.subject = f.subject;
  h.fts_date = f.date_time;
  uint16_t zone = kit_setup().default_zone;
  h.orig = MsgAddress{zone, f.orig_net, f.orig_node, 0};
  h.dest = MsgAddress{zone, f.dest_net, f.dest_node, 0};
  if (f.times_read != 0 && f.cost == static_cast<uint16_t>(~f.times_read)) h.orig.point = f.times_read;
  h.date_written = stamp_or_date_time(f.date_written, f.date_time);
  h.date_arrived = stamp_or_date_time(f.date_arrived, f.date_time);
  h.reply_to = f.reply_to;
  h.replies[0] = f.next_reply;
  m.control.clear();
  if (!read_kludges(m)) return false;
  fold_address_kludges(m);
  m.parsed = true;
  return true;
}

// ---- the operations ----

bool msg_open(AreaHandle* area, const char* path, uint16_t mode, bool echomail) {
  auto* a = new (std::nothrow) MsgArea;
  if (!a) return fail(kErrorMemory);
  a->dir = path;
  if (a->dir.back() != '/') a->dir += '/';
  a->echomail = echomail;
  if (mode == kAreaCreateIfNeeded) platform::make_directory(path);
  std::vector<std::string> leftovers;
  if (!list_directory(*a, &leftovers)) {
    delete a;
    return false;
  }
  for (const std::string& name : leftovers) platform::unlink_file((a->dir + name).c_str());
  // Outside echomail areas message 1 is an ordinary message and the mark is
  // not kept on disk.
  if (echomail && a->taken.test(1)) {
    platform::FileError error;
    int fd = open_number(*a, 1, platform::FileOpen::kReadOnly, &error);
    unsigned char raw[kFileHeaderLength];
    if (fd >= 0 && platform::read_at(fd, 0, raw, sizeof raw) == kFileHeaderLength && is_high_water_message(raw)) {
      MsgFileHeader h;
      decode_msg_file_header(raw, &h);
      a->high_water = a->stored_high_water = h.reply_to;
      a->high_water_stored = true;
    }
    platform::close_file(fd);
  }
  area->impl = a;
  return true;
}

bool msg_close(AreaHandle* area) {
  MsgArea* a = &area_of(area);
  bool ok = true;
  if (a->echomail && a->high_water_set && (!a->high_water_stored || a->high_water != a->stored_high_water)) {
    ok = write_high_water(*a);
  }
  bool batch_named = !a->batch_failed;
  delete a;
  area->impl = nullptr;
  return ok && (batch_named || fail(kErrorWrite));
}

// The number a new message takes: the first free one above the highest
// message and above `above`; 1 is the high-water message of an echomail area.
// Beyond kMaxMessageNumber when none is left.
uint32_t next_free_number(const MsgArea& a, uint32_t above = 0) {
  uint32_t n = std::max({a.highest + 1, above + 1, a.echomail ? 2u : 1u});
  while (n <= kMaxMessageNumber && a.taken.test(n)) ++n;
  return n;
}

// Links a created message's file to the next free number, never over an
// existing file.
bool name_message(MsgArea& a, MsgMessage& m) {
  for (uint32_t number = next_free_number(a); number <= kMaxMessageNumber;) {
    if (m.file.name(file_name(a, number))) {
      m.number = number;
      a.taken.set(number);
      if (!a.messages.test(number)) ++a.count;
      a.messages.set(number);
      a.highest = std::max(a.highest, number);
      return true;
    }
    if (errno != EEXIST) return fail(error_of(errno));
    // Another program took the number: look again and go on above both.
    if (!list_directory(a)) return false;
    number = next_free_number(a, number);
  }
  return fail(kErrorWrite);  // no number left
}

// A created message all of whose writes went through is named once: when it
// is closed, or when its id is asked before.
bool whole(const MsgMessage& m) { return m.first_write_done && !m.write_failed; }

bool name_once(MsgArea& a, MsgMessage& m) {
  if (m.number != 0) return true;
  if (m.naming_failed) return fail(kErrorWrite);
  if (name_message(a, m)) return true;
  m.naming_failed = true;
  if (a.batch_open) a.batch_failed = true;
  return false;
}

// The first block at once. A file shorter than a header is no message; the
// block's length tells, since a short read stops at the end of the file. A
// file that cannot be read is no message either: there is nothing to show of
// it.
bool load_first_block(MessageHandle* message, MsgMessage& m, const std::string& path) {
  m.block.bytes = message_buffer(message);
  if (!m.block.bytes) return false;
  errno = 0;
  if (!load_block(m.fd, 0, MessageBlock::kSize, &m.block)) {
    note_open_failure(path.c_str(), errno);
    return fail(kErrorUnreadable);
  }
  if (m.block.length >= kFileHeaderLength) return true;
  note_open_failure(path.c_str(), 0);
  return fail(kErrorMissing);
}

bool msg_open_message(AreaHandle* area, MessageHandle* message, uint16_t mode, uint32_t number) {
  MsgArea& a = area_of(area);
  auto* m = new (std::nothrow) MsgMessage;
  if (!m) return fail(kErrorMemory);
  bool ok;
  if (mode == kMessageCreate) {
    m->created = true;
    // An area with no number left refuses at once, before any text is written.
    ok = next_free_number(a) <= kMaxMessageNumber ? m->file.open(a) : fail(kErrorWrite);
    m->fd = m->file.fd();
  } else if (number > kMaxMessageNumber) {
    ok = fail(kErrorMissing);
  } else {
    platform::FileError error;
    std::string path;
    errno = 0;
    m->fd = open_number_best(a, number, mode != kMessageRead, &error, &path);
    m->number = number;
    if (m->fd < 0 && error != platform::FileError::kMissing) {
      note_open_failure(path.c_str(), errno);  // there, but not to be opened
      ok = fail(kErrorUnreadable);
    } else {
      // A file that another program completed after the listing counts too.
      ok = m->fd >= 0 ? load_first_block(message, *m, path) : fail(kErrorMissing);
    }
    if (ok && !a.messages.test(number)) {
      a.messages.set(number);
      a.taken.set(number);
      ++a.count;
      a.highest = std::max(a.highest, number);
    }
  }
  if (!ok) {
    if (!m->created) platform::close_file(m->fd);
    delete m;
    return false;
  }
  message->impl = m;
  return true;
}

bool msg_close_message(MessageHandle* message) {
  MsgArea& a = area_of(message->area);
  MsgMessage* m = &message_of(message);
  bool ok = !m->created || !whole(*m) || name_once(a, *m);
  if (!m->created) platform::close_file(m->fd);
  delete m;  // a created message's file goes with it unless it was named
  message->impl = nullptr;
  return ok;
}

int32_t msg_read_message(MessageHandle* message, const ReadRequest& r) {
  MsgMessage& m = message_of(message);
  if (!m.parsed && !parse_message(m)) return -1;
  if (r.header) *r.header = m.header;
  if (r.control && r.max_control) {
    size_t n = std::min<size_t>(r.max_control, m.control.size() + 1);  // with its NUL
    std::memcpy(r.control, m.control.c_str(), n);
  }
  if (!r.text || r.max_text == 0) return 0;
  uint32_t want = std::min(r.max_text, uint32_t{INT32_MAX});
  int64_t n = read_through(m.block, m.fd, m.text_start + r.offset, r.text, want);
  if (n < 0) {
    fail(kErrorUnreadable);
    return -1;
  }
  return static_cast<int32_t>(n);
}

bool msg_write_message(MessageHandle* message, const WriteRequest& r) {
  MsgMessage& m = message_of(message);
  switch (r.form) {
    case WriteForm::kNew: return write_new(m, r);
    case WriteForm::kAppend: return write_append(m, r);
    case WriteForm::kRewriteHeader: return rewrite_header(m, r);
  }
  return fail(kErrorArgument);
}

uint32_t msg_get_high_water(AreaHandle* area) {
  msgapierr = kErrorNone;
  return area_of(area).high_water;
}

bool msg_set_high_water(AreaHandle* area, uint32_t number) {
  if (number > kMaxMessageNumber) return fail(kErrorArgument);
  MsgArea& a = area_of(area);
  a.high_water = number;
  a.high_water_set = true;
  return true;
}

uint32_t msg_message_count(AreaHandle* area) {
  msgapierr = kErrorNone;
  return area_of(area).count;
}

uint32_t msg_highest_message(AreaHandle* area) {
  msgapierr = kErrorNone;
  return area_of(area).highest;
}

// A *.MSG message is known by its number for as long as it exists.
uint32_t msg_message_uid(AreaHandle* area, uint32_t number) {
  return area_of(area).messages.test(number) ? number : 0;
}
uint32_t msg_last_number_up_to(AreaHandle*, uint32_t uid) { return uid; }
uint32_t msg_created_uid(MessageHandle* message) {
  MsgMessage& m = message_of(message);
  if (m.created && (!whole(m) || !name_once(area_of(message->area), m))) return 0;
  return m.number;
}

// Each message is written at once; a batch only gathers whether each got its
// number, for a writer that does not look at every close.
bool msg_begin_batch(AreaHandle* area) {
  area_of(area).batch_open = true;
  return true;
}

bool msg_end_batch(AreaHandle* area) {
  MsgArea& a = area_of(area);
  bool named = !a.batch_failed;
  a.batch_open = a.batch_failed = false;
  return named || fail(kErrorWrite);
}

}  // namespace

const AreaOps kMsgOps = {
    msg_open,           msg_close,         msg_open_message,   msg_close_message,   msg_read_message,
    msg_write_message,  msg_get_high_water, msg_set_high_water, msg_message_count,  msg_highest_message,
    msg_message_uid,    msg_last_number_up_to, msg_created_uid,  msg_begin_batch,   msg_end_batch,
};

}  // namespace ulvane::msgapi
