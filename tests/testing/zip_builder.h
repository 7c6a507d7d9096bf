// Builds archives for tests straight through libarchive, independently of the
// bundle writer under test, with whatever member names a hostile sender might
// choose (paths, "..", absolute names) and entries that are no files.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ulvane::testing {

struct ZipMember {
  enum class Kind { kFile, kDirectory, kSymlink };
  ZipMember(std::string name_, std::string bytes_, Kind kind_ = Kind::kFile, std::string link_target_ = {})
      : name(std::move(name_)), bytes(std::move(bytes_)), kind(kind_), link_target(std::move(link_target_)) {}

  std::string name;
  std::string bytes;
  Kind kind;
  std::string link_target;  // for kSymlink
};

// A ZIP archive holding the members in order.
std::string zip_archive(const std::vector<ZipMember>& members);

// A type 2 packet of the given total size (at least 60): header with packet
// type 2, filler bytes, a terminator; distinct per seed.
std::string small_packet(size_t size, int seed);

}  // namespace ulvane::testing
