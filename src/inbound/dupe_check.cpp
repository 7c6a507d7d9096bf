#include "inbound/dupe_check.h"

#include <string>
#include <string_view>

#include "inbound/store.h"
#include "inbound/tosser.h"
#include "msgbase/dupe_base.h"
#include "msgbase/kit.h"
#include "support/messages.h"
#include "support/platform.h"

namespace ulvane {

namespace {

// A name or subject as a stored header gives it back: control characters
// read as blanks there, so they count as blanks in every key.
FixedText<80> as_stored(const char* text) {
  FixedText<80> out(text ? std::string_view(text) : std::string_view());
  for (size_t i = 0; i < out.size(); ++i) {
    if (static_cast<unsigned char>(out.data()[i]) < 32) out.data()[i] = ' ';
  }
  return out;
}

// The text of the message in hand that the window holds from its start.
std::string_view text_in_window(const PacketReader& r) {
  const char* end = r.text_end ? r.text_end : r.valid_end;
  return std::string_view(r.text, static_cast<size_t>(end - r.text));
}

// Control information as kludge lines, so that the MSGID is found as in a packet.
std::string control_as_lines(const char* control) {
  std::string lines;
  for (const char* p = control; *p; ++p) {
    if (*p == '\x01' && p != control) lines += '\r';
    lines += *p;
  }
  return lines;
}

// The tag of the AREA line that a copy kept aside begins with, read as
// tossing reads it: the kit gives it back as an entry of the control
// information.
std::string_view tag_of_area_line(std::string_view control) {
  size_t at = control.find("\x01" "AREA:");
  if (at == std::string_view::npos) return {};
  std::string_view tag = control.substr(at + 6, 74);
  tag = tag.substr(0, tag.find_first_of(std::string_view("\x01\r\0", 3)));
  if (!tag.empty() && tag.front() == ' ') tag.remove_prefix(1);
  return tag;
}

// The key of a stored message, read through the kit; false when it cannot be
// read. Without a tag, the tag is that of its AREA line.
bool stored_message_key(msgapi::AreaHandle* area, uint32_t number, std::optional<std::string_view> given_tag,
                        DupeKey& key) {
  msgapi::MessageHandle* message = msgapi::open_message(area, msgapi::kMessageRead, number);
  if (!message) return false;
  constexpr uint32_t kChunk = 16384;
  std::string control(kControlLimit + 1, '\0');
  std::string text(kChunk, '\0');
  msgapi::MsgHeader header;
  int32_t got = msgapi::read_message(message, &header, 0, kChunk, text.data(), kControlLimit, control.data());
  bool read = got >= 0;
  if (read) {
    std::string lines = control_as_lines(control.c_str());
    std::string_view tag = given_tag ? *given_tag : tag_of_area_line(control.c_str());
    std::optional<std::string_view> msgid = find_msgid(lines);
    if (!msgid) msgid = find_msgid(std::string_view(text.data(), static_cast<size_t>(got)));
    std::optional<DupeKey> by_msgid = msgid ? dupe_key_from_msgid(tag, *msgid) : std::nullopt;
    if (by_msgid) {
      key = *by_msgid;
    } else {
      ContentKeyBuilder builder(tag, header.from.view(), header.to.view(), header.subject.view(),
                                header.fts_date.view());
      uint32_t offset = 0;
      while (got > 0) {
        builder.add_text(std::string_view(text.data(), static_cast<size_t>(got)));
        offset += static_cast<uint32_t>(got);
        if (static_cast<uint32_t>(got) < kChunk) break;
        got = msgapi::read_message(message, nullptr, offset, kChunk, text.data(), 0, nullptr);
      }
      read = got >= 0;
      key = builder.finish();
    }
  }
  msgapi::close_message(message);
  return read;
}

}  // namespace

std::optional<DupeKey> identify_packet(const char* disk_name) {
  constexpr size_t kFirstBytes = 4096;
  int fd = platform::open_file(disk_name, platform::FileOpen::kReadOnly);
  if (fd < 0) return std::nullopt;
  platform::FileStatus status;
  char first[kFirstBytes];
  int64_t got = platform::file_status(fd, status) ? platform::read_at(fd, 0, first, sizeof first) : -1;
  platform::close_file(fd);
  if (got < 0) return std::nullopt;
  return packet_identity(status.device, status.inode, status.size, std::string_view(first, static_cast<size_t>(got)));
}

bool open_dupe_base(const Setup& setup, DupeBase& base) {
  const char* path = setup.dupe_base.c_str();
  switch (base.open(path, setup.dupe_history)) {
    case DupeBaseOpen::kOpened:
    case DupeBaseOpen::kCreated: break;
    case DupeBaseOpen::kResized:
      post_message(code::ULV016, path, static_cast<unsigned long>(base.previous_capacity()),
                   static_cast<unsigned long>(base.capacity()));
      break;
    case DupeBaseOpen::kIndexRebuilt: post_message(code::ULV015, path, base.why().c_str()); break;
    case DupeBaseOpen::kSetUpAnew: post_message(code::ULV013, path, base.why().c_str()); break;
    case DupeBaseOpen::kUnavailable:
      post_message(code::ULV014, path, base.why().c_str());
      flush_message();
      return false;
  }
  flush_message();
  return true;
}

void record_dupe_keys(const Setup& setup, DupeBase* base) {
  if (!base) return;
  base->record();
  if (setup.sync_to_disk && !base->flush()) {
    post_message(code::ULV017, setup.dupe_base.c_str(), base->why().c_str());
    flush_message();
  }
}

DupeKey current_message_key(InboundMessage& m) {
  const PacketReader& r = m.text.reader();
  std::string_view tag = m.area_tag.view();
  if (std::optional<std::string_view> msgid = find_msgid(text_in_window(r))) {
    if (std::optional<DupeKey> key = dupe_key_from_msgid(tag, *msgid)) return *key;
  }
  ContentKeyBuilder builder(tag, as_stored(r.from_name).view(), as_stored(r.to_name).view(),
                            as_stored(r.subject).view(), r.date_text ? std::string_view(r.date_text) : "");
  if (!m.text.is_long()) {
    builder.add_text(text_in_window(r));
    return builder.finish();
  }
  m.text.each_piece(r.text, [&builder](const char* bytes, size_t size) { builder.add_text({bytes, size}); });
  if (!error_flag) m.text.rewind();
  return builder.finish();
}

bool StoredKeys::holds(OpenAreas& open_areas, const Area& area, std::string_view tag, const DupeKey& key,
                       uint32_t look_back) {
  return holds_key(open_areas, area, tag, std::nullopt, key, look_back);
}

bool StoredKeys::holds_copy(OpenAreas& open_areas, const Area& area, CopyKind kind, const DupeKey& key,
                            uint32_t look_back) {
  std::optional<std::string_view> tag;
  if (kind == CopyKind::kNetmail) tag = std::string_view();
  return holds_key(open_areas, area, tag, kind, key, look_back);
}

bool StoredKeys::holds_key(OpenAreas& open_areas, const Area& area, std::optional<std::string_view> tag,
                           std::optional<CopyKind> kind, const DupeKey& key, uint32_t look_back) {
  auto found = areas_.find(&area);
  if (found == areas_.end()) {
    msgapi::AreaHandle* handle = open_area_handle(open_areas, area, kind != CopyKind::kNetmail);
    if (!handle) return false;
    std::unordered_set<DupeKey, DupeKeyHash>& keys = areas_[&area];
    // *.MSG numbers may have gaps: a few more numbers than messages are looked at.
    uint32_t highest = msgapi::highest_message(handle);
    uint32_t seen = 0;
    for (uint64_t n = highest, tried = 0; n > 0 && seen < look_back && tried < 2ull * look_back + 16; --n, ++tried) {
      DupeKey k;
      if (!stored_message_key(handle, static_cast<uint32_t>(n), tag, k)) continue;
      keys.insert(kind ? copy_key(k, *kind) : k);
      ++seen;
    }
    found = areas_.find(&area);
  }
  return found->second.count(key) != 0;
}

bool copy_to_be_stored(DupeBase& base, StoredKeys& stored, OpenAreas& areas, const Area& area,
                       const DupeKey& message_key, CopyKind kind) {
  DupeKey key = copy_key(message_key, kind);
  uint32_t slot = 0;
  switch (base.lookup(key, &slot)) {
    case DupeLookup::kAbsent:
      // Inserted before the store: a kill in between leaves a key whose copy
      // the rerun looks for in the area.
      base.insert(key);
      return true;
    case DupeLookup::kSeen: return true;
    case DupeLookup::kLeftByKilledRun: break;
  }
  base.adopt(slot);
  if (area.passthru) return false;
  bool there = stored.holds_copy(areas, area, kind, key, base.left_unrecorded() + 16);
  return !error_flag && !there;
}

}  // namespace ulvane
