// The copies of a message that tossing and the local scan write alike into an
// outbound packet: one echomail writer and one netmail writer over a
// MessageText, and the pieces they are made of (the packed-message header, the
// SEEN-BY and PATH lines, the Via line).
#pragma once

#include <concepts>
#include <cstddef>
#include <span>
#include <string>

#include "outbound/packet_file.h"
#include "support/netnode_list.h"
#include "support/platform_int.h"

namespace ulvane {

struct PackedMessage;
struct FidoAddress;

// The text of a message as a copy is written from it: the texts of its
// header, every byte before its tail in order, and its tail, whole in memory,
// where new SEEN-BY and PATH lines go. Tossing reads it from the inbound
// packet (PacketText), the scan from a stored message (StoredText).
template <typename T>
concept MessageText = requires(T& text, const T& read, void (*emit)(const char*, size_t)) {
  // Makes the header's texts and the start of the text ready for a copy;
  // false when they could not be read (the failure pending).
  { text.start_copy() } -> std::same_as<bool>;
  { read.date() } -> std::convertible_to<const char*>;
  { read.to() } -> std::convertible_to<const char*>;
  { read.from() } -> std::convertible_to<const char*>;
  { read.subject() } -> std::convertible_to<const char*>;
  // Emits what comes before the tail and makes the tail ready; false when it
  // could not be read (the failure pending).
  { text.each_leading_piece(emit) } -> std::same_as<bool>;
  { read.tail_begin() } -> std::convertible_to<const char*>;
  { read.tail_end() } -> std::convertible_to<const char*>;  // at the text's NUL
};

// The bytes from begin up to end; none when end is not past begin.
void write_range(PacketFile& out, const char* begin, const char* end);

// The packed-message header from the numbers and the texts given, as
// encode_message_header lays it out (the texts cut to their FTS-0001 sizes).
void write_message_header(PacketFile& out, const PackedMessage& numbers, const char* date, const char* to,
                          const char* from, const char* subject);

// SEEN-BY or PATH lines as written into every copy of one message: rendered
// for its first copy, then reused.
struct RenderedLines {
  std::string text;
  bool valid = false;
};

// A message's new SEEN-BY and PATH lists, and their lines.
struct EchoLines {
  NetNodeList seenby;
  NetNodeList path;
  RenderedLines seenby_lines;
  RenderedLines path_lines;

  // Room for both lists; false with the failure pending.
  bool create() { return seenby.create(kSeenbyCapacity) && path.create(kPathCapacity); }
  // The lists changed: the next copy renders the lines again.
  void changed() { seenby_lines.valid = path_lines.valid = false; }
};

// Write a message's SEEN-BY lines ("SEEN-BY: " and at most 68 bytes of
// addresses each) or its PATH lines ("^APATH: " and at most 69), rendering
// them from the list first when they are not valid. With debug, each line is
// printed too ("new seenby is ...", "new path is ...").
void write_seenby_lines(PacketFile& out, EchoLines& lines, bool debug);
void write_path_lines(PacketFile& out, EchoLines& lines, bool debug);

// The Via line of this system, stamped with the current local time.
void write_via_line(PacketFile& out, const FidoAddress& me);

// Where a block of new lines goes in a copy's tail: in place of the stretch
// [begin, end), or inserted at begin when the stretch is empty.
struct LineEdit {
  enum Lines { kSeenby, kPath };
  const char* begin;
  const char* end;
  Lines lines;
};

// An echomail copy: the header with numbers, the text with the new lines in
// place of the edits (in the order of the text), its NUL.
template <MessageText Text>
void write_echomail_copy(PacketFile& out, const PackedMessage& numbers, Text& text,
                         std::span<const LineEdit> edits, EchoLines& lines, bool debug) {
  if (!text.start_copy()) return;
  write_message_header(out, numbers, text.date(), text.to(), text.from(), text.subject());
  if (!text.each_leading_piece([&out](const char* bytes, size_t size) { out.write(bytes, size); })) return;
  const char* at = text.tail_begin();
  for (const LineEdit& edit : edits) {
    write_range(out, at, edit.begin);
    if (edit.lines == LineEdit::kSeenby) {
      write_seenby_lines(out, lines, debug);
    } else {
      write_path_lines(out, lines, debug);
    }
    at = edit.end;
  }
  write_range(out, at, text.tail_end());
  out.write("", 1);
}

// A netmail copy: the header with numbers, a TOPT line when topt_point is
// not 0, the text, our Via line, its NUL.
template <MessageText Text>
void write_netmail_copy(PacketFile& out, const PackedMessage& numbers, Text& text, platform_int topt_point,
                        const FidoAddress& me) {
  if (!text.start_copy()) return;
  write_message_header(out, numbers, text.date(), text.to(), text.from(), text.subject());
  if (topt_point != 0) out.print("\x01TOPT %d\r", static_cast<int>(topt_point));
  if (!text.each_leading_piece([&out](const char* bytes, size_t size) { out.write(bytes, size); })) return;
  write_range(out, text.tail_begin(), text.tail_end());
  write_via_line(out, me);
  out.write("", 1);
}

}  // namespace ulvane
