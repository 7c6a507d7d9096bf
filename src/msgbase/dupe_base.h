// The dupe base: a file that remembers the keys (dupe_key.h) of the last
// echomail tossed, a fixed number of them, forgetting the oldest first. The
// file is mapped into memory and read in place, so the heap does not grow
// with its capacity, and a lookup or an insert costs no system call. (Pages of
// the file count in the resident size once touched; they are page cache.)
//
// File layout; numbers little-endian:
//   OFFSET        SIZE  FIELD
//        0           8  magic "UlvDupe" 0x1A
//        8           4  version (1)
//       12           4  capacity C: the keys remembered (1 .. kMaxCapacity)
//       16           4  index size S: the smallest power of two >= 2 C
//       20           4  key size (16)
//       24           4  check: low 32 bits of the SipHash-2-4 of bytes 8-23
//       28           4  reserved (0)
//       32           8  ring state, one aligned word: bits 0-31 the next
//                       ring slot to write, bits 32-63 the keys held
//       40           4  keys inserted and not recorded, a hint (kept
//                       up to date by insert and record, not exact after
//                       a kill)
//       44          16  the packet in hand: its identity (packet_identity
//                       in inbound), 0 when none
//       60           4  what became of it: 0 nothing in hand, 1 being
//                       tossed, 2 its keys recorded (only its removal is
//                       left)
//       64      16 * C  ring: the keys in the order they came; slot `next`
//                       holds the oldest once the ring is full. The top bit
//                       of a key's last byte is not part of the key: set, it
//                       marks a key inserted but not yet recorded (below)
//   64 + 16 C    4 * S  index: open addressing with linear probing from the
//                       key's first 4 bytes modulo S; 0 empty, else ring
//                       slot + 1
// The size of the file is 64 + 16 C + 4 S, so it follows from the capacity.
// The ring state keeps next < C, keys <= C, and next = keys while the ring
// is not full; the live slots are 0 .. keys - 1.
//
// Write order of an insert, so that a kill between any two writes leaves a
// base that open() mends without losing what it held before:
//   1. ring full: the oldest key's index entry is taken out (backward-shift
//      deletion, copying an entry to its new place before clearing the old);
//   2. the new key goes into ring slot `next`;
//   3. its index entry is written;
//   4. the ring state word is written, in one store.
// A kill leaves index entries that point at slots that are not live, or a
// number of entries unequal to the keys held. open() reads the index once
// and, if so, builds it anew from the ring: at most the key being inserted is
// forgotten. The fixed header fields are written once, when the base is set
// up (the magic last); a base whose header fails its checks is set up anew.
// What reaches the disk after a crash of the system is what flush() made
// durable; pages written back since may add a key or two, never break it.
//
// Inserted and recorded: a key goes in when its message is about to be
// stored, and is recorded once the copies forwarded for it are committed.
// A key that a killed run inserted and never recorded is found as
// kLeftByKilledRun: its message may or may not be stored, and its copies were
// never handed on, so the rerun checks the area and forwards it again.
//
// The packet in hand: a rerun tosses first the packet that a killed run was
// tossing, so that the keys that run left are met by the very copies that
// left them, not by a second link's copy of the same message in a packet
// that happens to sort before it. One whose keys were recorded needs only
// its removal.
//
// A capacity change builds the new base whole under "<path>.new", syncs it and
// renames it over the old one, so a kill keeps the old base or the new, every
// key either way; open() removes a "<path>.new" that a kill left.
//
// One writer: open() takes an exclusive flock, held until close(), and holds
// it only once path still names the file it locked (a resize renames another
// file over it; the new one is locked before it gets the name). Another
// program that shortens the file while it is mapped would bring SIGBUS; the
// lock is there to keep cooperating programs out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "msgbase/dupe_key.h"

namespace ulvane {

enum class DupeBaseOpen {
  kOpened,        // as it was
  kCreated,       // there was no file or an empty one
  kResized,       // it had another capacity: its newest keys are kept
  kIndexRebuilt,  // its index disagreed with its keys (a run was killed while
                  // writing): built anew from them, no key lost
  kSetUpAnew,     // damaged (why() tells how): set up empty, its keys forgotten
  kUnavailable,   // cannot be used this run (why() tells why); the base is closed
};

// The packet a killed run had in hand, as open() found it.
struct PacketInHand {
  DupeKey identity;
  bool recorded = false;  // its keys were recorded: it was tossed whole
};

enum class DupeLookup {
  kAbsent,
  kSeen,             // recorded, or inserted by this run
  kLeftByKilledRun,  // inserted by an earlier run that never recorded it
};

class DupeBase {
 public:
  static constexpr uint32_t kMaxCapacity = 16u * 1024 * 1024;
  static constexpr size_t kHeaderSize = 64;
  static constexpr size_t kKeySize = 16;

  DupeBase() = default;
  ~DupeBase() { close(); }
  DupeBase(const DupeBase&) = delete;
  DupeBase& operator=(const DupeBase&) = delete;

  // Opens the base at path for capacity keys (1 .. kMaxCapacity), creating,
  // mending, resizing or setting it up anew as the result tells. A capacity
  // change keeps the newest keys that fit and is on disk when open returns.
  [[nodiscard]] DupeBaseOpen open(const char* path, uint32_t capacity);
  // What was wrong with the base (kSetUpAnew, kIndexRebuilt) or why it cannot
  // be used (kUnavailable, or after a failed flush); empty otherwise.
  const std::string& why() const { return why_; }
  // The capacity the file had before a kResized open.
  uint32_t previous_capacity() const { return previous_capacity_; }

  bool is_open() const { return map_ != nullptr; }
  uint32_t capacity() const { return capacity_; }
  uint32_t size() const { return count_; }

  // False when the base is not open.
  [[nodiscard]] bool contains(const DupeKey& key) const;
  // kAbsent when the base is not open. slot, when given, receives the key's
  // ring slot when it is there.
  [[nodiscard]] DupeLookup lookup(const DupeKey& key, uint32_t* slot = nullptr) const;
  // Remembers key as inserted, not yet recorded, forgetting the oldest when
  // full. False when key is already there or the base is not open.
  bool insert(const DupeKey& key);
  // This run takes over a key that lookup() found as kLeftByKilledRun: it
  // reads as kSeen from now on, and the next record() records it.
  void adopt(uint32_t slot);
  // Records every key this run inserted or adopted since the last record().
  // Only in memory (the mapping): flush() makes it durable.
  void record();
  // Gives up every key this run inserted or adopted since the last record():
  // their packet failed, so some of their messages may be neither stored nor
  // sent. They read as left by a killed run from now on, for this run too,
  // and the next record() leaves them out.
  void give_up();
  // Makes every insert so far durable (msync). False with why() set when the
  // system refused; the keys stay mapped and a later flush tries again.
  [[nodiscard]] bool flush();
  // Unmaps and unlocks without flushing: the page cache keeps what was
  // written, flush() first makes it survive a crash of the system.
  void close();

  // Marks the packet of identity as being tossed, and record() as tossed
  // whole. In the mapping only, like the keys.
  void begin_packet(const DupeKey& identity);
  // Its removal is done: nothing is in hand.
  void end_packet();
  // It failed and is set aside under another name. Unless its keys were
  // recorded it is listed among the packets set aside: given back, it is
  // tossed before others again, so that its copies meet the keys it gave up
  // before a second link's copies do. begin_packet() takes it off the list.
  void set_packet_aside();
  // The packet that the last run left in hand, if any.
  const std::optional<PacketInHand>& left_in_hand() const { return left_in_hand_; }
  // The packets set aside with their keys given up, oldest first, at most
  // kMaxSetAside; kept beside the base in "<path>.aside".
  const std::vector<DupeKey>& set_aside() const { return set_aside_; }
  static constexpr size_t kMaxSetAside = 16;

  // How many keys the last run left unrecorded, from the header's hint (at
  // most the keys held): how far back a rerun looks for their messages.
  uint32_t left_unrecorded() const { return left_unrecorded_; }

  // Times the index was found unusable while inserting and built anew from
  // the ring (only after the file was changed under us).
  uint32_t repairs() const { return repairs_; }

 private:
  DupeBaseOpen open_file(const char* path, uint32_t capacity);
  void read_in_hand(const unsigned char* header);
  void write_in_hand();
  void put_in_hand(const DupeKey& identity, uint32_t state);
  DupeBaseOpen fail(const std::string& what);
  bool take_lock();
  bool open_locked(const char* path);
  bool map(uint64_t size);
  void unmap();
  bool set_up(uint32_t capacity);
  void write_fixed_header();
  bool resize(const char* path, uint32_t capacity);
  bool index_agrees(bool& agrees) const;
  void rebuild_index();

  unsigned char* slot(uint32_t i) const { return map_ + kHeaderSize + size_t{i} * kKeySize; }
  uint32_t entry(uint32_t i) const;
  void set_entry(uint32_t i, uint32_t value);
  uint32_t home(const unsigned char* key) const;
  bool find(const unsigned char* key, uint32_t* slot = nullptr) const;
  bool inserted_by_this_run(uint32_t slot) const;
  bool add_entry(uint32_t ring_slot);
  void remove_entry(uint32_t ring_slot);
  void write_state();
  void write_unrecorded_hint();
  void open_set_aside(const char* path);
  bool write_set_aside();

  int fd_ = -1;
  unsigned char* map_ = nullptr;
  size_t map_size_ = 0;
  unsigned char* index_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t slots_ = 0;  // index size, a power of two
  uint32_t next_ = 0;
  uint32_t count_ = 0;
  uint32_t previous_capacity_ = 0;
  uint32_t repairs_ = 0;
  bool dirty_ = false;
  // This run's inserts begin at ring slot first_of_run_; inserted_ counts them,
  // unrecorded_ those since the last record().
  uint32_t first_of_run_ = 0;
  uint64_t inserted_ = 0;
  uint64_t unrecorded_ = 0;
  std::unordered_set<uint32_t> adopted_;
  std::unordered_set<uint32_t> given_up_;  // inserted by this run, then given up
  uint32_t left_unrecorded_ = 0;
  uint32_t adopted_total_ = 0;
  std::optional<PacketInHand> left_in_hand_;
  bool in_hand_ = false;  // begin_packet() without end_packet() yet
  std::string aside_path_;
  int aside_fd_ = -1;
  std::vector<DupeKey> set_aside_;
  std::string why_;
};

}  // namespace ulvane
