#include "run/driver.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_reader.h"
#include "config/open_areas.h"
#include "config/setup.h"
#include "inbound/dupe_check.h"
#include "inbound/inbound_bundles.h"
#include "inbound/tosser.h"
#include "msgbase/dupe_base.h"
#include "outbound/bso_export.h"
#include "outbound/leftovers.h"
#include "outbound/outbound_packets.h"
#include "run/options.h"
#include "run/retoss.h"
#include "run/run_lock.h"
#include "run/startup.h"
#include "scan/area_scan.h"
#include "support/memory.h"
#include "support/messages.h"
#include "support/packet_scan.h"
#include "support/platform.h"

namespace ulvane {

namespace {

struct PacketOrder {
  Tosser& tosser;
  // The packet a killed run had in hand and those set aside after a failure
  std::vector<DupeKey> first;
  std::vector<std::string> first_disk_names;  // once tossed
  bool stopped = false;
};

// Announces the packet, hands it to the tosser and tells the scan to stop
// exactly when a failure is left pending.
int toss_one(PacketOrder& order, const char* full_name, const char* disk_name) {
  post_message(code::ULV003, full_name);
  flush_message();
  order.tosser.toss_packet(full_name, disk_name);
  order.stopped = error_flag != 0;
  return order.stopped ? 0 : 1;
}

int packet_callback(const char* full_name, const char* disk_name, void* context) {
  PacketOrder& order = *static_cast<PacketOrder*>(context);
  for (const std::string& tossed : order.first_disk_names) {
    if (tossed == disk_name) return 1;
  }
  return toss_one(order, full_name, disk_name);
}

// The keys a killed or failed run left are to be met by the copies that
// left them: their packets go first, before a second link's copies of the
// same messages.
int first_packet_callback(const char* full_name, const char* disk_name, void* context) {
  PacketOrder& order = *static_cast<PacketOrder*>(context);
  std::optional<DupeKey> identity = identify_packet(disk_name);
  if (!identity || std::find(order.first.begin(), order.first.end(), *identity) == order.first.end()) return 1;
  order.first_disk_names.emplace_back(disk_name);
  return toss_one(order, full_name, disk_name);
}

void print_statistics(platform_int message_total, std::time_t start_time) {
  long total = static_cast<long>(message_total);
  long elapsed = static_cast<long>(platform::now() - start_time);
  std::printf("processed %ld messages in %ld secs\n", total, elapsed);
  if (elapsed > 0) std::printf("rate is %ld messages per sec\n", total / elapsed);
}

TossOptions toss_options(const Options& options) {
  TossOptions toss;
  toss.debug = options.debug != 0;
  toss.buffer_size = static_cast<size_t>(options.main_buffer_size);
  toss.input_buffer_size = static_cast<size_t>(options.input_buffer_size);
  toss.packet_pattern = options.packet_pattern.c_str();
  toss.rename_pattern = options.rename_pattern.c_str();
  return toss;
}

// Every inbound packet, with its own window, dupe base and reader; false
// when it could not start (the failure pending).
bool toss_packets(const Setup& setup, OpenAreas& areas, Outbound& outbound, const Options& options) {
  Tosser tosser(setup, areas, outbound, toss_options(options));
  if (!tosser.start()) return false;
  std::time_t start_time = platform::now();
  DupeBase dupes;
  StoredKeys stored_keys;
  PacketOrder order{tosser, {}, {}, false};
  if (!setup.dupe_base.empty() && open_dupe_base(setup, dupes)) {
    tosser.use_dupe_base(&dupes, &stored_keys);
    if (dupes.left_in_hand()) order.first.push_back(dupes.left_in_hand()->identity);
    order.first.insert(order.first.end(), dupes.set_aside().begin(), dupes.set_aside().end());
  }
  if (!order.first.empty()) scan_files(options.packet_pattern.c_str(), first_packet_callback, &order);
  if (!order.stopped) scan_files(options.packet_pattern.c_str(), packet_callback, &order);
  print_statistics(tosser.message_total, start_time);
  return true;
}

// The local scan reads stretches of text into a window of its own, of the
// -b size, taken when the tosser's is given back.
void scan_areas(const Setup& setup, OpenAreas& areas, Outbound& outbound, const Options& options) {
  size_t size = static_cast<size_t>(options.main_buffer_size);
  Allocated<char> window = allocate_owned<char>(size);
  if (!window) return;
  scan_all_areas(setup, areas, outbound, window.get(), size, options.debug != 0);
}

// A missing Inbound directory (a typo, a mount not up) is said every run,
// and the run goes on: bare packets, netmail and the local scan do not need
// it, and stopping would hold all mail for want of bundles.
bool inbound_directory_found(const Settings& settings) {
  int64_t size = 0;
  // Neither missing nor a regular file: a directory, or something that
  // will tell its own story when listed.
  if (platform::file_kind(settings.inbound_directory.c_str(), &size) == platform::FileKind::kOther) return true;
  post_message(code::ULV021, settings.inbound_directory.c_str());
  flush_message();
  return false;
}

void run_phases(int argc, char** argv) {
  if (argc < 2) {
    post_message("%s", kUsageText);
    return;
  }
  Options options;
  parse_options(argc, argv, options);
  if (error_flag) return;
  check_buffer_options(options);
  if (error_flag) return;

  // The Setup is filled from the first pass (its settings) and then, whole,
  // from both; it does not change after that.
  Setup setup;
  auto config = std::make_unique<ConfigRead>();
  read_config_pass1(*config, options.config_name.c_str());
  if (error_flag) return;
  if (!config->own_address_seen) {
    post_message(code::ULV007, options.config_name.c_str());
    return;
  }
  static_cast<Settings&>(setup) = settings_of(*config);
  platform::track_written_files(setup.sync_to_disk);

  // Before anything touches packets, areas or the outbound directory; held
  // to the end of the process.
  if (take_run_lock(setup) < 0) return;
  cut_back_outbound_packets(setup);
  remove_leftovers_of_killed_runs(setup);
  if (!finish_stopped_retoss(setup)) return;
  // Under the lock, so that no other run unpacks the same bundles; their
  // packets are then tossed with the bare ones. Every bundle is done with
  // (removed, or left with nothing of it under a name) before the first
  // packet is tossed, so a packet never comes twice from a bundle whose
  // unpacking a kill cut short; where that cannot be promised the failure is
  // left pending and nothing is tossed.
  int bundles_left = 0;
  if (!setup.inbound_directory.empty() && inbound_directory_found(setup)) {
    bundles_left = unpack_inbound_bundles(setup);
    if (error_flag) return;
  }
  // What a busy link or a killed run left staged goes first; a failure here
  // is printed and the packets wait for the end of the run.
  const bool binkley = !setup.binkley_outbound.empty();
  int left_staged = 0;
  if (binkley) export_staged_packets(setup, true, &left_staged);

  MessageBase message_base;
  if (!message_base.open(setup.main_address)) return;
  read_config_pass2(*config);
  if (!error_flag && !config->netarea_seen) {
    post_message(code::ULV009, options.config_name.c_str());
  }
  if (error_flag) return;
  setup = take_setup(*config);
  config.reset();
  OpenAreas areas(setup);
  Outbound outbound(setup);

  bool started = toss_packets(setup, areas, outbound, options);
  // A failure left by the packets stops the run: the local scan could not
  // report its own failures, so it does not start.
  if (started && !error_flag) scan_areas(setup, areas, outbound, options);
  close_outbound_and_areas(outbound, areas);
  // A run that failed leaves its packets staged for the next run's start.
  if (binkley && !error_flag) {
    // Packets the start left staged may yet be an earlier run's.
    int failed = export_staged_packets(setup, left_staged > 0);
    if (failed > 0) {
      std::string_view outbound_text = setup.outbound_directory.view();
      std::string directory(outbound_text.substr(0, outbound_text.rfind('/') + 1));
      post_message(code::BSO012, failed, directory.empty() ? "." : directory.c_str());
    }
  }
  report_bundles_left(setup, bundles_left);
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
