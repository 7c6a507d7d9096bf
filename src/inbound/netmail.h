// Netmail: its addresses completed from the packed header and the INTL, FMPT
// and TOPT kludges, the redirection of mail for the sysop to a point, the
// route to the next system, and storing in the NetArea.
#pragma once

namespace ulvane {

struct RunContext;

void toss_netmail(RunContext& ctx);

}  // namespace ulvane
