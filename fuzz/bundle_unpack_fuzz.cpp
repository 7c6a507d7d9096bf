// Unpacking a received bundle whatever its bytes: damaged and hostile
// archives come from other systems. Input: the bundle file. Whatever happens,
// nothing is written outside the inbound directory, a bundle is either gone
// with its members in place (and nothing hidden left: no journal, no
// temporary file) or set aside with nothing unpacked, every packet written
// is a type 2 packet, nothing else takes a name "*.pkt" matches, and no
// member that is no packet is larger than its bound.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "inbound/bundle_unpack.h"
#include "testing/temp_path.h"

namespace fs = std::filesystem;

namespace {

const char* kBundle = "0000ff9c.mo0";

// One scratch directory for the whole process, removed at its end.
struct Scratch {
  Scratch() {
    fs::create_directory(path / "in");
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path = ulvane::testing::make_temp_dir("ulvane-fuzz-");
};

const fs::path& base() {
  static const Scratch scratch;
  return scratch.path;
}

bool ends_in_pkt(std::string name) {
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return name.size() >= 4 && name.compare(name.size() - 4, 4, ".pkt") == 0;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path in = base() / "in";
  {
    std::ofstream out(in / kBundle, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  ulvane::bundle::UnpackOptions options;
  options.max_member_size = 1 << 20;
  options.max_total_size = 4 << 20;
  options.max_other_size = 64 << 10;
  options.max_others = 16;
  options.max_members = 64;
  options.sync = false;
  ulvane::bundle::UnpackResult r = ulvane::bundle::unpack_bundle(in.string(), kBundle, options);

  using Status = ulvane::bundle::UnpackStatus;
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(in)) {
    (void)e;
    ++files;
  }
  switch (r.status) {
    case Status::kUnpacked:
    case Status::kEmpty: {
      if (fs::exists(in / kBundle)) std::abort();
      size_t written = r.packets.size();
      for (const std::string& name : r.packets) {
        std::string bytes = read_all(in / name);
        if (name.size() != 12 || !ends_in_pkt(name) || bytes.size() < 58 || bytes[18] != 2 || bytes[19] != 0) {
          std::abort();
        }
      }
      for (const auto& o : r.others) {
        if (o.written.empty()) continue;
        ++written;
        if (ends_in_pkt(o.written) || !fs::is_regular_file(in / o.written)) std::abort();
        if (fs::file_size(in / o.written) > options.max_other_size) std::abort();
      }
      if (files != written) std::abort();
      break;
    }
    case Status::kSetAside:
      if (files != 1 || !r.packets.empty() || !fs::exists(r.set_aside)) std::abort();
      if (read_all(r.set_aside).size() != size) std::abort();
      break;
    case Status::kKept:
    case Status::kFailed:
    case Status::kNoRoom:
    case Status::kRunFull:
      std::abort();  // nothing here may fail on our side, nor want room or allowance
  }
  // Nothing beside the inbound directory.
  size_t outside = 0;
  for (const auto& e : fs::directory_iterator(base())) {
    (void)e;
    ++outside;
  }
  if (outside != 1) std::abort();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(in)) fs::remove_all(e.path(), ec);
  return 0;
}
