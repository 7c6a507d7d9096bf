// Whether an inbound packet may be tossed as far as packet passwords go: a
// packet from a link with a password must carry it in its header.
//
// The password is a secret: nothing here prints it, and the result says only
// whether it was given, wrong or missing.
#pragma once

#include <span>

#include "config/setup.h"
#include "support/fido_address.h"

namespace ulvane {

enum class PasswordCheck {
  kNotAsked,  // the sender has no password
  kGiven,     // the header carries the sender's password
  kWrong,     // it carries another one
  kMissing,   // its password field is empty
};

// The sender is the packet's origin as the header gives it; a header without
// a zone (0) matches a link in any zone, as echomail senders do, and then any
// of the matching links' passwords is accepted. The field is read up to its
// first NUL and compared without regard to letter case.
[[nodiscard]] PasswordCheck check_packet_password(std::span<const LinkPassword> passwords,
                                                  const FidoAddress& sender,
                                                  const char (&field)[kPacketPasswordSize]);

}  // namespace ulvane
