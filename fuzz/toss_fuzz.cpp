// Feeds arbitrary bytes as an inbound packet through the whole per-packet step
// (reader, dispatch, echomail and netmail tossing, storing, forwarding), once
// with a small window and once with the default one. The configuration and the
// run records stay from input to input, as in a run of many packets; the
// files do not: after each toss the outbound packets and the areas are closed
// and checked, then removed, so that every input starts from an empty system
// and the scratch directory stays small.
//
// Checked after each toss (a violation traps):
//  - every outbound packet reads whole: its header, packed messages of type 2
//    each with the 20-byte date field and four NUL-terminated texts, the terminator, nothing behind it;
//    no packet is left under its temporary "." name;
//  - every message stored reads back through the kit, header, control
//    information and text;
//  - the passthru area stores nothing.
// Each input has a dupe base of its own and a bad and a dupe area; packets
// from 2:250/200 must carry its password, and packets to it carry it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "config/config_reader.h"
#include "inbound/dupe_check.h"
#include "inbound/tosser.h"
#include "msgbase/dupe_base.h"
#include "msgbase/kit.h"
#include "outbound/outbound_packets.h"
#include "packet/packet_format.h"
#include "run/startup.h"
#include "support/messages.h"
#include "support/little_endian.h"
#include "testing/temp_path.h"

using namespace ulvane;
namespace fs = std::filesystem;

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

const char kConfig[] =
    "Address 2:250/300\n"
    "App Ulvane Outbound @/out/\n"
    "App Ulvane WorldRoute 2:250/100\n"
    "App Ulvane Name Sysop\n"
    "App Ulvane PointMap 7\n"
    "NetArea NETMAIL @/net -$\n"
    "EchoArea TEST @/test -$ 2:250/100 2:250/200 2:250/300.7\n"
    "EchoArea MSG @/msg 2:250/100 1:100/1\n"
    "EchoArea PASS @/pass -0 2:250/100 2:250/200\n"
    "App Ulvane DupeBase @/dupes.dat\n"
    "App Ulvane DupeHistory 64\n"
    "App Ulvane DupeArea @/dupes\n"
    "App Ulvane BadArea @/bad -$\n"
    "App Ulvane Password 2:250/200 FuZz\n";

// The areas that store, as the kit is asked to open them.
struct StoredArea {
  const char* name;
  bool squish;
  uint16_t type;
};
const StoredArea kStoredAreas[] = {
    {"net", true, msgapi::kTypeSquish},
    {"test", true, msgapi::kTypeSquish},
    {"msg", false, msgapi::kTypeMsg | msgapi::kTypeEchomail},
    {"dupes", false, msgapi::kTypeMsg | msgapi::kTypeEchomail},
    {"bad", true, msgapi::kTypeSquish},
};

// One directory per process, removed at exit; the name is never destroyed, so
// that it outlives the static destructors.
const std::string& scratch() {
  static const std::string* dir = [] {
    auto* name = new std::string(ulvane::testing::make_temp_dir("ulvane-toss."));
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch(), ec);
    });
    return name;
  }();
  return *dir;
}

struct Toss {
  std::string dir;
  std::unique_ptr<Setup> setup;
  std::unique_ptr<OpenAreas> areas;
  std::unique_ptr<Outbound> outbound;
  std::unique_ptr<Tosser> tosser;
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
  int which = buffer_size < 1000 ? 0 : 1;
  Toss& t = tosses[which];
  if (t.tosser) return t;
  t.dir = scratch() + (which ? "/large" : "/small");
  fs::create_directories(t.dir + "/out");
  std::string cfg = t.dir + "/ULVANE.CFG";
  std::FILE* f = std::fopen(cfg.c_str(), "wb");
  if (!f) std::abort();
  std::string text = config_text(t.dir);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);

  error_flag = 0;
  ConfigRead config;
  t.setup = std::make_unique<Setup>();
  read_config_pass1(config, cfg.c_str());
  if (error_flag || !config.own_address_seen) std::abort();
  static_cast<Settings&>(*t.setup) = settings_of(config);
  // Open to the end of the process, as in a run.
  static MessageBase message_base;
  static bool kit_open = message_base.open(t.setup->main_address);
  if (!kit_open) std::abort();
  read_config_pass2(config);
  *t.setup = take_setup(config);
  config.config_file.close();
  t.areas = std::make_unique<OpenAreas>(*t.setup);
  t.outbound = std::make_unique<Outbound>(*t.setup);
  TossOptions options;
  options.buffer_size = static_cast<size_t>(buffer_size);
  t.tosser = std::make_unique<Tosser>(*t.setup, *t.areas, *t.outbound, options);
  if (!t.tosser->start() || error_flag) std::abort();
  return t;
}

// Closes what the toss opened, as the end of a run does, but keeps the kit.
void close_files(Toss& t) {
  close_outbound_and_areas(*t.outbound, *t.areas);
  discard_message();
}

std::string read_whole(const std::string& path) {
  std::string bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  check(f != nullptr);
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
  std::fclose(f);
  return bytes;
}

// A packet header, then packed messages, then the terminator at the very end.
void check_packet(const std::string& bytes) {
  check(bytes.size() >= kPacketHeaderSize + 2);
  PacketHeader header;
  decode_packet_header(reinterpret_cast<const unsigned char*>(bytes.data()), header);
  check(header.packet_type == 2);
  size_t at = kPacketHeaderSize;
  for (;;) {
    check(at + kMessageTypeSize <= bytes.size());
    uint16_t type = le::get16(reinterpret_cast<const unsigned char*>(bytes.data()) + at);
    if (type == 0) {
      check(at + kMessageTypeSize == bytes.size());
      return;
    }
    check(type == kPackedMessageType);
    at += kMessageTypeSize + kMessageWordsSize;
    // The date is a fixed field: its text, then NULs to its end.
    check(at + kDateFieldSize < bytes.size());
    size_t date_end = bytes.find('\0', at);
    check(date_end < at + kDateFieldSize);
    check(bytes.find_first_not_of('\0', date_end) >= at + kDateFieldSize);
    at += kDateFieldSize;
    for (int field = 1; field < 5; ++field) {
      check(at < bytes.size());
      size_t nul = bytes.find('\0', at);
      check(nul != std::string::npos);
      at = nul + 1;
    }
  }
}

void check_outbound(const std::string& dir) {
  for (const auto& entry : fs::directory_iterator(dir + "/out")) {
    std::string name = entry.path().filename().string();
    check(name[0] != '.');
    check(entry.is_regular_file());
    check_packet(read_whole(entry.path().string()));
  }
}

// Every message of the area opens and reads to the end of its text.
void check_area(const std::string& path, const StoredArea& kind) {
  static char text[16384];
  static char control[4096];
  msgapi::AreaHandle* area = msgapi::open_area(path.c_str(), msgapi::kAreaOpen, kind.type);
  check(area != nullptr);
  uint32_t last = msgapi::highest_message(area);
  check(!kind.squish || last == msgapi::message_count(area));
  for (uint32_t number = 1; number <= last; ++number) {
    msgapi::MessageHandle* m = msgapi::open_message(area, msgapi::kMessageRead, number);
    if (!m && !kind.squish && msgapi::msgapierr == 5) continue;  // a number never taken
    check(m != nullptr);
    msgapi::MsgHeader header;
    int32_t n = msgapi::read_message(m, &header, 0, sizeof text, text, sizeof control, control);
    check(n >= 0);
    for (uint32_t offset = static_cast<uint32_t>(n); n == static_cast<int32_t>(sizeof text); offset += n) {
      n = msgapi::read_message(m, nullptr, offset, sizeof text, text, 0, nullptr);
      check(n >= 0);
    }
    check(msgapi::close_message(m) == 0);
  }
  check(msgapi::close_area(area) == 0);
}

void check_areas(const std::string& dir) {
  for (const StoredArea& kind : kStoredAreas) {
    std::string path = dir + "/" + kind.name;
    if (fs::exists(kind.squish ? path + ".sqd" : path)) check_area(path, kind);
  }
  check(!fs::exists(dir + "/pass") && !fs::exists(dir + "/pass.sqd"));
}

// Everything but the configuration goes; out/ is made again, empty.
void clear_system(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().filename() != "ULVANE.CFG") fs::remove_all(entry.path(), ec);
  }
  fs::create_directories(dir + "/out", ec);
}

void toss(Toss& t, const uint8_t* data, size_t size) {
  std::string packet = t.dir + "/in.pkt";
  std::FILE* f = std::fopen(packet.c_str(), "wb");
  if (!f) return;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  error_flag = 0;
  // A dupe base of its own for each input, so that an input tosses the same
  // way whatever came before it.
  DupeBase dupes;
  StoredKeys stored_keys;
  check(open_dupe_base(*t.setup, dupes));
  discard_message();
  t.tosser->use_dupe_base(&dupes, &stored_keys);
  t.tosser->toss_packet(packet.c_str(), packet.c_str());
  discard_message();
  t.tosser->use_dupe_base(nullptr, nullptr);
  dupes.close();
  close_files(t);
  check_outbound(t.dir);
  check_areas(t.dir);
  clear_system(t.dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  toss(toss_for(300), data, size);
  toss(toss_for(20000), data, size);
  return 0;
}
