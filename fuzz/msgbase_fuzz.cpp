// Fuzz target: arbitrary Squish bases and *.MSG files opened, read and
// written through the message-base kit.
//
// Input: byte 0 holds flags (bit 0 Squish, else *.MSG; bit 1 add a message
// and set the high-water mark; bit 2 echomail; bit 3 rewrite each header; bit
// 4 everything in a batch that first gathers two small messages).
// Squish: bytes 1-2 give the length of the .sqd part (little-endian), the
// rest is the .sqi. *.MSG: the rest is split at each "MSG#" into the files
// 1.msg, 2.MSG, 3.msg ... What the kit adds to a *.MSG directory must be
// whole message files under numbers, never a temporary name.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/kit.h"
#include "testing/temp_path.h"

using namespace ulvane::msgapi;

namespace {

// The names in dir but "." and "..".
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  closedir(d);
  return names;
}

void clear_dir(const std::string& dir) {
  for (const std::string& name : names_in(dir)) unlink((dir + "/" + name).c_str());
}

// One scratch directory per process, removed when the process ends (the name
// is never destroyed, so that it outlives the static destructors).
const std::string& scratch() {
  static const std::string* dir = [] {
    auto* name = new std::string(ulvane::testing::make_temp_dir("ulvane-msgbase-fuzz-"));
    std::atexit([] {
      clear_dir(scratch());
      rmdir(scratch().c_str());
    });
    return name;
  }();
  return *dir;
}

void put(const std::string& path, std::string_view bytes) {
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

long file_size(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  std::fseek(f, 0, SEEK_END);
  long size = std::ftell(f);
  std::fclose(f);
  return size;
}

// A whole small message, which a batch gathers.
void add_whole(AreaHandle* area) {
  MessageHandle* m = open_message(area, kMessageCreate, 0);
  if (!m) return;
  MsgHeader header;
  header.from.assign("Batch");
  write_message(m, 0, &header, "gathered", 8, 8, 0, nullptr);
  close_message(m);
}

void exercise(AreaHandle* area, uint8_t flags) {
  if (flags & 16) {
    begin_batch(area);
    add_whole(area);
    add_whole(area);
  }
  uint32_t last = highest_message(area);
  if (last > 64) last = 64;
  for (uint32_t n = 1; n <= last; ++n) {
    MessageHandle* m = open_message(area, kMessageReadWrite, n);
    if (!m) continue;
    MsgHeader header;
    char text[300];
    char control[100];
    if (read_message(m, &header, 0, sizeof text, text, sizeof control, control) >= 0) {
      read_message(m, nullptr, 100, sizeof text, text, 5, control);
      read_message(m, nullptr, 0xFFFFFFF0u, sizeof text, text, 0, nullptr);
      if (flags & 8) {
        header.attr |= attr::Scanned | attr::Received;
        write_message(m, 1, &header, nullptr, 0, 0, 0, nullptr);
      }
    }
    close_message(m);
  }
  get_high_water(area);
  if (flags & 2) {
    MessageHandle* m = open_message(area, kMessageCreate, 0);
    if (m) {
      MsgHeader header;
      header.from.assign("Fuzz");
      header.to.assign("All");
      header.orig = MsgAddress{3, 1, 2, 4};
      static const char control[] = "\x01MSGID: 1\x01" "FMPT 4";
      write_message(m, 0, &header, "text", 4, 300, sizeof control, control);
      write_message(m, 1, &header, "more", 4, 300, 0, nullptr);
      close_message(m);
    }
    set_high_water(area, message_count(area));
    get_high_water(area);
  }
  if (flags & 16) end_batch(area);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool kit = [] {
    MsgApiSetup setup{0, 2, 0};
    return open_kit(setup) == 0;
  }();
  if (!kit || size < 1) return 0;
  const std::string& dir = scratch();
  clear_dir(dir);
  uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  bool squish = flags & 1;
  std::string path;
  size_t data_bytes = 0, index_bytes = 0;
  if (squish) {
    if (rest.size() < 2) return 0;
    size_t length = static_cast<uint8_t>(rest[0]) | (static_cast<uint8_t>(rest[1]) << 8);
    rest.remove_prefix(2);
    if (length > rest.size()) length = rest.size();
    path = dir + "/base";
    put(path + ".sqd", rest.substr(0, length));
    put(path + ".sqi", rest.substr(length));
    data_bytes = length;
    index_bytes = rest.size() - length;
  } else {
    path = dir;
    for (int k = 1; k <= 8 && !rest.empty(); ++k) {
      size_t end = rest.find("MSG#");
      put(dir + "/" + std::to_string(k) + (k % 2 ? ".msg" : ".MSG"), rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 4);
    }
  }
  std::vector<std::string> given = squish ? std::vector<std::string>() : names_in(dir);
  uint16_t type = squish ? kTypeSquish : kTypeMsg;
  if (flags & 4) type |= kTypeEchomail;
  AreaHandle* area = open_area(path.c_str(), kAreaOpen, type);
  if (area) {
    exercise(area, flags);
    close_area(area);
  }
  if (!squish) {
    // What the kit wrote is whole messages under numbers (at least a header
    // each), and nothing under a temporary name.
    for (const std::string& name : names_in(dir)) {
      if (std::find(given.begin(), given.end(), name) != given.end()) continue;
      if (name[0] == '.' || file_size(dir + "/" + name) < 190) __builtin_trap();
    }
  }
  if (squish) {
    // Each added message grows the data file by one frame and the index by one
    // entry at most, whatever the header claimed.
    size_t added = 1 + ((flags & 16) ? 2 : 0);
    if (file_size(path + ".sqd") > static_cast<long>(std::max<size_t>(data_bytes, 256) + 1024 * added) ||
        file_size(path + ".sqi") > static_cast<long>(index_bytes + 12 * added)) {
      __builtin_trap();
    }
  }
  return 0;
}
