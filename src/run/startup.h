// Start-up and shut-down of the message-base side of a run: the kit, open
// while a MessageBase lives, and the end of the outbound packets and areas.
#pragma once

#include "support/fido_address.h"

namespace ulvane {

class OpenAreas;
class Outbound;

class MessageBase {
 public:
  MessageBase() = default;
  ~MessageBase();
  MessageBase(const MessageBase&) = delete;
  MessageBase& operator=(const MessageBase&) = delete;

  // Opens the kit with our zone as its default; false with MPR001 pending.
  bool open(const FidoAddress& me);

 private:
  bool open_ = false;
};

// The normal end: the links' packets committed and closed, the areas closed.
// Runs whatever error_flag says; reports nothing.
void close_outbound_and_areas(Outbound& outbound, OpenAreas& areas);

}  // namespace ulvane
