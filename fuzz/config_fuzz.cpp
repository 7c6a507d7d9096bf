// Feeds arbitrary bytes as a configuration file through both passes, as the
// driver runs them: pass 1, the own address, pass 2. Besides memory safety it
// checks that the area table and the table of links stay within their room.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "config/area_table.h"
#include "config/config_reader.h"
#include "support/memory.h"
#include "support/messages.h"
#include "run/run_context.h"

using namespace ulvane;

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// One scratch file per process, made once; every input overwrites it.
const std::string& config_path() {
  static const std::string path = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "ulvane-cfg.XXXXXX").string();
    // The name must fit the 80-byte option field.
    if (pattern.size() > 79) pattern = "ulvane-cfg.XXXXXX";
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) std::abort();
    ::close(fd);
    std::atexit([] { std::remove(config_path().c_str()); });
    return pattern;
  }();
  return path;
}

bool write_config(const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(config_path().c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

void check_tables(const RunContext& ctx) {
  const AreaTable& table = ctx.area_table;
  check(table.last_area >= -1 && table.last_area < table.area_count);
  check(table.area_count <= ctx.echo_area_lines);
  for (platform_int i = 0; i <= table.last_area; ++i) {
    const AreaEntry& area = table.areas[i];
    check(area.tag.size() <= 74 && area.path.size() <= 79);
    check(area.destination_count >= 0 && area.destination_count <= area.destination_room);
    check(area.destination_room == 0 || area.destinations != nullptr);
  }
  check(ctx.outbound_count >= 0 && ctx.outbound_count <= kMaxLinks - 1);
}

// The run keeps its tables to the end of the process; here each input gets
// fresh ones, so the last input's are handed back.
void release_tables(RunContext& ctx) {
  AreaTable& table = ctx.area_table;
  for (platform_int i = 0; i < table.area_count; ++i) release(table.areas[i].destinations);
  release(table.areas);
  table = AreaTable();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!write_config(data, size)) return 0;
  error_flag = 0;
  discard_message();

  auto ctx = std::make_unique<RunContext>();
  ctx->options.config_name.assign(config_path());
  read_config_pass1(*ctx);
  if (!error_flag && ctx->own_address_seen) {
    ctx->address_parser.get(ctx->main_address);
    read_config_pass2(*ctx);
    check_tables(*ctx);
  }
  ctx->config_file.close();
  release_tables(*ctx);
  error_flag = 0;
  discard_message();
  return 0;
}
