// A FidoAddress from its four numbers, for tables of test cases.
#pragma once

#include "support/fido_address.h"

namespace ulvane::testing {

inline FidoAddress address(int zone, int net, int node, int point = 0) {
  FidoAddress a;
  a.zone = to_platform_int(zone);
  a.net = to_platform_int(net);
  a.node = to_platform_int(node);
  a.point = to_platform_int(point);
  return a;
}

}  // namespace ulvane::testing
