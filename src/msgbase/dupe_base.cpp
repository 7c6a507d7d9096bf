#include "msgbase/dupe_base.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/little_endian.h"
#include "support/platform.h"
#include "support/siphash.h"

namespace ulvane {

namespace {

constexpr unsigned char kMagic[8] = {'U', 'l', 'v', 'D', 'u', 'p', 'e', 0x1A};
constexpr uint32_t kVersion = 1;
constexpr size_t kCheckedFrom = 8;  // the magic is checked apart
constexpr size_t kCheckedTo = 24;
constexpr size_t kCheckOffset = 24;
constexpr size_t kStateOffset = 32;
constexpr size_t kUnrecordedOffset = 40;
constexpr size_t kInHandOffset = 44;
constexpr size_t kInHandStateOffset = 60;
enum InHandState : uint32_t { kNothingInHand = 0, kBeingTossed = 1, kTossedWhole = 2 };
// The SipHash key of the header check: "UlvDupeHeader-ck".
constexpr uint64_t kCheckK0 = 0x4865707544766c55ull, kCheckK1 = 0x6b632d7265646165ull;

uint32_t index_size_for(uint32_t capacity) { return std::bit_ceil(2 * capacity); }

uint64_t file_size_for(uint32_t capacity) {
  return DupeBase::kHeaderSize + uint64_t{DupeBase::kKeySize} * capacity + 4 * uint64_t{index_size_for(capacity)};
}

// Where a resize builds the new base.
std::string resized_name(const char* path) { return std::string(path) + ".new"; }

uint32_t header_check(const unsigned char* header) {
  SipHash hash(kCheckK0, kCheckK1, false);
  hash.update(header + kCheckedFrom, kCheckedTo - kCheckedFrom);
  return static_cast<uint32_t>(hash.finish64());
}

// The flag bit of a ring key: inserted, not yet recorded.
constexpr unsigned char kUnrecorded = 0x80;
constexpr size_t kFlagByte = 15;

void encode_key(const DupeKey& key, unsigned char* out) {
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<unsigned char>(key.lo >> (8 * i));
    out[8 + i] = static_cast<unsigned char>(key.hi >> (8 * i));
  }
  out[kFlagByte] &= static_cast<unsigned char>(~kUnrecorded);
}

bool same_key(const unsigned char* stored, const unsigned char* key) {
  return std::memcmp(stored, key, kFlagByte) == 0 &&
         (stored[kFlagByte] & static_cast<unsigned char>(~kUnrecorded)) == key[kFlagByte];
}

uint64_t to_little_endian(uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) return v;
  uint64_t r = 0;
  for (int i = 0; i < 8; ++i) r = (r << 8) | ((v >> (8 * i)) & 0xFF);
  return r;
}

// A store of the next write must not move ahead of the last one, so that a
// kill finds the writes of an insert done in their documented order.
inline void keep_order() { std::atomic_signal_fence(std::memory_order_seq_cst); }

}  // namespace

DupeBaseOpen DupeBase::fail(const std::string& what) {
  why_ = what;
  close();
  return DupeBaseOpen::kUnavailable;
}

// A holder that is closing the base lets go a moment later, so a lock that is
// held is asked for again for a short while before the base counts as in use.
bool DupeBase::take_lock() {
  constexpr int kTries = 100, kPauseMilliseconds = 10;
  for (int i = 0;; ++i) {
    if (platform::try_lock_file(fd_)) return true;
    if (errno != EWOULDBLOCK || i + 1 == kTries) return false;
    platform::sleep_milliseconds(kPauseMilliseconds);
  }
}

// A holder that resized the base renamed the new file over the one that was
// locked, so the lock counts only when path still names the locked file.
bool DupeBase::open_locked(const char* path) {
  constexpr int kTries = 10;
  for (int i = 0; i < kTries; ++i) {
    fd_ = platform::open_file(path, platform::FileOpen::kReadWriteCreate);
    if (fd_ < 0) {
      why_ = std::strerror(errno);
      return false;
    }
    if (!take_lock()) {
      why_ = errno == EWOULDBLOCK ? "in use by another program" : std::strerror(errno);
      return false;
    }
    platform::FileStatus locked, named;
    if (!platform::file_status(fd_, locked)) {
      why_ = std::strerror(errno);
      return false;
    }
    if (platform::file_status(path, named) && named.device == locked.device && named.inode == locked.inode) {
      return true;
    }
    platform::close_file(fd_);
    fd_ = -1;
  }
  why_ = "replaced again and again while it was opened";
  return false;
}

DupeBaseOpen DupeBase::open(const char* path, uint32_t capacity) {
  DupeBaseOpen result = open_file(path, capacity);
  // What the last run left in hand outlives a resize or a mended index.
  if (result != DupeBaseOpen::kUnavailable) {
    write_in_hand();
    open_set_aside(path);
  }
  return result;
}

// One identity a line, in hex, high half first, in a file of fixed size:
// it is set up while the disk has room, so that a packet set aside because
// the disk is full can still be listed. What cannot be read is left out:
// the list only orders packets, it never decides what is stored.
constexpr size_t kAsideLine = 33;
constexpr size_t kAsideSize = DupeBase::kMaxSetAside * kAsideLine;

void DupeBase::open_set_aside(const char* path) {
  aside_path_ = std::string(path) + ".aside";
  set_aside_.clear();
  aside_fd_ = platform::open_file(aside_path_.c_str(), platform::FileOpen::kReadWriteCreate, nullptr,
                                 platform::Links::kRefuse);
  if (aside_fd_ < 0) return;
  char text[kAsideSize];
  int64_t got = platform::read_at(aside_fd_, 0, text, kAsideSize);
  for (size_t at = 0; got > 0 && at + kAsideLine <= static_cast<size_t>(got); at += kAsideLine) {
    std::string hi(text + at, 16), lo(text + at + 16, 16);
    char* hi_end = nullptr;
    char* lo_end = nullptr;
    DupeKey identity{std::strtoull(lo.c_str(), &lo_end, 16), std::strtoull(hi.c_str(), &hi_end, 16)};
    bool read = hi_end == hi.c_str() + 16 && lo_end == lo.c_str() + 16 && text[at + 32] == '\n';
    if (read && !(identity == DupeKey{})) set_aside_.push_back(identity);
  }
  if (got == static_cast<int64_t>(kAsideSize)) return;
  if (!platform::allocate_file(aside_fd_, kAsideSize) || !write_set_aside()) {
    platform::close_file(aside_fd_);
    aside_fd_ = -1;
  }
}

// Written in place: no block is added.
bool DupeBase::write_set_aside() {
  if (aside_fd_ < 0) return false;
  char text[kAsideSize + 1];
  for (size_t i = 0; i < kMaxSetAside; ++i) {
    DupeKey identity = i < set_aside_.size() ? set_aside_[i] : DupeKey{};
    std::snprintf(text + i * kAsideLine, kAsideLine + 1, "%016llx%016llx\n",
                  static_cast<unsigned long long>(identity.hi), static_cast<unsigned long long>(identity.lo));
  }
  return platform::write_at(aside_fd_, 0, text, kAsideSize) && platform::sync_file(aside_fd_);
}

void DupeBase::read_in_hand(const unsigned char* header) {
  uint32_t state = le::get32(header + kInHandStateOffset);
  if (state != kBeingTossed && state != kTossedWhole) return;
  PacketInHand in_hand;
  in_hand.identity.lo = le::get64(header + kInHandOffset);
  in_hand.identity.hi = le::get64(header + kInHandOffset + 8);
  in_hand.recorded = state == kTossedWhole;
  left_in_hand_ = in_hand;
}

// The state goes to nothing first and last to the new one, so that a kill
// in between never pairs a state with another packet's identity.
void DupeBase::put_in_hand(const DupeKey& identity, uint32_t state) {
  le::put32(map_ + kInHandStateOffset, kNothingInHand);
  keep_order();
  le::put64(map_ + kInHandOffset, identity.lo);
  le::put64(map_ + kInHandOffset + 8, identity.hi);
  keep_order();
  le::put32(map_ + kInHandStateOffset, state);
}

void DupeBase::write_in_hand() {
  if (!map_) return;
  if (!left_in_hand_) {
    le::put32(map_ + kInHandStateOffset, kNothingInHand);
    return;
  }
  put_in_hand(left_in_hand_->identity, left_in_hand_->recorded ? kTossedWhole : kBeingTossed);
}

void DupeBase::begin_packet(const DupeKey& identity) {
  if (!map_) return;
  put_in_hand(identity, kBeingTossed);
  in_hand_ = true;
  dirty_ = true;
  // In hand, a kill cannot lose its place at the front.
  auto listed = std::find(set_aside_.begin(), set_aside_.end(), identity);
  if (listed != set_aside_.end()) {
    set_aside_.erase(listed);
    (void)write_set_aside();
  }
}

void DupeBase::end_packet() {
  if (!map_) return;
  le::put32(map_ + kInHandStateOffset, kNothingInHand);
  in_hand_ = false;
  dirty_ = true;
}

void DupeBase::set_packet_aside() {
  if (!map_) return;
  if (le::get32(map_ + kInHandStateOffset) == kBeingTossed) {
    DupeKey identity{le::get64(map_ + kInHandOffset), le::get64(map_ + kInHandOffset + 8)};
    if (std::find(set_aside_.begin(), set_aside_.end(), identity) == set_aside_.end()) {
      if (set_aside_.size() == kMaxSetAside) set_aside_.erase(set_aside_.begin());
      set_aside_.push_back(identity);
      (void)write_set_aside();  // unwritten, the packet is only not put first
    }
  }
  end_packet();
}

DupeBaseOpen DupeBase::open_file(const char* path, uint32_t capacity) {
  close();
  why_.clear();
  previous_capacity_ = 0;
  repairs_ = 0;
  if (capacity < 1 || capacity > kMaxCapacity) {
    return fail("capacity " + std::to_string(capacity) + " is outside 1 to " + std::to_string(kMaxCapacity));
  }
  if (!open_locked(path)) return fail(why_);
  // What a resize that was cut short left beside the base: the base is whole.
  const std::string fresh = resized_name(path);
  platform::unlink_file(fresh.c_str());
  int64_t size = platform::file_size(fd_);
  if (size < 0) return fail(std::strerror(errno));
  if (size == 0) {
    if (!set_up(capacity)) return fail(why_);
    first_of_run_ = next_;
    return DupeBaseOpen::kCreated;
  }

  // Nothing read from the file is used before it passes these checks.
  unsigned char header[kHeaderSize];
  const char* damage = nullptr;
  uint32_t old_capacity = 0;
  if (size < static_cast<int64_t>(kHeaderSize)) {
    damage = "shorter than its header";
  } else if (platform::read_at(fd_, 0, header, kHeaderSize) != static_cast<int64_t>(kHeaderSize)) {
    return fail(std::strerror(errno));
  } else if (std::memcmp(header, kMagic, sizeof kMagic) != 0) {
    damage = "not a dupe base";
  } else if (le::get32(header + 8) != kVersion) {
    damage = "unknown version";
  } else if (le::get32(header + kCheckOffset) != header_check(header)) {
    damage = "header check fails";
  } else {
    old_capacity = le::get32(header + 12);
    uint32_t next = le::get32(header + kStateOffset);
    uint32_t count = le::get32(header + kStateOffset + 4);
    if (old_capacity < 1 || old_capacity > kMaxCapacity || le::get32(header + 16) != index_size_for(old_capacity) ||
        le::get32(header + 20) != kKeySize) {
      damage = "header field out of range";
    } else if (static_cast<uint64_t>(size) != file_size_for(old_capacity)) {
      damage = "size does not fit its capacity";
    } else if (next >= old_capacity || count > old_capacity || (count < old_capacity && next != count)) {
      damage = "ring state out of range";
    } else {
      next_ = next;
      count_ = count;
      left_unrecorded_ = std::min(le::get32(header + kUnrecordedOffset), count);
      read_in_hand(header);
    }
  }
  if (damage) {
    left_unrecorded_ = 0;
    if (!set_up(capacity)) return fail(why_);
    first_of_run_ = next_;
    why_ = damage;
    return DupeBaseOpen::kSetUpAnew;
  }

  capacity_ = old_capacity;
  slots_ = index_size_for(old_capacity);
  if (old_capacity != capacity) {
    previous_capacity_ = old_capacity;
    if (!resize(path, capacity)) return fail(why_);
    first_of_run_ = next_;
    return DupeBaseOpen::kResized;
  }
  bool agrees = false;
  if (!index_agrees(agrees)) return fail(std::strerror(errno));
  if (!map(file_size_for(capacity))) return fail(why_);
  first_of_run_ = next_;
  if (!agrees) {
    rebuild_index();
    why_ = "index disagrees with its keys";
    return DupeBaseOpen::kIndexRebuilt;
  }
  return DupeBaseOpen::kOpened;
}

void DupeBase::close() {
  unmap();
  if (fd_ >= 0) platform::close_file(fd_);  // releases the flock
  fd_ = -1;
  capacity_ = slots_ = next_ = count_ = 0;
  dirty_ = false;
  first_of_run_ = 0;
  inserted_ = unrecorded_ = 0;
  adopted_.clear();
  given_up_.clear();
  left_unrecorded_ = adopted_total_ = 0;
  left_in_hand_.reset();
  in_hand_ = false;
  set_aside_.clear();
  if (aside_fd_ >= 0) platform::close_file(aside_fd_);
  aside_fd_ = -1;
}

bool DupeBase::map(uint64_t size) {
  unmap();
  map_ = static_cast<unsigned char*>(platform::map_file(fd_, static_cast<size_t>(size)));
  if (!map_) {
    why_ = std::string("cannot map it: ") + std::strerror(errno);
    return false;
  }
  map_size_ = static_cast<size_t>(size);
  index_ = slot(capacity_);
  return true;
}

void DupeBase::unmap() {
  platform::unmap_file(map_, map_size_);
  map_ = index_ = nullptr;
  map_size_ = 0;
}

// An empty base in place of whatever the file held: shortened to nothing and
// allocated anew, so every byte reads 0 without being touched; the magic is
// written last.
bool DupeBase::set_up(uint32_t capacity) {
  uint64_t size = file_size_for(capacity);
  if (!platform::truncate_file(fd_, 0) || !platform::allocate_file(fd_, size)) {
    why_ = "cannot allocate " + std::to_string(size) + " bytes: " + std::strerror(errno);
    return false;
  }
  capacity_ = capacity;
  slots_ = index_size_for(capacity);
  next_ = count_ = 0;
  if (!map(size)) return false;
  write_fixed_header();
  dirty_ = true;
  return true;
}

// The fixed header fields of capacity_, the magic last.
void DupeBase::write_fixed_header() {
  le::put32(map_ + 8, kVersion);
  le::put32(map_ + 12, capacity_);
  le::put32(map_ + 16, slots_);
  le::put32(map_ + 20, kKeySize);
  le::put32(map_ + kCheckOffset, header_check(map_));
  keep_order();
  std::memcpy(map_, kMagic, sizeof kMagic);
}

// The resized base is built whole beside the old one under resized_name(),
// locked, made durable and renamed over it: a kill at any moment leaves the
// old base or the new one, each with every key it held. Its ring holds the
// newest keys that fit, the oldest in slot 0; its index is built anew. The
// old base's lock goes when the new one has its name.
// REQUIRES: fd_ is the locked base; capacity_, slots_, next_, count_ describe it.
bool DupeBase::resize(const char* path, uint32_t capacity) {
  const std::string fresh = resized_name(path);
  auto failed = [&](const std::string& what) {
    why_ = what + ": " + std::strerror(errno);
    int saved = errno;
    platform::unlink_file(fresh.c_str());
    errno = saved;
    return false;
  };
  uint64_t new_size = file_size_for(capacity);
  platform::UniqueFd fd(platform::open_file(fresh.c_str(), platform::FileOpen::kCreateNew));
  if (!fd.valid()) return failed("cannot create " + fresh);
  if (!platform::try_lock_file(fd.get())) return failed("cannot lock " + fresh);
  if (!platform::allocate_file(fd.get(), new_size)) return failed("cannot allocate " + std::to_string(new_size) + " bytes");
  auto* target = static_cast<unsigned char*>(platform::map_file(fd.get(), static_cast<size_t>(new_size)));
  if (!target) return failed("cannot map it");
  if (!map(file_size_for(capacity_))) {
    platform::unmap_file(target, static_cast<size_t>(new_size));
    return failed("cannot map it");
  }

  // The newest keys that fit, oldest first: from the ring slot of the oldest
  // kept one to the ring's end, then on from slot 0.
  uint32_t keep = std::min(count_, capacity);
  uint32_t oldest = count_ < capacity_ ? 0 : next_;
  uint32_t from = static_cast<uint32_t>((uint64_t{oldest} + count_ - keep) % capacity_);
  uint32_t to_end = std::min(keep, capacity_ - from);
  std::memcpy(target + kHeaderSize, slot(from), size_t{to_end} * kKeySize);
  std::memcpy(target + kHeaderSize + size_t{to_end} * kKeySize, slot(0), size_t{keep - to_end} * kKeySize);
  unmap();

  map_ = target;
  map_size_ = static_cast<size_t>(new_size);
  capacity_ = capacity;
  slots_ = index_size_for(capacity);
  index_ = slot(capacity);
  next_ = keep % capacity;
  count_ = keep;
  left_unrecorded_ = std::min(left_unrecorded_, keep);
  write_state();
  le::put32(map_ + kUnrecordedOffset, left_unrecorded_);
  rebuild_index();
  write_fixed_header();
  if (!platform::sync_file(fd.get())) return failed("cannot write it");
  if (platform::rename_replace(fresh.c_str(), path) != 0) return failed("cannot rename " + fresh);
  if (!platform::sync_directory_of(path)) {
    why_ = std::string("cannot write it: ") + std::strerror(errno);
    return false;
  }
  platform::close_file(fd_);  // the old base and its lock
  fd_ = fd.release();
  return true;
}

// Reads the index once, through a small buffer rather than the mapping so
// that the check costs no memory: every entry must point at a live slot, and
// there must be as many entries as keys. False when the file cannot be read.
bool DupeBase::index_agrees(bool& agrees) const {
  unsigned char buffer[16384];
  uint64_t offset = kHeaderSize + uint64_t{kKeySize} * capacity_;
  uint64_t left = 4 * uint64_t{slots_};
  uint64_t entries = 0;
  agrees = true;
  while (left > 0) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, sizeof buffer));
    int64_t got = platform::read_at(fd_, offset, buffer, chunk);
    if (got != static_cast<int64_t>(chunk)) {
      if (got >= 0) errno = EIO;  // shortened meanwhile
      return false;
    }
    for (size_t i = 0; i < chunk; i += 4) {
      uint32_t e = le::get32(buffer + i);
      if (e == 0) continue;
      ++entries;
      if (e > count_) agrees = false;
    }
    offset += chunk;
    left -= chunk;
  }
  if (entries != count_) agrees = false;
  return true;
}

void DupeBase::rebuild_index() {
  std::memset(index_, 0, 4 * size_t{slots_});
  keep_order();
  // Oldest first, so that an entry's probe run holds older keys before it.
  for (uint32_t i = 0; i < count_; ++i) {
    uint32_t s = count_ < capacity_ ? i : (next_ + i) % capacity_;
    (void)add_entry(s);  // cannot fail: at most C entries in 2 C places
  }
  dirty_ = true;
}

uint32_t DupeBase::entry(uint32_t i) const { return le::get32(index_ + 4 * size_t{i}); }

void DupeBase::set_entry(uint32_t i, uint32_t value) {
  uint32_t v = static_cast<uint32_t>(to_little_endian(value));  // one 4-byte store
  std::memcpy(index_ + 4 * size_t{i}, &v, 4);
}

uint32_t DupeBase::home(const unsigned char* key) const { return le::get32(key) & (slots_ - 1); }

// Every probe loop stops after slots_ steps: a table that was changed under us
// may have no empty entry left.
bool DupeBase::find(const unsigned char* key, uint32_t* ring_slot) const {
  uint32_t mask = slots_ - 1;
  for (uint32_t i = home(key), step = 0; step < slots_; ++step, i = (i + 1) & mask) {
    uint32_t e = entry(i);
    if (e == 0) return false;
    // e - 1 is checked before it is used: the file may hold anything.
    if (e <= count_ && same_key(slot(e - 1), key)) {
      if (ring_slot) *ring_slot = e - 1;
      return true;
    }
  }
  return false;
}

bool DupeBase::contains(const DupeKey& key) const {
  if (!map_) return false;
  unsigned char k[kKeySize];
  encode_key(key, k);
  return find(k);
}

bool DupeBase::inserted_by_this_run(uint32_t ring_slot) const {
  if (inserted_ >= capacity_) return true;
  uint32_t distance = ring_slot >= first_of_run_ ? ring_slot - first_of_run_ : ring_slot + capacity_ - first_of_run_;
  return distance < inserted_;
}

DupeLookup DupeBase::lookup(const DupeKey& key, uint32_t* found_slot) const {
  if (!map_) return DupeLookup::kAbsent;
  unsigned char k[kKeySize];
  encode_key(key, k);
  uint32_t s = 0;
  if (!find(k, &s)) return DupeLookup::kAbsent;
  if (found_slot) *found_slot = s;
  if (!(slot(s)[kFlagByte] & kUnrecorded) || (inserted_by_this_run(s) && !given_up_.count(s)) || adopted_.count(s)) {
    return DupeLookup::kSeen;
  }
  return DupeLookup::kLeftByKilledRun;
}

void DupeBase::adopt(uint32_t ring_slot) {
  if (map_ && ring_slot < count_ && adopted_.insert(ring_slot).second) ++adopted_total_;
}

void DupeBase::write_unrecorded_hint() {
  uint64_t left = left_unrecorded_ > adopted_total_ ? left_unrecorded_ - adopted_total_ : 0;
  le::put32(map_ + kUnrecordedOffset, static_cast<uint32_t>(std::min<uint64_t>(left + unrecorded_, count_)));
}

void DupeBase::record() {
  if (!map_) return;
  uint64_t n = std::min<uint64_t>(unrecorded_, count_);
  for (uint64_t i = 0; i < n; ++i) {
    uint32_t s = static_cast<uint32_t>((uint64_t{next_} + capacity_ - 1 - i % capacity_) % capacity_);
    slot(s)[kFlagByte] &= static_cast<unsigned char>(~kUnrecorded);
  }
  for (uint32_t s : adopted_) slot(s)[kFlagByte] &= static_cast<unsigned char>(~kUnrecorded);
  if (n || !adopted_.empty()) dirty_ = true;
  unrecorded_ = 0;
  adopted_.clear();
  write_unrecorded_hint();
  if (in_hand_) {
    keep_order();
    le::put32(map_ + kInHandStateOffset, kTossedWhole);
    dirty_ = true;
  }
  // Inserts touch pages of the index at random; between packets the run lets
  // go of them, so a large base does not stay in the resident size.
  platform::release_mapped_pages(map_, map_size_);
}

void DupeBase::give_up() {
  if (!map_) return;
  uint64_t n = std::min<uint64_t>(unrecorded_, count_);
  for (uint64_t i = 0; i < n; ++i) {
    given_up_.insert(static_cast<uint32_t>((uint64_t{next_} + capacity_ - 1 - i % capacity_) % capacity_));
  }
  left_unrecorded_ = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{left_unrecorded_} + n + adopted_.size(), count_));
  unrecorded_ = 0;
  adopted_.clear();
  write_unrecorded_hint();
}

bool DupeBase::add_entry(uint32_t ring_slot) {
  uint32_t mask = slots_ - 1;
  for (uint32_t i = home(slot(ring_slot)), step = 0; step < slots_; ++step, i = (i + 1) & mask) {
    if (entry(i) == 0) {
      set_entry(i, ring_slot + 1);
      return true;
    }
  }
  return false;
}

// Backward-shift deletion: later entries of the probe run move into the hole
// unless their home lies after it. Each move copies before the old place is
// cleared, so a kill leaves an entry twice, never lost.
void DupeBase::remove_entry(uint32_t ring_slot) {
  uint32_t mask = slots_ - 1;
  uint32_t hole = home(slot(ring_slot));
  uint32_t step = 0;
  for (; step < slots_; ++step, hole = (hole + 1) & mask) {
    uint32_t e = entry(hole);
    if (e == 0) return;  // not indexed
    if (e == ring_slot + 1) break;
  }
  if (step == slots_) return;
  for (uint32_t j = hole, steps = 0; steps < slots_; ++steps) {
    j = (j + 1) & mask;
    uint32_t e = entry(j);
    if (e == 0) break;
    if (e > capacity_) continue;  // only after the file was changed under us
    uint32_t h = home(slot(e - 1));
    bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
    if (stays) continue;
    set_entry(hole, e);
    keep_order();
    hole = j;
  }
  set_entry(hole, 0);
}

void DupeBase::write_state() {
  uint64_t state = to_little_endian(uint64_t{next_} | (uint64_t{count_} << 32));
  // One aligned 8-byte store: a kill never leaves half of it.
  std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(map_ + kStateOffset))
      .store(state, std::memory_order_release);
}

bool DupeBase::insert(const DupeKey& key) {
  if (!map_) return false;
  unsigned char k[kKeySize];
  encode_key(key, k);
  if (find(k)) return false;
  bool full = count_ == capacity_;
  if (full) remove_entry(next_);
  keep_order();
  k[kFlagByte] |= kUnrecorded;
  std::memcpy(slot(next_), k, kKeySize);
  keep_order();
  if (!add_entry(next_)) {
    // The index was filled under us: build it anew (with the new key when
    // its slot is live already, else it is added below).
    ++repairs_;
    rebuild_index();
    if (!full) (void)add_entry(next_);
  }
  adopted_.erase(next_);  // its key is gone
  given_up_.erase(next_);
  next_ = next_ + 1 == capacity_ ? 0 : next_ + 1;
  if (!full) ++count_;
  ++inserted_;
  ++unrecorded_;
  write_state();
  write_unrecorded_hint();
  dirty_ = true;
  return true;
}

bool DupeBase::flush() {
  if (!map_ || !dirty_) return true;
  if (!platform::sync_mapping(map_, map_size_)) {
    why_ = std::string("cannot write it: ") + std::strerror(errno);
    return false;
  }
  dirty_ = false;
  return true;
}

}  // namespace ulvane
