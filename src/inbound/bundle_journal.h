// The journal of a bundle whose members are taking their names: the file
// ".<bundle>.journal" beside the bundle in the inbound directory.
//
// Unpacking writes every member whole under a hidden name first; then this
// journal, naming what each member is to be called; then renames the members;
// then removes the bundle, and the journal last. While the journal stands,
// each member it lists is either still under its hidden name or already under
// its own, so a run killed anywhere in between leaves enough for the next run
// to finish the renames instead of unpacking the bundle a second time (whose
// packets would then be tossed twice).
//
// It is written whole or not at all: under ".<bundle>.journal.tmp", synced,
// renamed into place, the directory synced. Text lines, each ending in "\n":
//
//   ulvane bundle journal 1
//   bundle SIZE MTIME INODE       the bundle file it belongs to
//   packet N NAME                 entry N of the bundle, a packet, named NAME
//   other N NAME MEMBER           entry N, no packet, left beside as NAME
//   skipped N MEMBER              entry N, no file (nothing written)
//   end COUNT                     COUNT entries above
//
// Entry N stands under member_temp_name(bundle, N) until it is renamed.
// NAME and MEMBER are plain names of A-Z a-z 0-9 . _ - only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ulvane::bundle {

// What tells one bundle file from another of the same name received later.
struct BundleIdentity {
  uint64_t size = 0;
  int64_t modified = 0;
  uint64_t inode = 0;
  friend bool operator==(const BundleIdentity&, const BundleIdentity&) = default;
};

struct JournalEntry {
  enum class Kind { kPacket, kOther, kSkipped };
  Kind kind = Kind::kPacket;
  uint32_t number = 0;  // its place among the bundle's entries, from 1
  std::string name;     // the name it takes in the directory; "" when skipped
  std::string member;   // its name in the bundle, sanitised; "" for a packet
  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

struct Journal {
  BundleIdentity bundle;
  std::vector<JournalEntry> entries;
  friend bool operator==(const Journal&, const Journal&) = default;
};

// A name the journal can hold: 1 to 255 of A-Z a-z 0-9 . _ -, not beginning
// with a dot.
bool is_plain_name(std::string_view name);

// The hidden names of a bundle's journal and of its entry number.
std::string journal_name(const std::string& bundle);
std::string member_temp_name(const std::string& bundle, uint32_t number);

std::string encode_journal(const Journal& journal);
// False when text is no whole journal: cut short, changed, a name that is not
// plain, a number out of range.
[[nodiscard]] bool decode_journal(std::string_view text, Journal& out);

enum class JournalRead {
  kNone,     // no journal
  kRead,     // out filled
  kDamaged,  // not a whole journal (or larger than any journal could be)
  kFailed,   // could not be read; errno set
};
JournalRead read_journal(const std::string& dir, const std::string& bundle, Journal& out);

// Writes the journal whole in place of any earlier one (see above); with sync
// off nothing is synced. False with errno set: the journal in place may then
// be the new one or the earlier one, and is not to be relied on.
[[nodiscard]] bool write_journal(const std::string& dir, const std::string& bundle, const Journal& journal,
                                 bool sync);

}  // namespace ulvane::bundle
