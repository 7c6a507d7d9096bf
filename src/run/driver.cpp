#include "run/driver.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "config/config_reader.h"
#include "config/open_areas.h"
#include "config/setup.h"
#include "inbound/dispatch.h"
#include "inbound/dupe_check.h"
#include "inbound/inbound_bundles.h"
#include "msgbase/dupe_base.h"
#include "run/startup.h"
#include "outbound/outbound_packets.h"
#include "support/memory.h"
#include "support/messages.h"
#include "run/options.h"
#include "run/run_context.h"
#include "scan/area_scan.h"
#include "support/packet_scan.h"
#include "support/platform.h"

namespace ulvane {

namespace {

// Announces the packet, hands it to the per-packet step and tells the scan to
// stop exactly when a failure is left pending.
int packet_callback(const char* full_name, const char* disk_name, void* context) {
  RunContext& ctx = *static_cast<RunContext*>(context);
  post_message(code::ULV003, full_name);
  flush_message();
  process_packet(ctx, full_name, disk_name);
  return error_flag ? 0 : 1;
}

void print_statistics(const RunContext& ctx) {
  long total = static_cast<long>(ctx.message_total);
  long elapsed = static_cast<long>(platform::now() - ctx.start_time);
  std::printf("processed %ld messages in %ld secs\n", total, elapsed);
  if (elapsed > 0) std::printf("rate is %ld messages per sec\n", total / elapsed);
}

// One run at a time per system: two runs would toss the same packets and take
// the same outbound names. The lock file lies where the outbound packets lie
// and stays; the kernel drops the lock when the process ends, however it ends.
void take_run_lock(RunContext& ctx) {
  std::string_view outbound = ctx.setup->outbound_directory.view();
  size_t slash = outbound.rfind('/');
  FixedText<80> path;  // the directory text is at most 67 characters
  path.assign(outbound.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
  path.append("ulvane.lck");
  errno = 0;
  int fd = platform::open_lock_file(path.c_str());
  if (fd < 0) {
    int e = errno;
    post_message(code::EFL001, path.c_str(), "a", e, std::strerror(e));
    return;
  }
  // Polled, so that the wait ends when it should however long the other run takes.
  const int64_t deadline = platform::monotonic_milliseconds() + ctx.setup->lock_wait * 1000;
  for (;;) {
    errno = 0;
    platform::LockState state = platform::try_lock_exclusive(fd);
    if (state == platform::LockState::kTaken) {
      ctx.run_lock = fd;
      return;
    }
    if (state == platform::LockState::kFailed) {
      int e = errno;
      post_message(code::EFL001, path.c_str(), "a", e, std::strerror(e));
      break;
    }
    int64_t left = deadline - platform::monotonic_milliseconds();
    if (left <= 0) {
      post_message(code::ULV010, path.c_str(), static_cast<long>(ctx.setup->lock_wait));
      break;
    }
    platform::sleep_milliseconds(static_cast<long>(left < 100 ? left : 100));
  }
  platform::close_file(fd);
}

void run_phases(int argc, char** argv) {
  void* block = allocate(sizeof(RunContext));
  if (!block) return;
  // Lives to the end of the process, as every record of the run.
  RunContext& ctx = *new (block) RunContext();

  if (argc < 2) {
    post_message("%s", kUsageText);
    return;
  }
  parse_options(argc, argv, ctx.options);
  if (error_flag) return;
  check_buffer_options(ctx.options);
  if (error_flag) return;

  // The Setup is filled from the first pass (its settings) and then, whole,
  // from both; it does not change after that.
  Setup setup;
  ctx.setup = &setup;
  auto config = std::make_unique<ConfigRead>();
  read_config_pass1(*config, ctx.options.config_name.c_str());
  if (error_flag) return;
  if (!config->own_address_seen) {
    post_message(code::ULV007, ctx.options.config_name.c_str());
    return;
  }
  static_cast<Settings&>(setup) = settings_of(*config);
  platform::track_written_files(setup.sync_to_disk);

  // Before anything touches packets, areas or the outbound directory.
  take_run_lock(ctx);
  if (error_flag) return;
  cut_back_outbound_packets(ctx);
  // Under the lock, so that no other run unpacks the same bundles; their
  // packets are then tossed with the bare ones.
  if (!setup.inbound_directory.empty()) {
    unpack_inbound_bundles(setup);
    if (error_flag) return;
  }

  open_message_base(ctx);
  if (!error_flag) read_config_pass2(*config);
  if (!error_flag && !config->netarea_seen) {
    post_message(code::ULV009, ctx.options.config_name.c_str());
  }
  if (error_flag) {
    close_message_base(ctx);
    return;
  }
  setup = take_setup(*config);
  config.reset();
  OpenAreas areas(setup);
  ctx.areas = &areas;
  register_links(ctx);
  DupeBase dupes;
  StoredKeys stored_keys;
  if (!setup.dupe_base.empty()) open_dupe_base(ctx, dupes, stored_keys);

  scan_files(ctx.options.packet_pattern.c_str(), packet_callback, &ctx);
  print_statistics(ctx);
  // A failure left by the packets stops the run: the local scan could not
  // report its own failures, so it does not start.
  if (!error_flag) scan_all_areas(ctx);
  close_message_base(ctx);
}

}  // namespace

int run_ulvane(int argc, char** argv) {
  std::tm t = platform::local_time(platform::now());
  char started[64];
  std::snprintf(started, sizeof started, "%.4d-%.2d-%.2d %.2d:%.2d:%.2d", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  // A mailer's log of a killed run must hold every line printed before it.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  error_flag = 0;
  post_message(code::ULV002, started);
  flush_message();

  run_phases(argc, argv);

  int status = 0;
  if (error_flag) {
    flush_message();
    status = 255;
  } else {
    post_message(code::ULV000);
    flush_message();
  }
  std::fflush(stdout);
  return status;
}

}  // namespace ulvane
