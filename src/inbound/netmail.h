// Netmail: its addresses completed from the packed header and the INTL, FMPT
// and TOPT kludges, the redirection of mail for the sysop to a point, the
// route to the next system, and storing in the NetArea.
#pragma once

namespace ulvane {

struct RunContext;
struct FidoAddress;

void toss_netmail(RunContext& ctx);
// Sets ctx.routed and, when set, ctx.route_target: a direct link, the node of
// this point system, the world route; nothing for a point of ours that is no link.
void choose_route(RunContext& ctx, const FidoAddress& target);

}  // namespace ulvane
