// OutboundPacket: the packet file of one link for this run. Created closed when
// the configuration names the link; opened on the link's first message.
#pragma once

#include "outbound/packet_file.h"
#include "support/fido_address.h"
#include "support/fixed_text.h"
#include "support/platform_int.h"

namespace ulvane {

struct OutboundPacket {
  FidoAddress link;
  FixedText<80> packet_path;
  PacketFile packet_file;
  bool is_open = false;
};

}  // namespace ulvane
