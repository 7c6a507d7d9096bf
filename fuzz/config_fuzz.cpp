// Feeds arbitrary bytes as a configuration file through both passes, as the
// driver runs them: pass 1, the own address, pass 2. Besides memory safety it
// checks that the areas and the links of the run stay within their room.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <unistd.h>

#include "config/config_reader.h"
#include "config/setup.h"
#include "support/fido_address.h"
#include "support/memory.h"
#include "support/messages.h"
#include "testing/temp_path.h"

using namespace ulvane;

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// One scratch file per process, made once; every input overwrites it. The name
// is never destroyed, so that it outlives the static destructors and the file
// is removed at exit.
const std::string& config_path() {
  static const std::string* path = [] {
    std::string pattern = ulvane::testing::temp_pattern("ulvane-cfg.");
    // The name must fit the 80-byte option field.
    if (pattern.size() > 79) pattern = "ulvane-cfg.XXXXXX";
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) std::abort();
    ::close(fd);
    auto* name = new std::string(pattern);
    std::atexit([] { std::remove(config_path().c_str()); });
    return name;
  }();
  return *path;
}

bool write_config(const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(config_path().c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

bool in_16_bits(platform_int v) { return v >= 0 && v <= 0xFFFF; }

bool in_range(const FidoAddress& a) {
  return in_16_bits(a.zone) && in_16_bits(a.net) && in_16_bits(a.node) && in_16_bits(a.point);
}

void check_setup(const ConfigRead& read, const Setup& setup) {
  check(static_cast<platform_int>(setup.areas.size()) <= read.echo_area_lines);
  for (const Area& area : setup.areas) check(area.tag.size() <= 74 && area.path.size() <= 79);
  check(setup.links.size() <= static_cast<size_t>(kMaxLinks - 1));
  // A password taken is never empty: an empty one would pass packets that carry none.
  for (const LinkPassword& p : setup.passwords) check(p.password[0] != '\0');
  // A number beyond its range is refused, never wrapped or clamped into the
  // setup (on 32 bits a wrap that lands in range would pass unseen here).
  for (const Area& area : setup.areas) {
    for (const FidoAddress& link : area.links) check(in_range(link));
  }
  check(in_range(setup.main_address) && in_range(setup.world_route));
  for (const LinkFlavour& f : setup.flavours) check(in_range(f.link));
  for (const LinkPack& p : setup.packs) check(in_range(p.link));
  for (const LinkPassword& p : setup.passwords) check(in_range(p.link));
  check(in_16_bits(setup.point_map));
  check(setup.dupe_history >= 1 && setup.dupe_history <= 16 * 1024 * 1024);
  check(setup.lock_wait >= 0 && setup.lock_wait <= INT32_MAX);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!write_config(data, size)) return 0;
  error_flag = 0;
  discard_message();

  auto ctx = std::make_unique<ConfigRead>();
  read_config_pass1(*ctx, config_path().c_str());
  if (!error_flag && ctx->own_address_seen) {
    check(is_whole_address(ctx->own_address_text.c_str()));  // nothing else is taken as the system's
    read_config_pass2(*ctx);
    Setup setup = take_setup(*ctx);
    check_setup(*ctx, setup);
  }
  ctx->config_file.close();
  error_flag = 0;
  discard_message();
  return 0;
}
