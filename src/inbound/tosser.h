// Tossing: every message of an inbound packet stored, forwarded to the links
// of its area, routed or set aside. A Tosser is built by the driver for the
// packets of one run; it reaches the Setup, the areas and the outbound packets
// it is given, and owns the packet reader, its window and the SEEN-BY and PATH
// lists. What one message carries is an InboundMessage, a local value of the
// per-message step; the steps (echomail, netmail, store) take both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/open_areas.h"
#include "config/setup.h"
#include "inbound/packet_text.h"
#include "outbound/writers.h"
#include "packet/packet_format.h"
#include "packet/packet_reader.h"
#include "support/fido_address.h"
#include "support/fixed_text.h"
#include "support/memory.h"
#include "support/netnode_list.h"
#include "support/platform_int.h"

namespace ulvane {

class DupeBase;
class Outbound;
class StoredKeys;

struct TossOptions {
  bool debug = false;
  size_t buffer_size = 0;        // the -b window
  size_t input_buffer_size = 0;  // 0: the reader reads the file directly
  // A packet that fails is renamed by this pattern (none when empty); its
  // name matched packet_pattern.
  std::string packet_pattern;
  std::string rename_pattern;
};

// The message in hand: its header's numbers and addresses, its text, and
// what tossing decided of it.
struct InboundMessage {
  explicit InboundMessage(PacketReader& reader) : text(reader) {}

  PackedMessage numbers;  // the six numbers; the texts are the reader's
  FidoAddress header_orig;  // the packed header's addresses, in our zone
  FidoAddress header_dest;
  bool echomail = false;
  FixedText<75> area_tag;
  PacketText text;

  // Echomail: the blocks in the window of the text's end, the origin line.
  LineBlock seenby_block;
  LineBlock path_block;
  FixedText<100> origin_line;
  const Area* area = nullptr;  // its echo area, once found

  // Where it comes from and goes to: the header's addresses, completed by the
  // origin line (echomail) or the INTL, FMPT and TOPT kludges (netmail).
  FidoAddress origin;
  FidoAddress destination;
  bool routed = false;        // netmail sent on to another system
  bool point_mapped = false;  // netmail for the sysop's name, sent to a point
};

struct Tosser {
  Tosser(const Setup& setup, OpenAreas& areas, Outbound& outbound, TossOptions options);
  Tosser(const Tosser&) = delete;
  Tosser& operator=(const Tosser&) = delete;

  // The lists, the window and the input buffer; false with the failure pending.
  bool start();
  // Duplicates are checked against base from now on; without it, none are.
  void use_dupe_base(DupeBase* base, StoredKeys* stored_keys) {
    dupes = base;
    this->stored_keys = stored_keys;
  }
  // Reads one packet and decides its fate: removed when every message was
  // handled, renamed by the pattern or kept after a failure. full_name is the
  // name as the scan hands it over (printed, renamed); disk_name is the file.
  void toss_packet(const char* full_name, const char* disk_name);
  bool handled_by_killed_run(const char* full_name, const char* disk_name);

  // What the steps share.
  const Setup& setup;
  OpenAreas& areas;
  Outbound& outbound;
  const TossOptions options;
  DupeBase* dupes = nullptr;          // none without a usable dupe base
  StoredKeys* stored_keys = nullptr;  // for the keys a killed run left unrecorded

  PacketReader reader;
  Allocated<char> window;
  Allocated<char> input_buffer;

  // The packet being read.
  FixedText<80> packet_name;
  FidoAddress packet_orig;
  FidoAddress packet_dest;
  platform_int message_count = 0;
  platform_int packet_dupes = 0;
  platform_int message_total = 0;  // over the run

  // Room reused from message to message.
  EchoLines lines;  // of the message being forwarded
  std::vector<uint8_t> link_copies;  // per link of its area: it gets a copy

  // The area of the last echomail, looked up again only for another tag.
  FixedText<75> last_area_tag;
  platform_int last_area_index = -1;
};

}  // namespace ulvane
