// ulvane-retoss: gives the mail kept in the bad area back to the toss. Every
// message there that carries the BADMAIL kludge of the toss becomes again the
// packed message it came as, in a packet from the system it came from, written
// into the inbound directory; only when every packet is whole on disk are the
// messages taken out of the bad area. A failure before that leaves the bad
// area as it was and no packet behind, so nothing is lost and nothing doubled.
#pragma once

#include <string>
#include <string_view>

#include "config/setup.h"
#include "msgbase/msg_header.h"

namespace ulvane {

// The packet text of a message kept in the bad area, rebuilt from what the kit
// reads back, and the system that sent it: every entry of the control
// information but the BADMAIL kludge, each as a line ended by a carriage
// return ("AREA:" entries without their 0x01, the others with it), then the
// text. False, with nothing set, when the control information holds no
// BADMAIL kludge whose "; FROM zone:net/node.point" can be read.
[[nodiscard]] bool rebuild_bad_mail(std::string_view control, std::string_view text, msgapi::MsgAddress* sender,
                                    std::string* packet_text);

// Finishes a retoss that was stopped between naming its packets and
// emptying the bad area, as its journal beside the bad area lists: the
// packets take their names, the messages leave the bad area. A toss and a
// retoss call it first under the run lock. False with a line pending when a
// packet cannot be named; nothing is lost, the next run tries again.
bool finish_stopped_retoss(const Settings& settings);

// ulvane-retoss [-c<file>] <inbound-directory>. Returns the exit status: 0,
// or 1 after a failure (its line printed last).
int run_retoss(int argc, char** argv);

}  // namespace ulvane
