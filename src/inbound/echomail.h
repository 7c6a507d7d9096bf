// Echomail tossing: the SEEN-BY and PATH lists of a message, its origin, its
// area, storing it, and choosing the links that get a copy.
#pragma once

namespace ulvane {

struct InboundMessage;
struct Tosser;

void toss_echomail(Tosser& tosser, InboundMessage& message);

// Reads the address in parentheses at the end of message.origin_line into
// message.origin; leaves it unchanged when the line holds none.
void read_origin_address(InboundMessage& message);

}  // namespace ulvane
