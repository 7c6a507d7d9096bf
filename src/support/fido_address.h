// FidoNet addresses: zone:net/node.point@domain, the net/node pair of SEEN-BY
// and PATH lines, and the parser that reads abbreviated addresses against a
// working address.
#pragma once

#include "support/fixed_text.h"
#include "support/platform_int.h"

namespace ulvane {

struct FidoAddress {
  FixedText<15> domain;  // at most 14 characters; a longer domain is cut
  platform_int zone = 0;
  platform_int net = 0;
  platform_int node = 0;
  platform_int point = 0;
};

struct NetNode {
  platform_int net = 0;
  platform_int node = 0;
};

// Ordered by net, then node, both signed.
inline bool operator<(const NetNode& a, const NetNode& b) {
  return a.net != b.net ? a.net < b.net : a.node < b.node;
}
inline bool operator==(const NetNode& a, const NetNode& b) {
  return a.net == b.net && a.node == b.node;
}

// Zone, net, node, point and domain (byte for byte) all equal.
bool same_address(const FidoAddress& a, const FidoAddress& b);

// True when the token at the start of text, as parse takes it, is a whole
// address: zone:net/node, then optionally .point and @domain, each number of
// plain digits within the 16 bits that files give it, the domain not empty.
// parse reads any text as something; this tells whether it read what the
// text says.
bool is_whole_address(const char* text);

struct AddressParser {
  FidoAddress saved;
  FidoAddress current;

  // current := 1:1/1.0@fidonet.
  void reset();
  // Reads one token from the start of text and writes the parts it gives into
  // current. Never fails; a domain over 14 characters is cut to 14. Returns
  // false when a number it took lies outside 0..65535, the range files give
  // an address part: such a part is taken all the same, narrowed to the
  // platform integer, as addresses from other systems' packets are read; a
  // line of this system's configuration is refused instead.
  bool parse(const char* text);
  void save() { saved = current; }
  void restore() { current = saved; }
  void get(FidoAddress& out) const { out = current; }
};

}  // namespace ulvane
