#include "run/driver.h"

#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "config/config_reader.h"
#include "config/open_areas.h"
#include "config/setup.h"
#include "inbound/dispatch.h"
#include "inbound/dupe_check.h"
#include "inbound/inbound_bundles.h"
#include "msgbase/dupe_base.h"
#include "run/startup.h"
#include "outbound/bso_export.h"
#include "outbound/outbound_packets.h"
#include "support/memory.h"
#include "support/messages.h"
#include "run/options.h"
#include "run/run_context.h"
#include "run/run_lock.h"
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
  ctx.run_lock = take_run_lock(setup);
  if (error_flag) return;
  cut_back_outbound_packets(setup);
  // Under the lock, so that no other run unpacks the same bundles; their
  // packets are then tossed with the bare ones.
  if (!setup.inbound_directory.empty()) {
    unpack_inbound_bundles(setup);
    if (error_flag) return;
  }
  // What a busy link or a killed run left staged goes first; a failure here
  // is printed and the packets wait for the end of the run.
  const bool binkley = !setup.binkley_outbound.empty();
  int left_staged = 0;
  if (binkley) export_staged_packets(setup, true, &left_staged);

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
  Outbound outbound(setup);
  ctx.outbound = &outbound;
  DupeBase dupes;
  StoredKeys stored_keys;
  if (!setup.dupe_base.empty()) open_dupe_base(ctx, dupes, stored_keys);

  scan_files(ctx.options.packet_pattern.c_str(), packet_callback, &ctx);
  print_statistics(ctx);
  // A failure left by the packets stops the run: the local scan could not
  // report its own failures, so it does not start.
  if (!error_flag) {
    scan_all_areas(setup, areas, outbound, ctx.main_buffer.get(), static_cast<size_t>(ctx.options.main_buffer_size),
                   ctx.options.debug);
  }
  close_message_base(ctx);
  // A run that failed leaves its packets staged for the next run's start.
  if (binkley && !error_flag) {
    // Packets the start left staged may yet be an earlier run's.
    int failed = export_staged_packets(setup, left_staged > 0);
    if (failed > 0) {
      std::string_view outbound = setup.outbound_directory.view();
      std::string directory(outbound.substr(0, outbound.rfind('/') + 1));
      post_message(code::BSO012, failed, directory.empty() ? "." : directory.c_str());
    }
  }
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

  try {
    run_phases(argc, argv);
  } catch (const std::bad_alloc&) {
    // A table of the setup or the run could not grow. The run stops as when
    // the kit's own allocation fails; what it opened is closed on the way
    // out, and the inbound packet of the moment is kept. The size is unknown.
    if (!error_flag) post_message(code::ESL001, 0UL);
  }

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
