// The dupe base: its file byte for byte, remembering and forgetting in ring
// order, reopening, the states a kill leaves, damaged files, capacity changes
// (and what a kill during one leaves) and the lock.
#include "msgbase/dupe_base.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "msgbase/msgbase_testing.h"
#include "support/siphash.h"

namespace ulvane {
namespace {

using msgapi::testing::Bytes;
using msgapi::testing::get32;
using msgapi::testing::put32;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A key whose index home is home (mod the index size) and whose other bits
// tell it apart.
DupeKey key(uint32_t n, uint32_t home = 0) {
  return DupeKey{(uint64_t{n} << 32) | (home ? home : n * 2654435761u), 0x5555000000000000ull | n};
}

size_t file_size_for(uint32_t capacity) {
  uint32_t slots = 1;
  while (slots < 2 * capacity) slots *= 2;
  return 64 + 16 * size_t{capacity} + 4 * size_t{slots};
}

// The header check, from the layout table: SipHash-2-4 of bytes 8-23 under
// the key "UlvDupeHeader-ck", low 32 bits.
uint32_t check_of(const std::string& file) {
  SipHash h(0x4865707544766c55ull, 0x6b632d7265646165ull, false);
  h.update(file.substr(8, 16));
  return static_cast<uint32_t>(h.finish64());
}

std::string key_bytes(const DupeKey& k) { return Bytes().u32(k.lo).u32(k.lo >> 32).u32(k.hi).u32(k.hi >> 32).s; }

class DupeBaseTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_ / "dupes.dat";

  // A closed base of capacity holding keys 1..n.
  void make_base(uint32_t capacity, uint32_t n) {
    DupeBase base;
    ASSERT_EQ(base.open(path_.c_str(), capacity), DupeBaseOpen::kCreated);
    for (uint32_t i = 1; i <= n; ++i) ASSERT_TRUE(base.insert(key(i)));
  }
  void expect_holds(const DupeBase& base, uint32_t first, uint32_t last, uint32_t forgotten_upto) {
    for (uint32_t i = 1; i <= forgotten_upto; ++i) EXPECT_FALSE(base.contains(key(i))) << i;
    for (uint32_t i = first; i <= last; ++i) EXPECT_TRUE(base.contains(key(i))) << i;
    EXPECT_FALSE(base.contains(key(last + 1)));
    EXPECT_EQ(base.size(), last - first + 1);
  }
};

TEST_F(DupeBaseTest, NewBaseAndOneKeyByteForByte) {
  DupeBase base;
  ASSERT_EQ(base.open(path_.c_str(), 4), DupeBaseOpen::kCreated);
  std::string header = Bytes().raw("UlvDupe\x1a").u32(1).u32(4).u32(8).u32(16).u32(0).u32(0).zeros(32).s;
  put32(header, 24, check_of(header));
  EXPECT_EQ(read_file(path_), header + std::string(64 + 32, '\0'));

  DupeKey k{0x1122334400000006ull, 0x8877665544332211ull};
  ASSERT_TRUE(base.insert(k));
  std::string expected = header + key_bytes(k) + std::string(48, '\0') + std::string(4 * 8, '\0');
  put32(expected, 32, 1);                  // next slot
  put32(expected, 36, 1);                  // keys held
  put32(expected, 40, 1);                  // of them not recorded
  put32(expected, 64 + 64 + 4 * 6, 1);     // index entry at the key's home 6: slot 0 + 1
  EXPECT_EQ(read_file(path_), expected);
  EXPECT_EQ(file_size_for(4), expected.size());

  // The top bit of the key's last byte marks it unrecorded until record().
  base.record();
  expected[64 + 15] = '\x08';
  put32(expected, 40, 0);
  EXPECT_EQ(read_file(path_), expected);
  EXPECT_TRUE(base.contains(k));
}

TEST_F(DupeBaseTest, KeysAKilledRunNeverRecordedAreToldApart) {
  {
    DupeBase base;
    ASSERT_EQ(base.open(path_.c_str(), 8), DupeBaseOpen::kCreated);
    ASSERT_TRUE(base.insert(key(1)));
    base.record();
    ASSERT_TRUE(base.insert(key(2)));
    ASSERT_TRUE(base.insert(key(3)));
    EXPECT_EQ(base.lookup(key(2)), DupeLookup::kSeen);  // this run's own
  }  // killed before recording keys 2 and 3
  DupeBase base;
  ASSERT_EQ(base.open(path_.c_str(), 8), DupeBaseOpen::kOpened);
  EXPECT_EQ(base.left_unrecorded(), 2u);
  EXPECT_EQ(base.lookup(key(1)), DupeLookup::kSeen);
  EXPECT_EQ(base.lookup(key(4)), DupeLookup::kAbsent);
  uint32_t slot = 99;
  ASSERT_EQ(base.lookup(key(2), &slot), DupeLookup::kLeftByKilledRun);
  EXPECT_EQ(slot, 1u);
  base.adopt(slot);
  EXPECT_EQ(base.lookup(key(2)), DupeLookup::kSeen);
  EXPECT_EQ(base.lookup(key(3)), DupeLookup::kLeftByKilledRun);
  // Filling the ring past this run's start keeps telling its own keys.
  for (uint32_t i = 10; i < 14; ++i) ASSERT_TRUE(base.insert(key(i)));
  EXPECT_EQ(base.lookup(key(13)), DupeLookup::kSeen);
  EXPECT_EQ(base.lookup(key(3)), DupeLookup::kLeftByKilledRun);
  base.record();
  base.close();

  ASSERT_EQ(base.open(path_.c_str(), 8), DupeBaseOpen::kOpened);
  for (uint32_t i : {1u, 2u, 10u, 13u}) EXPECT_EQ(base.lookup(key(i)), DupeLookup::kSeen) << i;
  EXPECT_EQ(base.lookup(key(3)), DupeLookup::kLeftByKilledRun);  // never met, still open to a rerun
}

// The packet in hand outlives a kill: being tossed, or tossed whole once its
// keys are recorded; a resize keeps it; a clean end forgets it. Set aside
// after a failure it is listed, unless its keys were recorded, until it is
// taken up again.
TEST_F(DupeBaseTest, ThePacketInHandIsFoundByTheNextRun) {
  const DupeKey packet{0x0102030405060708ull, 0x1112131415161718ull};
  struct {
    const char* name;
    bool recorded;
    bool ended;
    bool set_aside;
    uint32_t reopened_capacity;
  } cases[] = {
      {"killed while tossing", false, false, false, 8},
      {"killed before the removal", true, false, false, 8},
      {"killed before the removal, then resized", true, false, false, 32},
      {"removed", true, true, false, 8},
      {"failed and set aside", false, false, true, 8},
      {"set aside after its keys were recorded", true, false, true, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(path_.c_str());
    {
      DupeBase base;
      ASSERT_EQ(base.open(path_.c_str(), 8), DupeBaseOpen::kCreated);
      EXPECT_FALSE(base.left_in_hand());
      base.begin_packet(packet);
      ASSERT_TRUE(base.insert(key(1)));
      if (c.recorded) base.record();
      if (c.set_aside && !c.recorded) base.give_up();
      if (c.set_aside) {
        base.set_packet_aside();
      } else if (c.ended) {
        base.end_packet();
      }
    }
    DupeBase base;
    ASSERT_NE(base.open(path_.c_str(), c.reopened_capacity), DupeBaseOpen::kUnavailable);
    EXPECT_EQ(base.set_aside(), c.set_aside && !c.recorded ? std::vector<DupeKey>{packet} : std::vector<DupeKey>{});
    if (c.set_aside) {
      base.begin_packet(packet);
      base.close();
      ASSERT_EQ(base.open(path_.c_str(), c.reopened_capacity), DupeBaseOpen::kOpened);
      EXPECT_TRUE(base.set_aside().empty());
    }
    if (c.set_aside) continue;  // taken up again just above
    if (c.ended) {
      EXPECT_FALSE(base.left_in_hand());
      continue;
    }
    ASSERT_TRUE(base.left_in_hand());
    EXPECT_EQ(base.left_in_hand()->identity, packet);
    EXPECT_EQ(base.left_in_hand()->recorded, c.recorded);
    // Until this run takes up a packet of its own, a kill leaves it as found.
    base.close();
    ASSERT_EQ(base.open(path_.c_str(), c.reopened_capacity), DupeBaseOpen::kOpened);
    ASSERT_TRUE(base.left_in_hand());
    EXPECT_EQ(base.left_in_hand()->recorded, c.recorded);
  }
}

// The keys of a packet that failed are given up: they read as a killed run's
// at once and after a reopen, and a later packet's record leaves them out.
TEST_F(DupeBaseTest, KeysOfAFailedPacketAreGivenUp) {
  {
    DupeBase base;
    ASSERT_EQ(base.open(path_.c_str(), 8), DupeBaseOpen::kCreated);
    ASSERT_TRUE(base.insert(key(1)));
    base.give_up();
    EXPECT_EQ(base.lookup(key(1)), DupeLookup::kLeftByKilledRun);
    ASSERT_TRUE(base.insert(key(2)));
    base.record();
    EXPECT_EQ(base.lookup(key(1)), DupeLookup::kLeftByKilledRun);
    EXPECT_EQ(base.lookup(key(2)), DupeLookup::kSeen);
  }
  DupeBase base;
  ASSERT_EQ(base.open(path_.c_str(), 8), DupeBaseOpen::kOpened);
  EXPECT_GE(base.left_unrecorded(), 1u);
  uint32_t slot = 0;
  ASSERT_EQ(base.lookup(key(1), &slot), DupeLookup::kLeftByKilledRun);
  EXPECT_EQ(base.lookup(key(2)), DupeLookup::kSeen);
  // Met again and taken over, it is recorded with the next packet.
  base.adopt(slot);
  base.record();
  base.close();
  ASSERT_EQ(base.open(path_.c_str(), 8), DupeBaseOpen::kOpened);
  EXPECT_EQ(base.lookup(key(1)), DupeLookup::kSeen);
}

TEST_F(DupeBaseTest, InsertAndContains) {
  DupeBase base;
  ASSERT_EQ(base.open(path_.c_str(), 100), DupeBaseOpen::kCreated);
  EXPECT_FALSE(base.contains(key(1)));
  EXPECT_TRUE(base.insert(key(1)));
  EXPECT_TRUE(base.contains(key(1)));
  EXPECT_FALSE(base.insert(key(1)));  // there already
  EXPECT_EQ(base.size(), 1u);
  for (uint32_t i = 2; i <= 100; ++i) EXPECT_TRUE(base.insert(key(i)));
  expect_holds(base, 1, 100, 0);
  EXPECT_TRUE(base.flush());
}

TEST_F(DupeBaseTest, FullBaseForgetsItsOldestKeysFirst) {
  DupeBase base;
  ASSERT_EQ(base.open(path_.c_str(), 4), DupeBaseOpen::kCreated);
  for (uint32_t i = 1; i <= 4; ++i) base.insert(key(i));
  expect_holds(base, 1, 4, 0);
  base.insert(key(5));
  expect_holds(base, 2, 5, 1);
  for (uint32_t i = 6; i <= 11; ++i) base.insert(key(i));
  expect_holds(base, 8, 11, 7);
}

// Keys of one home fill a probe run that wraps around the end of the index;
// forgetting the oldest must move the others up so that all stay found.
TEST_F(DupeBaseTest, ForgettingKeepsCollidingKeysFound) {
  DupeBase base;
  ASSERT_EQ(base.open(path_.c_str(), 4), DupeBaseOpen::kCreated);
  for (uint32_t i = 1; i <= 4; ++i) base.insert(key(i, 7));
  base.insert(key(5, 6));
  base.insert(key(6, 7));
  for (uint32_t i = 1; i <= 2; ++i) EXPECT_FALSE(base.contains(key(i, 7))) << i;
  for (uint32_t i = 3; i <= 4; ++i) EXPECT_TRUE(base.contains(key(i, 7))) << i;
  EXPECT_TRUE(base.contains(key(5, 6)));
  EXPECT_TRUE(base.contains(key(6, 7)));
  base.close();
  ASSERT_EQ(base.open(path_.c_str(), 4), DupeBaseOpen::kOpened);  // the index still agrees
}

// Against a plain model: many inserts of keys crowded into few homes.
TEST_F(DupeBaseTest, BehavesLikeAQueueOfTheNewestKeys) {
  constexpr uint32_t kCapacity = 5;
  DupeBase base;
  ASSERT_EQ(base.open(path_.c_str(), kCapacity), DupeBaseOpen::kCreated);
  std::deque<uint32_t> model;
  std::mt19937 random(7);
  auto pool_key = [](uint32_t n) { return key(n, n % 3 + 14); };  // homes 14, 15, 0 of 16
  for (int round = 0; round < 3000; ++round) {
    uint32_t n = random() % 12;
    bool fresh = std::find(model.begin(), model.end(), n) == model.end();
    ASSERT_EQ(base.insert(pool_key(n)), fresh) << round;
    if (fresh) {
      model.push_back(n);
      if (model.size() > kCapacity) model.pop_front();
    }
    for (uint32_t m = 0; m < 12; ++m) {
      bool held = std::find(model.begin(), model.end(), m) != model.end();
      ASSERT_EQ(base.contains(pool_key(m)), held) << round << " " << m;
    }
    if (round % 500 == 0) {
      base.close();
      ASSERT_EQ(base.open(path_.c_str(), kCapacity), DupeBaseOpen::kOpened) << round;
    }
  }
}

TEST_F(DupeBaseTest, ReopenKeepsKeys) {
  make_base(4, 6);
  DupeBase base;
  ASSERT_EQ(base.open(path_.c_str(), 4), DupeBaseOpen::kOpened);
  EXPECT_TRUE(base.why().empty());
  expect_holds(base, 3, 6, 2);
  base.insert(key(7));
  expect_holds(base, 4, 7, 3);
}

// What a kill between the writes of an insert (or a damaged index) leaves:
// the index is built anew from the ring and no key held before is lost.
TEST_F(DupeBaseTest, IndexThatDisagreesIsRebuiltFromTheRing) {
  const size_t index = 64 + 16 * 8;  // capacity 8, index of 16 entries
  struct {
    const char* what;
    std::function<void(std::string&)> change;
  } cases[] = {
      {"garbage index", [&](std::string& f) {
         for (size_t i = index; i < f.size(); ++i) f[i] = static_cast<char>(i * 37 + 11);
       }},
      {"empty index", [&](std::string& f) { f.replace(index, 64, 64, '\0'); }},
      {"entry beyond the keys held", [&](std::string& f) {
         // A fourth key written to the ring and the index, the state not yet.
         f.replace(64 + 3 * 16, 16, key_bytes(key(99)));
         for (size_t e = index; e < f.size(); e += 4) {
           if (get32(f, e) == 0) { put32(f, e, 4); break; }
         }
       }},
      {"entry twice", [&](std::string& f) {
         for (size_t e = index; e < f.size(); e += 4) {
           if (get32(f, e) == 0) { put32(f, e, 2); break; }
         }
       }},
      {"entry pointing at a slot not live", [&](std::string& f) {
         for (size_t e = index; e < f.size(); e += 4) {
           if (get32(f, e) == 3) put32(f, e, 5);
         }
       }},
      {"entry missing", [&](std::string& f) {
         for (size_t e = index; e < f.size(); e += 4) {
           if (get32(f, e) == 3) put32(f, e, 0);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(path_.c_str());
    make_base(8, 3);
    std::string file = read_file(path_);
    c.change(file);
    write_file(path_, file);
    DupeBase base;
    ASSERT_EQ(base.open(path_.c_str(), 8), DupeBaseOpen::kIndexRebuilt);
    EXPECT_EQ(base.why(), "index disagrees with its keys");
    expect_holds(base, 1, 3, 0);
    EXPECT_FALSE(base.contains(key(99)));
    base.close();
    EXPECT_EQ(base.open(path_.c_str(), 8), DupeBaseOpen::kOpened);
  }
}

TEST_F(DupeBaseTest, DamagedBaseIsSetUpAnew) {
  auto set_field = [](size_t at, uint32_t value, bool fix_check) {
    return [=](std::string& f) {
      put32(f, at, value);
      if (fix_check) put32(f, 24, check_of(f));
    };
  };
  struct {
    const char* what;
    std::function<void(std::string&)> change;
    const char* why;
  } cases[] = {
      {"truncated into the header", [](std::string& f) { f.resize(40); }, "shorter than its header"},
      {"truncated", [](std::string& f) { f.resize(f.size() - 1); }, "size does not fit its capacity"},
      {"longer", [](std::string& f) { f += "x"; }, "size does not fit its capacity"},
      {"bad magic", [](std::string& f) { f[3] = 'd'; }, "not a dupe base"},
      {"other file", [](std::string& f) { f = "SEEN-BY: 250/100\r"; }, "shorter than its header"},
      {"version", set_field(8, 2, true), "unknown version"},
      {"capacity, check kept", set_field(12, 5, false), "header check fails"},
      {"capacity 0", set_field(12, 0, true), "header field out of range"},
      {"capacity too large", set_field(12, DupeBase::kMaxCapacity + 1, true), "header field out of range"},
      {"index size", set_field(16, 16, true), "header field out of range"},
      {"key size", set_field(20, 8, true), "header field out of range"},
      {"capacity of another size", set_field(12, 3, true), "size does not fit its capacity"},
      {"next beyond the ring", set_field(32, 4, false), "ring state out of range"},
      {"more keys than slots", set_field(36, 5, false), "ring state out of range"},
      {"next apart from the keys held", set_field(32, 1, false), "ring state out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(path_.c_str());
    make_base(4, 3);
    std::string file = read_file(path_);
    c.change(file);
    write_file(path_, file);
    DupeBase base;
    ASSERT_EQ(base.open(path_.c_str(), 4), DupeBaseOpen::kSetUpAnew);
    EXPECT_EQ(base.why(), c.why);
    EXPECT_EQ(base.size(), 0u);
    EXPECT_FALSE(base.contains(key(1)));
    EXPECT_EQ(read_file(path_).size(), file_size_for(4));
    EXPECT_TRUE(base.insert(key(1)));
    base.close();
    ASSERT_EQ(base.open(path_.c_str(), 4), DupeBaseOpen::kOpened);
    EXPECT_TRUE(base.contains(key(1)));
  }
}

TEST_F(DupeBaseTest, EmptyFileIsANewBase) {
  write_file(path_, "");
  DupeBase base;
  EXPECT_EQ(base.open(path_.c_str(), 4), DupeBaseOpen::kCreated);
  EXPECT_EQ(read_file(path_).size(), file_size_for(4));
}

TEST_F(DupeBaseTest, CapacityChangeKeepsTheNewestKeys) {
  struct {
    uint32_t from;
    uint32_t inserted;
    uint32_t to;
    uint32_t oldest_kept;
  } cases[] = {
      {4, 6, 8, 3},     // full ring, wrapped, grown
      {8, 5, 16, 1},    // not full, grown
      {8, 6, 3, 4},     // not full, shrunk below what it holds
      {8, 13, 5, 9},    // full and wrapped, shrunk
      {8, 8, 8000, 1},  // full, not wrapped, grown a lot
      {5, 3, 3, 1},     // shrunk to exactly what it holds
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
    std::remove(path_.c_str());
    make_base(c.from, c.inserted);
    DupeBase base;
    ASSERT_EQ(base.open(path_.c_str(), c.to), DupeBaseOpen::kResized);
    EXPECT_EQ(base.previous_capacity(), c.from);
    EXPECT_EQ(read_file(path_).size(), file_size_for(c.to));
    EXPECT_EQ(testing::list_dir(dir_.path()), std::vector<std::string>({"dupes.dat", "dupes.dat.aside"}));
    expect_holds(base, c.oldest_kept, c.inserted, c.oldest_kept - 1);
    // Still oldest first: fill up, then one more forgets the oldest kept.
    uint32_t last = c.inserted;
    while (base.size() < c.to) base.insert(key(++last));
    base.insert(key(++last));
    EXPECT_FALSE(base.contains(key(c.oldest_kept)));
    EXPECT_TRUE(base.contains(key(c.oldest_kept + 1)));
    base.close();
    ASSERT_EQ(base.open(path_.c_str(), c.to), DupeBaseOpen::kOpened);
    expect_holds(base, c.oldest_kept + 1, last, c.oldest_kept);
  }
}

// A kill while a resize built the new base leaves it beside the old one,
// whole or not: the old base holds every key, and the next open removes the
// new file, whether it resizes again or not.
TEST_F(DupeBaseTest, WhatAResizeCutShortLeftIsRemoved) {
  for (uint32_t capacity : {8u, 16u}) {
    SCOPED_TRACE(capacity);
    std::remove(path_.c_str());
    make_base(8, 5);
    // The new base as far as it came: nothing yet, part of it, or all of it.
    for (std::string left : {std::string(), std::string(100, '\0'), read_file(path_)}) {
      write_file(path_ + ".new", left);
      DupeBase base;
      ASSERT_EQ(base.open(path_.c_str(), capacity), capacity == 8 ? DupeBaseOpen::kOpened : DupeBaseOpen::kResized);
      expect_holds(base, 1, 5, 0);
      EXPECT_EQ(testing::list_dir(dir_.path()), std::vector<std::string>({"dupes.dat", "dupes.dat.aside"}));
      base.close();
      ASSERT_EQ(base.open(path_.c_str(), 8), capacity == 8 ? DupeBaseOpen::kOpened : DupeBaseOpen::kResized);
    }
  }
}

// Another opener that waited for the lock of a base that a resize then
// replaced takes the base that the name stands for, not the one it waited at.
TEST_F(DupeBaseTest, TheLockIsTakenOnTheBaseTheNameStandsFor) {
  make_base(4, 3);
  DupeBase holder;
  ASSERT_EQ(holder.open(path_.c_str(), 4), DupeBaseOpen::kOpened);
  DupeBaseOpen waited = DupeBaseOpen::kUnavailable;
  DupeBase other;
  std::thread opener([&] { waited = other.open(path_.c_str(), 4); });
  // While the opener waits: a base with another key put in its place, as a
  // resize does, and the old one let go.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string replacement = dir_ / "replacement.dat";
  {
    DupeBase base;
    ASSERT_EQ(base.open(replacement.c_str(), 4), DupeBaseOpen::kCreated);
    ASSERT_TRUE(base.insert(key(9)));
  }
  ASSERT_EQ(std::rename(replacement.c_str(), path_.c_str()), 0);
  holder.close();
  opener.join();
  ASSERT_EQ(waited, DupeBaseOpen::kOpened);
  EXPECT_TRUE(other.contains(key(9)));
  EXPECT_FALSE(other.contains(key(1)));
  // It holds the lock of that base.
  DupeBase third;
  EXPECT_EQ(third.open(path_.c_str(), 4), DupeBaseOpen::kUnavailable);
  EXPECT_EQ(third.why(), "in use by another program");
}

TEST_F(DupeBaseTest, UnavailableBases) {
  DupeBase holder;
  ASSERT_EQ(holder.open(path_.c_str(), 4), DupeBaseOpen::kCreated);
  ASSERT_TRUE(holder.insert(key(1)));
  struct {
    std::string path;
    uint32_t capacity;
    const char* why;
  } cases[] = {
      {path_, 4, "in use by another program"},
      {dir_ / "missing/dupes.dat", 4, "No such file or directory"},
      {dir_.path(), 4, "Is a directory"},
      {dir_ / "other.dat", 0, "capacity 0 is outside 1 to 16777216"},
      {dir_ / "other.dat", DupeBase::kMaxCapacity + 1, "capacity 16777217 is outside 1 to 16777216"},
  };
  for (const auto& c : cases) {
    DupeBase base;
    EXPECT_EQ(base.open(c.path.c_str(), c.capacity), DupeBaseOpen::kUnavailable) << c.path;
    EXPECT_EQ(base.why(), c.why);
    EXPECT_FALSE(base.is_open());
    EXPECT_FALSE(base.contains(key(1)));
    EXPECT_FALSE(base.insert(key(2)));
    EXPECT_TRUE(base.flush());
  }
  holder.close();
  DupeBase base;
  EXPECT_EQ(base.open(path_.c_str(), 4), DupeBaseOpen::kOpened);
  EXPECT_TRUE(base.contains(key(1)));
}

}  // namespace
}  // namespace ulvane
