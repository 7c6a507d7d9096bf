// Netmail: its addresses completed from the packed header and the INTL, FMPT
// and TOPT kludges, the redirection of mail for the sysop to a point, the
// route to the next system, and storing in the NetArea.
#pragma once

namespace ulvane {

struct InboundMessage;
struct Tosser;

void toss_netmail(Tosser& tosser, InboundMessage& message);

}  // namespace ulvane
