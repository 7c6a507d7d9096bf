// The keys under which the dupe base remembers echomail: 128-bit SipHash
// values, one for the area tag with the MSGID, or one for the area tag with
// what every copy of a message without MSGID has in common.
//
// Letter case: the tag's ASCII letters are folded, and so are the MSGID's.
// A MSGID is an address and a hexadecimal serial number; peers and gateways
// are known to rewrite the case of both (a domain "FidoNet", a serial
// "1A2B3C4D"), while two messages whose MSGIDs differ in letter case alone
// would have to carry the same serial number. Folding thus only ever catches
// more true duplicates. Spaces and tabs around the MSGID are dropped and runs
// of them inside it count as one space, for the same reason.
//
// A content key covers the tag, from, to, subject and date of the packed
// message and the text with these lines left out: the AREA line (the first
// line, when it begins with "AREA:"), lines beginning with "SEEN-BY:", and
// every kludge line (beginning with 0x01: PATH, Via, MSGID and the rest),
// since links add and change those on the way. Line ends are read as CR, LF
// or CR LF alike, the last line needs no line end, blank lines at the end do
// not count, and the text ends at a NUL. Everything else counts byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "support/siphash.h"

namespace ulvane {

// 16 bytes; the two kinds of key are hashed under different SipHash keys, so
// a MSGID key never equals a content key by construction.
using DupeKey = Hash128;

// The key of a message that carries a MSGID. Nothing when the MSGID is blank
// (then the caller keys the message by its content). msgid is the kludge's
// value, after "MSGID:"; a CR, LF or NUL ends it.
[[nodiscard]] std::optional<DupeKey> dupe_key_from_msgid(std::string_view tag, std::string_view msgid);

// The value of the first 0x01 "MSGID:" line of text, up to its line end (or
// the end of text when the line is cut off there). text may be the first
// piece of a longer text: the kludge stands near the top.
[[nodiscard]] std::optional<std::string_view> find_msgid(std::string_view text);

// What else the dupe base remembers, so that a rerun after a kill stores each
// message once: the copies kept apart from an echo area (netmail, bad mail,
// a duplicate kept in the dupe area), under keys made from the message's key
// that never equal an echomail key nor one of another kind; and the identity
// of an inbound packet file.
enum class CopyKind : uint8_t { kNetmail = 1, kBadMail = 2, kDupeCopy = 3 };
[[nodiscard]] DupeKey copy_key(const DupeKey& message_key, CopyKind kind);

// The same file, unchanged, gives the same identity; first_bytes is the
// start of its content. Its name and times are left out: a packet set aside
// and renamed back by the sysop, or a clock set back or faked between two
// runs, must not make the packet another.
[[nodiscard]] DupeKey packet_identity(uint64_t device, uint64_t inode, uint64_t size, std::string_view first_bytes);

// Builds the content key of a message from its header fields and its text,
// handed over in pieces that may split a line (or a CR LF) anywhere.
// Fields are cut at a NUL, so fixed-width fields can be passed whole.
class ContentKeyBuilder {
 public:
  ContentKeyBuilder(std::string_view tag, std::string_view from, std::string_view to, std::string_view subject,
                    std::string_view date);

  void add_text(std::string_view piece);
  // REQUIRES: called once; no add_text afterwards.
  [[nodiscard]] DupeKey finish();

 private:
  enum class Line { kUndecided, kKeep, kSkip };
  static constexpr size_t kLongestPrefix = 8;  // "SEEN-BY:"

  void decide();
  void end_line();
  void keep_pending_blank_lines();

  SipHash hash_;
  Line line_ = Line::kUndecided;
  bool first_line_ = true;
  bool after_cr_ = false;     // the last byte was a CR: an LF now ends nothing
  bool ended_ = false;        // a NUL was met
  char prefix_[kLongestPrefix] = {};
  size_t prefix_size_ = 0;    // bytes of the current line held until decided
  uint64_t blank_lines_ = 0;  // counted only once a kept line follows
};

}  // namespace ulvane
