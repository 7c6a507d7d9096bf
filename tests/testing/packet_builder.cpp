/*
 * Appends little-endian words and NUL-ended strings in packet order, so each field's offset
 * follows from what was appended before it.
 */
#include "testing/packet_builder.h"

namespace ulvane::testing {

// Keeps the low 16 bits only: 250 becomes FA 00, and 65536 becomes 00 00.
std::string word(int value) {
  std::string w(2, '\0');
  w[0] = static_cast<char>(value & 0xFF);
  w[1] = static_cast<char>((value >> 8) & 0xFF);
  return w;
}

std::string packet_header(const PacketAddress& orig, const PacketAddress& dest, const PacketDate& date) {
  std::string h;
  // Twelve words fill offsets 0 to 23, which puts the packet type at 18; moving one shifts all
  // that follow.
  for (int v : {orig.node, dest.node, date.year, date.month, date.day, date.hour, date.minute, date.second,
                0 /*baud*/, 2 /*type*/, orig.net, dest.net}) {
    h += word(v);
  }
  h += std::string(2, '\0');   // product code low, revision major
  h += std::string(8, '\0');   // password
  h += word(orig.zone) + word(dest.zone);
  h += word(dest.net);         // auxiliary net
  // The explicit length is needed because the literal begins with a NUL and would otherwise give
  // an empty string.
  h += std::string("\x00\x01", 2);  // capability, validation copy
  h += std::string(2, '\0');   // product code high, revision minor
  h += word(1);                // capability
  h += word(orig.zone) + word(dest.zone);
  h += word(orig.point) + word(dest.point);
  h += "XPKT";
  return h;
}

std::string packed_message(const PacketMessage& m) {
  std::string b = word(2);
  for (int v : {m.orig_node, m.dest_node, m.orig_net, m.dest_net, m.attribute, m.cost}) b += word(v);
  for (const std::string* t : {&m.date, &m.to, &m.from, &m.subject, &m.text}) {
    b += *t;
    b += '\0';
    if (t == &m.date && m.pad_date && m.date.size() < 19) b.append(19 - m.date.size(), '\0');
  }
  return b;
}

}  // namespace ulvane::testing
