#include "inbound/echomail.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "inbound/copy_writers.h"
#include "inbound/dupe_check.h"
#include "inbound/store.h"
#include "inbound/tosser.h"
#include "msgbase/dupe_base.h"
#include "outbound/outbound_packets.h"
#include "routing/routing.h"
#include "support/messages.h"

namespace ulvane {

namespace {

constexpr char kSeenbyPrefix[] = "SEEN-BY:";
constexpr size_t kSeenbyPrefixLength = 8;
constexpr char kPathPrefix[] = "\x01PATH:";
constexpr size_t kPathPrefixLength = 6;
constexpr char kOrigin[] = " * Origin:";
constexpr size_t kOriginLength = 10;

// The start of the region the block searches may look at: the text itself,
// never the header's names, which may hold anything; or, when the window holds
// only the end of a long text, all but its first 100 bytes, so that a block
// that may begin before the window is caught; or where the text begins, when
// long header names put that inside the tail window.
const char* search_region(const PacketReader& r) {
  if (r.message_start) return r.text;
  if (r.piece_start > r.window_start) return r.piece_start;
  return r.piece_start + 100;
}

const char* next_line(const char* p) {
  if (*p == '\r') ++p;
  if (*p == '\n') ++p;
  return p;
}

void parse_block(NetNodeList& list, const LineBlock& block, size_t prefix_length) {
  const char* line = block.first_line;
  while (line < block.block_end) {
    list.parse_entries(line + prefix_length);
    const char* cr = line;
    while (*cr && *cr != '\r') ++cr;
    if (!*cr) break;
    line = next_line(cr);
  }
}

void read_seenbys(Tosser& t, InboundMessage& m) {
  const PacketReader& r = t.reader;
  t.lines.seenby.clear();
  BlockSearch result = find_line_block(search_region(r), r.text_end, kSeenbyPrefix,
                                       kSeenbyPrefixLength, m.seenby_block);
  if (result == BlockSearch::absent) {
    post_message(code::MLP016);
  } else if (result == BlockSearch::too_many) {
    post_message(code::MLP017_SEENBY);
  } else {
    parse_block(t.lines.seenby, m.seenby_block, kSeenbyPrefixLength);
    // More entries than the list holds: forwarding a cut list would send the
    // message back to systems that have it.
    if (t.lines.seenby.overflowed) post_message(code::MLP017_SEENBY);
  }
}

void read_paths(Tosser& t, InboundMessage& m) {
  const PacketReader& r = t.reader;
  t.lines.path.clear();
  m.path_block = LineBlock();
  BlockSearch result = find_line_block(search_region(r), r.text_end, kPathPrefix,
                                       kPathPrefixLength, m.path_block);
  if (result == BlockSearch::too_many) {
    post_message(code::MLP017_PATH);
    return;
  }
  if (result == BlockSearch::found) parse_block(t.lines.path, m.path_block, kPathPrefixLength);
  t.lines.path.add_unique(t.setup.main_address);
  if (t.lines.path.overflowed) post_message(code::MLP017_PATH);
}

bool begins_origin(const char* p, const char* end) {
  return end - p >= static_cast<long>(kOriginLength) && std::memcmp(p, kOrigin, kOriginLength) == 0;
}

void copy_origin_line(InboundMessage& m, const char* begin, const char* cr) {
  size_t length = static_cast<size_t>(cr - begin);
  size_t keep = decltype(m.origin_line)::kCapacity;
  if (length > keep) begin = cr - keep;  // the address stands at the end
  m.origin_line.assign(std::string_view(begin, static_cast<size_t>(cr - begin)));
}

// The line directly above the SEEN-BY block, when it is an origin line.
bool origin_above_seenbys(InboundMessage& m, const char* text_start) {
  const char* p = m.seenby_block.first_line - 1;
  while (p >= text_start && *p != '\r') --p;
  if (p < text_start) return false;
  const char* line_end = p;
  --p;
  while (p >= text_start && *p != '\r') --p;
  if (p < text_start) return false;
  const char* line = next_line(p);
  if (line > line_end || !begins_origin(line, line_end)) return false;
  copy_origin_line(m, line, line_end);
  return true;
}

// The last " * Origin:" of the text, when it begins a line that a carriage
// return ends.
void last_origin_in_text(InboundMessage& m, const char* text_start, const char* text_end) {
  if (text_end <= text_start + 1) return;
  std::string_view text(text_start + 1, static_cast<size_t>(text_end - text_start - 1));
  size_t at = text.rfind(std::string_view(kOrigin, kOriginLength));
  if (at == std::string_view::npos) return;
  const char* last = text.data() + at;
  bool begins_line = last[-1] == '\r' || (last[-1] == '\n' && last - 2 >= text_start && last[-2] == '\r');
  if (!begins_line) return;
  const char* cr = static_cast<const char*>(std::memchr(last, '\r', static_cast<size_t>(text_end - last)));
  if (cr) copy_origin_line(m, last, cr);
}

void find_origin_line(InboundMessage& m) {
  const PacketReader& r = m.text.reader();
  m.origin_line.clear();
  if (!origin_above_seenbys(m, r.piece_start)) last_origin_in_text(m, r.piece_start, r.text_end);
}

// Echomail is taken only from a system linked to its area: the packet's origin
// must be one of the area's links (its zone too, where the packet gives one).
bool sender_is_linked(const FidoAddress& sender, const Area& area) {
  for (const FidoAddress& link : area.links) {
    if (routing::is_sender_link(link, sender)) return true;
  }
  return false;
}

const Area* find_message_area(Tosser& t, const InboundMessage& m) {
  platform_int index;
  if (!t.last_area_tag.empty() && t.last_area_tag == m.area_tag) {
    index = t.last_area_index;
  } else {
    index = t.setup.find_area(m.area_tag.view());
    if (index < 0) {
      post_message(code::MLP009, m.area_tag.c_str());
      return nullptr;
    }
    t.last_area_tag.assign(m.area_tag.view());
    t.last_area_index = index;
  }
  if (t.options.debug) std::printf("found area number %d\n", static_cast<int>(index));
  return &t.setup.areas[static_cast<size_t>(index)];
}

void choose_links(Tosser& t, const Area& area) {
  t.link_copies.assign(area.links.size(), 0);
  for (size_t i = 0; i < area.links.size(); ++i) {
    const FidoAddress& link = area.links[i];
    t.link_copies[i] = routing::link_gets_copy(link, t.lines.seenby, &t.packet_orig) ? 1 : 0;
    if (link.point != 0 && t.options.debug) {
      std::printf("going to process point %d\n", static_cast<int>(link.point));
    }
  }
  t.lines.seenby.add_unique(t.setup.main_address);
  if (t.lines.seenby.overflowed) post_message(code::MLP017_SEENBY);
}

// Stores the message whole (its AREA line kept) in the bad or the dupe area,
// with a kludge that tells why and where it came from. With a dupe base, the
// copy that a killed run stored already is not stored again.
void store_aside(Tosser& t, InboundMessage& m, const Area& area, const char* why, CopyKind kind,
                 std::optional<DupeKey> key = std::nullopt) {
  if (t.dupes) {
    if (!key) key = current_message_key(m);
    if (error_flag) return;
    if (!copy_to_be_stored(*t.dupes, *t.stored_keys, t.areas, area, *key, kind)) return;
  }
  const FidoAddress& f = t.packet_orig;
  char kludge[120];
  std::snprintf(kludge, sizeof kludge, "%s; FROM %d:%d/%d.%d", why, static_cast<int>(f.zone), static_cast<int>(f.net),
                static_cast<int>(f.node), static_cast<int>(f.point));
  store_message(t.setup, t.areas, m, area, kludge);
}

// With a bad area, the line already pending (MLP009, MLP024) is printed and
// the message is kept there instead of being dropped.
void to_bad_area(Tosser& t, InboundMessage& m, const char* why) {
  if (!t.setup.has_bad_area) return;
  flush_message();
  store_aside(t, m, t.setup.bad_area, why, CopyKind::kBadMail);
  if (error_flag) return;
  post_message(code::MLP030, static_cast<int>(t.message_count), t.setup.bad_area.path.c_str());
  flush_message();
}

enum class DupeVerdict {
  kNew,            // store it and forward it
  kDuplicate,      // neither store nor forward it
  kAlreadyStored,  // a killed run stored it and never recorded its copies: forward it
};

DupeVerdict check_dupe(Tosser& t, InboundMessage& m, const Area& area, DupeKey& key) {
  key = current_message_key(m);
  if (error_flag) return DupeVerdict::kDuplicate;
  uint32_t slot = 0;
  switch (t.dupes->lookup(key, &slot)) {
    case DupeLookup::kSeen: return DupeVerdict::kDuplicate;
    case DupeLookup::kLeftByKilledRun: {
      t.dupes->adopt(slot);
      if (area.passthru) return DupeVerdict::kAlreadyStored;
      uint32_t look_back = t.dupes->left_unrecorded() + 16;
      bool stored = t.stored_keys->holds(t.areas, area, m.area_tag.view(), key, look_back);
      if (error_flag) return DupeVerdict::kDuplicate;
      return stored ? DupeVerdict::kAlreadyStored : DupeVerdict::kNew;
    }
    case DupeLookup::kAbsent: break;
  }
  // Inserted before the store: a kill in between leaves a key whose message
  // the rerun looks for in the area (above).
  t.dupes->insert(key);
  return DupeVerdict::kNew;
}

void keep_duplicate(Tosser& t, InboundMessage& m, const DupeKey& key) {
  t.packet_dupes = to_platform_int(t.packet_dupes + 1);
  if (t.setup.has_dupe_area) store_aside(t, m, t.setup.dupe_area, "DUPE: duplicate", CopyKind::kDupeCopy, key);
}

// True when the message is to be forwarded to the area's links.
bool store_and_choose(Tosser& t, InboundMessage& m) {
  const Area* area = find_message_area(t, m);
  if (!area) {
    to_bad_area(t, m, "BADMAIL: unknown area");
    return false;
  }
  if (!sender_is_linked(t.packet_orig, *area)) {
    const FidoAddress& f = t.packet_orig;
    post_message(code::MLP024, m.area_tag.c_str(), f.zone, f.net, f.node, f.point);
    to_bad_area(t, m, "BADMAIL: sender not linked");
    return false;
  }
  m.area = area;
  DupeKey key;
  DupeVerdict verdict = t.dupes ? check_dupe(t, m, *area, key) : DupeVerdict::kNew;
  if (error_flag) return false;
  if (verdict == DupeVerdict::kDuplicate) {
    keep_duplicate(t, m, key);
    return false;
  }
  if (verdict == DupeVerdict::kNew) store_message(t.setup, t.areas, m, *area);
  // A failed store stays pending; the links are still chosen, nothing is forwarded.
  choose_links(t, *area);
  return true;
}

}  // namespace

void read_origin_address(InboundMessage& m) {
  const char* line = m.origin_line.c_str();
  size_t length = m.origin_line.size();
  const char* close = static_cast<const char*>(::memrchr(line, ')', length));
  if (!close || close == line) return;
  const char* open = close - 1;
  while (open > line && *open != '(') --open;
  if (open == line) return;
  const char* begin = open + 1;
  for (const char* p = begin; p < close - 1; ++p) {
    if (*p == ' ') {
      begin = p;
      break;
    }
  }
  while (begin < close && *begin == ' ') ++begin;
  FixedText<200> address(std::string_view(begin, static_cast<size_t>(close - begin)));
  AddressParser parser;
  parser.reset();
  parser.save();
  parser.parse(address.c_str());
  parser.get(m.origin);
}

void toss_echomail(Tosser& t, InboundMessage& m) {
  // A text that does not end within the file: the reader marks the packet damaged.
  if (!m.text.find_tail()) return;
  read_seenbys(t, m);
  if (error_flag) return;
  read_paths(t, m);
  if (error_flag) return;
  find_origin_line(m);
  m.origin = m.header_orig;  // never the previous message's origin
  read_origin_address(m);
  m.text.rewind();
  if (error_flag) return;
  bool forward = store_and_choose(t, m);
  if (error_flag) {
    if (pending_message_is(code::MLP009) || pending_message_is(code::MLP024)) flush_message();
    return;
  }
  if (!forward) return;
  t.lines.seenby.sort();
  t.lines.changed();
  forward_to_links(t.outbound, t.areas, *m.area, t.link_copies,
                   [&t, &m](OutboundPacket& packet) { write_echomail(t, m, packet); });
}

}  // namespace ulvane
