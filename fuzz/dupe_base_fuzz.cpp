// Fuzz target: a dupe base of arbitrary bytes opened, asked and written.
//
// Input: the file's bytes. The capacity asked for is the one the header gives
// when that is from 1 to 256, changed by byte 28 (a reserved byte: 0 keeps
// it, 1 adds one, 2 takes one away, 3 doubles it), so that opening as it
// is, mending, resizing and setting up anew are all reached; otherwise it is
// taken from the input's length. After the base says it opened, every key
// inserted must be found, and the base must reopen with what it held; an
// index that open() built itself must still agree with the ring then. (One
// read from the file may hold entries in wrong places that only the next
// open notices: open checks ranges and numbers, not every probe run.)
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "msgbase/dupe_base.h"
#include "testing/temp_path.h"

using namespace ulvane;

namespace {

std::string scratch_dir;

// With whatever the base left beside it (a damaged base is set aside).
void remove_scratch() {
  std::error_code ignored;
  std::filesystem::remove_all(scratch_dir, ignored);
}

// On the memory file system, since a resize syncs the base; in the temporary
// directory when TMPDIR names one or /dev/shm cannot be used.
const std::string& scratch() {
  static std::string dir = [] {
    char in_memory[] = "/dev/shm/ulvane-dupe-fuzz-XXXXXX";
    const char* tmpdir = std::getenv("TMPDIR");
    const char* made = tmpdir && *tmpdir ? nullptr : mkdtemp(in_memory);
    scratch_dir = made ? made : ulvane::testing::make_temp_dir("ulvane-dupe-fuzz-");
    std::atexit(remove_scratch);
    return scratch_dir;
  }();
  return dir;
}

uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

uint64_t get64(const uint8_t* p) { return uint64_t{get32(p)} | (uint64_t{get32(p + 4)} << 32); }

uint32_t capacity_for(const uint8_t* data, size_t size) {
  uint32_t capacity = size >= 16 ? get32(data + 12) : 0;
  if (capacity < 1 || capacity > 256) return static_cast<uint32_t>(size % 16) + 1;
  switch (size > 28 ? data[28] % 4 : 0) {
    case 1: return capacity + 1;
    case 2: return capacity > 1 ? capacity - 1 : 1;
    case 3: return capacity * 2;
    default: return capacity;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = scratch() + "/dupes.dat";
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  uint32_t capacity = capacity_for(data, size);
  DupeBase base;
  DupeBaseOpen opened = base.open(path.c_str(), capacity);
  if (opened == DupeBaseOpen::kUnavailable) return 0;
  // A resize leaves nothing beside the base.
  if (access((path + ".new").c_str(), F_OK) == 0) abort();
  // Keys from the input itself: its ring slots among them.
  for (size_t at = 0; at + 16 <= size && at < 16 * 12; at += 16) {
    DupeKey k{get64(data + at), get64(data + at + 8)};
    (void)base.contains(k);
    base.insert(k);
    if (!base.contains(k)) abort();
    DupeKey other{k.lo ^ (uint64_t{at} << 40), ~k.hi};
    base.insert(other);
    if (!base.contains(other)) abort();
  }
  if (base.size() > base.capacity()) abort();
  uint32_t held = base.size();
  base.close();
  DupeBaseOpen again = base.open(path.c_str(), capacity);
  // Only the system can refuse the reopen (its lock or its memory); what the
  // bytes decide is checked below.
  if (again == DupeBaseOpen::kUnavailable) return 0;
  bool built_here = opened != DupeBaseOpen::kOpened;
  if (base.size() != held || (again != DupeBaseOpen::kOpened && (built_here || again != DupeBaseOpen::kIndexRebuilt))) {
    abort();
  }
  return 0;
}
