// Duplicate echomail: the key of the message in hand, and, after a killed run,
// whether a message that run took in already stands in its area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "msgbase/dupe_key.h"

namespace ulvane {

struct Area;
struct InboundMessage;
struct Setup;
class DupeBase;
class OpenAreas;

// Opens the configured dupe base into base, with a line for anything but a
// plain open. False when it cannot be used: the run goes without dupe check,
// it never stops tossing.
[[nodiscard]] bool open_dupe_base(const Setup& setup, DupeBase& base);
// Records the keys of the packet just committed and, when the run syncs,
// makes them durable (ULV017 when the system refuses; the run goes on).
// Nothing without a base.
void record_dupe_keys(const Setup& setup, DupeBase* base);

// The dupe key of an echomail message: its area tag with its MSGID, or with
// its content when it has none. Walks a long text and leaves the window back
// at the header.
// REQUIRES: the window holds the message's header (message_start).
[[nodiscard]] DupeKey current_message_key(InboundMessage& message);

// The identity of the inbound packet file disk_name (its name, device, inode, size and
// first bytes); nothing when it cannot be read.
[[nodiscard]] std::optional<DupeKey> identify_packet(const char* disk_name);

struct DupeKeyHash {
  size_t operator()(const DupeKey& k) const { return static_cast<size_t>(k.lo ^ (k.hi * 0x9E3779B97F4A7C15ull)); }
};

// The keys of the newest messages of each area, read once per area when a
// rerun first asks about it. A store adds a message after the last one, so a
// message that a killed run stored stands among the newest.
class StoredKeys {
 public:
  // Whether a message with key stands among the newest look_back messages of
  // area, read under tag. Posts MPR002/MPR004 and returns false when the area
  // cannot be read.
  bool holds(OpenAreas& areas, const Area& area, std::string_view tag, const DupeKey& key, uint32_t look_back);
  // The same for copies of kind kept in area (the NetArea, the bad or the
  // dupe area): bad and dupe copies keep their AREA line, which gives the tag.
  bool holds_copy(OpenAreas& areas, const Area& area, CopyKind kind, const DupeKey& key, uint32_t look_back);

 private:
  // With a tag the messages are read under it, else under their AREA entry;
  // with a kind their keys are those of copies of that kind.
  bool holds_key(OpenAreas& areas, const Area& area, std::optional<std::string_view> tag,
                 std::optional<CopyKind> kind, const DupeKey& key, uint32_t look_back);

  std::unordered_map<const Area*, std::unordered_set<DupeKey, DupeKeyHash>> areas_;
};

// Whether the copy of the message whose key is message_key is to be stored
// in area (the NetArea, the bad or the dupe area): yes, unless a killed run
// left its key unrecorded and that run's copy stands in area already. These
// copies are never checked for duplicates: a key seen before stores again.
// Posts MPR002/MPR004 when the area cannot be read.
[[nodiscard]] bool copy_to_be_stored(DupeBase& base, StoredKeys& stored, OpenAreas& areas, const Area& area,
                                     const DupeKey& message_key, CopyKind kind);

}  // namespace ulvane
