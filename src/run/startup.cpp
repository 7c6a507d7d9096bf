/*
 * Opens the message-base kit, closes it on destruction, and ends a run by closing packets before
 * areas.
 */
#include "run/startup.h"

#include "config/open_areas.h"
#include "msgbase/kit.h"
#include "outbound/outbound_packets.h"
#include "support/messages.h"

namespace ulvane {

MessageBase::~MessageBase() {
  if (open_) msgapi::close_kit();
}

bool MessageBase::open(const FidoAddress& me) {
  msgapi::MsgApiSetup setup;
  setup.required_version = 0;
  // The cast keeps the low 16 bits: 65537 would become 1.
  setup.default_zone = static_cast<uint16_t>(me.zone);
  if (msgapi::open_kit(setup) != 0) {
    post_message(code::MPR001, static_cast<int>(msgapi::msgapierr));
    return false;
  }
  // Reached only on success, so a failed open leaves the destructor nothing to close.
  open_ = true;
  return true;
}

void close_outbound_and_areas(Outbound& outbound, OpenAreas& areas) {
  outbound.close();
  areas.close_all();
}

}  // namespace ulvane
