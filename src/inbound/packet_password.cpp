/*
 * Checks a packet's password field against each link its sender matches until one agrees; a sender
 * that matches no link passes as kNotAsked, whatever the field holds.
 */
#include "inbound/packet_password.h"

#include <string_view>

#include "routing/routing.h"

namespace ulvane {

namespace {

// The text of a NUL-padded field: up to its first NUL, at most its size.
std::string_view field_text(const char (&field)[kPacketPasswordSize]) {
  // A field filled to its last byte has no NUL, so the size bound ends the text.
  size_t n = 0;
  while (n < kPacketPasswordSize && field[n]) ++n;
  return std::string_view(field, n);
}

char folded(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_password(std::string_view a, std::string_view b) {
  // Equal lengths keep b[i] in range and stop "AB" from matching "ABC".
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (folded(a[i]) != folded(b[i])) return false;
  }
  return true;
}

}  // namespace

PasswordCheck check_packet_password(std::span<const LinkPassword> passwords, const FidoAddress& sender,
                                    const char (&field)[kPacketPasswordSize]) {
  std::string_view given = field_text(field);
  bool asked = false;
  for (const LinkPassword& p : passwords) {
    if (!routing::is_sender_link(p.link, sender)) continue;
    asked = true;
    // A mismatch does not end the search, as a later matching link may hold the password.
    if (same_password(given, field_text(p.password))) return PasswordCheck::kGiven;
  }
  if (!asked) return PasswordCheck::kNotAsked;
  return given.empty() ? PasswordCheck::kMissing : PasswordCheck::kWrong;
}

}  // namespace ulvane
