// Duplicate echomail: the key of the message in hand, and, after a killed run,
// whether a message that run took in already stands in its area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "msgbase/dupe_key.h"

namespace ulvane {

struct Area;
struct RunContext;
class StoredKeys;

class DupeBase;

// Opens the configured dupe base into base and hands it to the run (ctx.dupes,
// ctx.stored_keys), with a line for anything but a plain open. A base that
// cannot be used leaves the run without dupe check: it never stops tossing.
void open_dupe_base(RunContext& ctx, DupeBase& base, StoredKeys& stored_keys);
// Records the keys of the packet just committed and, when the run syncs,
// makes them durable (ULV017 when the system refuses; the run goes on).
void record_dupe_keys(RunContext& ctx);

// The dupe key of the current echomail message: its area tag with its MSGID,
// or with its content when it has none. Walks a long text and leaves the
// window back at the header.
// REQUIRES: the window holds the message's header (message_start).
[[nodiscard]] DupeKey current_message_key(RunContext& ctx);

struct DupeKeyHash {
  size_t operator()(const DupeKey& k) const { return static_cast<size_t>(k.lo ^ (k.hi * 0x9E3779B97F4A7C15ull)); }
};

// The keys of the newest messages of each area, read once per area when a
// rerun first asks about it. A store adds a message after the last one, so a
// message that a killed run stored stands among the newest.
class StoredKeys {
 public:
  // Whether a message with key stands among the newest look_back messages of
  // area (under the current message's tag). Posts MPR002/MPR004 and returns
  // false when the area cannot be read.
  bool holds(RunContext& ctx, const Area& area, const DupeKey& key, uint32_t look_back);

 private:
  std::unordered_map<const Area*, std::unordered_set<DupeKey, DupeKeyHash>> areas_;
};

}  // namespace ulvane
