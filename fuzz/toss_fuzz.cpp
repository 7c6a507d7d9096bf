// Feeds arbitrary bytes as an inbound packet through the whole per-packet step
// (reader, dispatch, echomail and netmail tossing, storing, forwarding), once
// with a small window and once with the default one, as a run of many packets
// would: the configuration and the areas stay open from input to input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "config/config_reader.h"
#include "inbound/dispatch.h"
#include "run/startup.h"
#include "outbound/outbound_packets.h"
#include "support/messages.h"
#include "run/run_context.h"

using namespace ulvane;

namespace {

const char kConfig[] =
    "Address 2:250/300\n"
    "App Ulvane Outbound @/out/\n"
    "App Ulvane WorldRoute 2:250/100\n"
    "App Ulvane Name Sysop\n"
    "App Ulvane PointMap 7\n"
    "NetArea NETMAIL @/net -$\n"
    "EchoArea TEST @/test -$ 2:250/100 2:250/200 2:250/300.7\n"
    "EchoArea MSG @/msg 2:250/100 1:100/1\n"
    "EchoArea PASS @/pass -0 2:250/100 2:250/200\n";

struct Toss {
  std::string dir;
  std::unique_ptr<RunContext> ctx;
  int inputs = 0;
};

std::string config_text(const std::string& dir) {
  std::string text = kConfig;
  for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, dir);
  return text;
}

// One scratch system per window size, set up on first use.
Toss& toss_for(int buffer_size) {
  static Toss tosses[2];
  Toss& t = tosses[buffer_size < 1000 ? 0 : 1];
  if (t.ctx) return t;
  char pattern[] = "/tmp/ulvane-toss.XXXXXX";
  if (!mkdtemp(pattern)) std::abort();
  t.dir = pattern;
  std::filesystem::create_directories(t.dir + "/out");
  std::string cfg = t.dir + "/ULVANE.CFG";
  std::FILE* f = std::fopen(cfg.c_str(), "wb");
  std::string text = config_text(t.dir);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);

  t.ctx = std::make_unique<RunContext>();
  RunContext& ctx = *t.ctx;
  ctx.options.config_name.assign(cfg);
  ctx.options.main_buffer_size = static_cast<platform_int>(buffer_size);
  error_flag = 0;
  read_config_pass1(ctx);
  ctx.address_parser.get(ctx.main_address);
  open_message_base(ctx);
  read_config_pass2(ctx);
  ctx.address_parser.restore();
  ctx.address_parser.parse(ctx.world_route_text.c_str());
  ctx.address_parser.get(ctx.world_route);
  if (error_flag) std::abort();
  return t;
}

void toss(Toss& t, const uint8_t* data, size_t size) {
  std::string packet = t.dir + "/in.pkt";
  std::FILE* f = std::fopen(packet.c_str(), "wb");
  if (!f) return;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  error_flag = 0;
  process_packet(*t.ctx, packet.c_str(), packet.c_str());
  discard_message();
  // Outbound packets are started afresh now and then, so the disk stays small.
  if (++t.inputs % 256 == 0) {
    close_outbound_packets(*t.ctx);
    discard_message();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(t.dir + "/out", ec)) std::filesystem::remove(e.path(), ec);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  toss(toss_for(300), data, size);
  toss(toss_for(20000), data, size);
  return 0;
}
