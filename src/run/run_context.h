// RunContext: the one record of a run, allocated by the driver and passed to
// every phase. Members are grouped by the subsystem that owns them.
#pragma once

#include <cstdint>
#include <ctime>

#include "config/area_table.h"
#include "packet/packet_format.h"
#include "packet/packet_reader.h"
#include "msgbase/kit.h"
#include "support/netnode_list.h"
#include "outbound/outbound_packet.h"
#include "run/options.h"
#include "support/buffered_file.h"
#include "support/fido_address.h"
#include "support/fixed_text.h"
#include "support/platform_int.h"

namespace ulvane {

inline constexpr size_t kConfigLineSize = 3000;
inline constexpr size_t kControlLimit = 1999;

struct RunContext {
  // Command line.
  Options options;

  // Configuration.
  BufferedFile config_file;
  char config_line[kConfigLineSize] = {};
  FixedText<40> own_address_text;
  int32_t own_address_seen = 0;
  AddressParser address_parser;
  FixedText<40> world_route_text;
  FixedText<160> outbound_directory;
  FixedText<80> system_name;
  platform_int point_map = 0;
  platform_int echo_area_lines = 0;  // "EchoArea" lines counted by the first pass
  int32_t netarea_seen = 0;
  bool sync_to_disk = true;  // "App Ulvane Sync off" turns it off
  int64_t lock_wait = 300;  // seconds to wait for another run ("App Ulvane LockWait")

  // Addresses of the run.
  FidoAddress main_address;
  FidoAddress world_route;

  // Areas and links.
  AreaTable area_table;
  AreaEntry netarea;
  OutboundPacket outbound_table[kMaxLinks];
  platform_int outbound_count = 0;

  // Outbound packets.
  FixedText<80> outbound_name;
  platform_int name_counter = 0;
  PacketFile* current_file = nullptr;
  OutboundPacket* current_packet = nullptr;
  FidoAddress route_target;

  // Message base and buffers (start-up).
  platform_int seenby_capacity = 500;
  platform_int path_capacity = 50;
  char* main_buffer = nullptr;
  char* input_buffer = nullptr;
  uint32_t usable_length = 0;  // of the main buffer for the scan: size - 1, made even
  uint32_t usable_half = 0;
  bool kit_open = false;

  // The packet being read and its current message.
  PacketReader reader;
  FixedText<80> packet_name;
  platform_int message_count = 0;
  unsigned char message_words[kMessageWordsSize] = {};
  PackedMessage message_numbers;  // the six numbers; the texts are the reader's
  FidoAddress packet_orig;
  FidoAddress packet_dest;
  FidoAddress header_orig;
  FidoAddress header_dest;
  int echomail = 0;
  FixedText<75> area_tag;
  int text_is_long = 0;      // the text runs beyond the window of its header
  int64_t tail_offset = 0;   // then: where the window holding its end starts

  // Echomail.
  NetNodeList seenby_list;
  NetNodeList path_list;
  LineBlock seenby_block;
  LineBlock path_block;
  FixedText<100> origin_line;
  FixedText<75> last_area_tag;
  platform_int last_area_index = -1;
  AreaEntry* current_area = nullptr;
  char seenby_text[69] = {};
  char path_text[70] = {};

  // Netmail and storing.
  FidoAddress message_origin;
  FidoAddress message_destination;
  platform_int routed = 0;
  platform_int point_mapped = 0;
  char control_buffer[kControlLimit + 1] = {};

  // Local scan.
  msgapi::MsgHeader scan_header;
  msgapi::MessageHandle* open_message = nullptr;
  uint32_t message_number = 0;
  uint32_t text_length = 0;       // of the stretch in the main buffer, up to its NUL
  char* insertion_point = nullptr;
  int scan_is_long = 0;           // the text runs beyond the usable length
  uint32_t scan_tail_offset = 0;  // then: text offset of the stretch that holds its end

  // The run lock, held to the end of the process (-1 before it is taken).
  int run_lock = -1;

  // Counters.
  platform_int message_total = 0;
  std::time_t start_time = 0;
};

}  // namespace ulvane
