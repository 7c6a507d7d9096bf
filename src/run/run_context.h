// RunContext: what tossing shares between its steps, allocated by the driver:
// the packet reader, the message being tossed, and the stages it reaches
// (Setup, OpenAreas, Outbound). The scan and the outbound side no longer use
// it; it goes when tossing becomes a stage of its own. Members are grouped by
// the step that owns them.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "config/open_areas.h"
#include "config/setup.h"
#include "packet/packet_format.h"
#include "packet/packet_reader.h"
#include "msgbase/kit.h"
#include "support/netnode_list.h"
#include "outbound/writers.h"
#include "run/options.h"
#include "support/buffered_file.h"
#include "support/fido_address.h"
#include "support/fixed_text.h"
#include "support/memory.h"
#include "support/platform_int.h"

namespace ulvane {

class DupeBase;
class Outbound;
class StoredKeys;

struct RunContext {
  // Command line.
  Options options;

  // What the configuration decided, and the areas' state of this run; both
  // owned by the driver.
  const Setup* setup = nullptr;
  OpenAreas* areas = nullptr;

  // The links' outbound packets, owned by the driver.
  Outbound* outbound = nullptr;

  // Message base and buffers (start-up).
  Allocated<char> main_buffer;  // the -b window: the packet reader's, then the scan's
  Allocated<char> input_buffer;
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
  bool echomail = false;
  FixedText<75> area_tag;
  bool text_is_long = false;  // the text runs beyond the window of its header
  int64_t tail_offset = 0;    // then: where the window holding its end starts

  // Echomail.
  NetNodeList seenby_list;
  NetNodeList path_list;
  LineBlock seenby_block;
  LineBlock path_block;
  FixedText<100> origin_line;
  FixedText<75> last_area_tag;
  platform_int last_area_index = -1;
  const Area* current_area = nullptr;
  std::vector<uint8_t> link_copies;  // per link of current_area: it gets a copy
  RenderedLines seenby_lines;  // of the message being forwarded
  RenderedLines path_lines;

  // Netmail and storing.
  FidoAddress message_origin;
  FidoAddress message_destination;
  bool routed = false;
  bool point_mapped = false;
  char control_buffer[kControlLimit + 1] = {};

  // Duplicates and bad mail.
  DupeBase* dupes = nullptr;          // none without a usable dupe base
  StoredKeys* stored_keys = nullptr;  // for the keys a killed run left unrecorded
  bool store_whole = false;           // keep the AREA line: bad and dupe areas
  FixedText<120> side_kludge;         // then added to the control information
  platform_int packet_dupes = 0;

  // The run lock, held to the end of the process (-1 before it is taken).
  int run_lock = -1;

  // Counters.
  platform_int message_total = 0;
  std::time_t start_time = 0;
};

}  // namespace ulvane
