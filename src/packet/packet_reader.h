// The packet reader: walks one packet file from its header through its packed
// messages, through the stream reader's window. Each message's five texts are
// views where they lie in the window; a text longer than the window is stepped
// through with advance_full / advance_half / seek_text_tail and the header
// brought back with rewind_to_header.
//
// The reader records why it stopped (end_state): clean at the terminator, at
// the exact end of the file or for a bare 58-byte packet; damaged at a message
// it cannot take (wrong type, a header or text cut off by the end of the file,
// or header texts that do not fit in a whole window). A damaged packet posts
// nothing here: the messages before the damage count as read, and the caller
// decides what becomes of the file. Whatever the bytes, the reader stops: every
// window move goes forward through a finite file or comes back empty.
//
// A message is handed on only when its text is known to end within the file
// (for a text longer than the window the reader looks ahead for its end first),
// so a text cut off by the end of the file is never stored or forwarded.
//
// A header is read where it lies when the window holds it and, for a text that
// runs past the window, the text starts in the window's first half (stepping
// through a long text moves back by half a window at most, never to before the
// text). Otherwise its four texts are read through the file into the reader's
// own fields, each cut to its FTS-0001 size (cut_fields tells which were), and
// the window that starts at the message's text stands in for the header's
// window. A header of any length is thus read with the fixed buffer.
//
// Offsets are 64-bit: a packet may be larger than 2 GiB.
#pragma once

#include <cstddef>
#include <cstdint>

#include "packet/packet_format.h"
#include "packet/stream_reader.h"

namespace ulvane {

// A full window with fewer bytes than this after a text's end is moved on
// before the next header is read: an FTS-0001 header (at most 178 bytes) then
// never crosses the window's end.
inline constexpr size_t kHeaderMargin = 300;

enum class PacketEnd : uint8_t {
  none,     // still reading, or stopped by a pending failure
  clean,    // terminator, end of file after a whole message, or no messages
  damaged,  // stopped at a message that cannot be read (see damage)
};

enum class PacketDamage : uint8_t {
  none,
  truncated_header,  // the file ends within a message header (1 to 18 bytes, or a text without its NUL)
  wrong_type,        // neither a type 2 message nor the terminator
  truncated_text,    // the file ends within a message text
};

// What the header step gives back; the reader itself never moves the window in it.
enum class HeaderScan : uint8_t {
  ended,           // no byte left in the window's data
  terminator,      // 00 00
  wrong_type,      // two bytes, not 02 00
  cut,             // the header does not lie wholly in the window's data
  text_in_window,  // header and text's NUL are in the window
  text_runs_on,    // header in the window, text's NUL not
};

// The header texts in packet order; bit (1 << field) of cut_fields.
enum class HeaderField : uint8_t { date, to, from, subject };
inline constexpr int kHeaderFields = 4;

struct PacketReader : StreamReader {
  int64_t file_offset = 0;    // file offset of window_start
  int64_t header_offset = 0;  // file_offset when the current header was read
  bool at_end = false;        // no further message; cleared only by open_packet
  // Half windows between the header's window and the window that seek_text_tail
  // puts the text's end in (0 while the text lies in the header's window).
  int32_t text_pieces = 0;
  // Current message in the window; none once the window moved away. For a
  // copied header, the text's first byte when the window is back at it.
  char* message_start = nullptr;
  char* text_end = nullptr;       // the NUL ending the text, when the window holds it
  char* valid_end = nullptr;      // one past the window's data; a 0 byte stands there
  char* piece_start = nullptr;    // where the text's part in this window begins
  const char* date_text = nullptr;
  const char* to_name = nullptr;
  const char* from_name = nullptr;
  const char* subject = nullptr;
  const char* text = nullptr;
  PacketHeader header;
  // The twelve bytes after the current message's type, as they stand in the packet.
  unsigned char words[kMessageWordsSize] = {};

  // A header read through the file: its texts, each cut to its FTS-0001 size.
  bool header_copied = false;
  uint8_t cut_fields = 0;  // 1 << HeaderField for each text that was longer
  char date_copy[kDateFieldSize] = {};
  char to_copy[kNameFieldSize] = {};
  char from_copy[kNameFieldSize] = {};
  char subject_copy[kSubjectFieldSize] = {};

  // Where the current message lies in the file. Window moves work from these,
  // so the cursor stays right wherever a caller has moved the window.
  int64_t message_offset = 0;
  int64_t text_offset = 0;
  int64_t text_end_offset = 0;

  PacketEnd end_state = PacketEnd::none;
  PacketDamage damage = PacketDamage::none;
  int64_t end_offset = 0;      // file offset of the message or terminator where reading stopped
  int32_t message_number = 0;  // messages handed on; the current one while it is handled
};

// How read_packet calls its caller. on_header runs once the header is decoded
// (and listed under debug); on_message for each message, with the cursor on it.
// Either may post a failure, which ends the packet.
struct PacketVisitor {
  void* context = nullptr;
  void (*on_header)(void* context, const PacketHeader& header) = nullptr;
  void (*on_message)(void* context) = nullptr;
};

// REQUIRES for all: the reader was prepared (StreamReader::prepare).

// Opens name and fills the window from offset 0. Fewer than 58 bytes: PKT001
// reason 1. name must stay alive until close_packet.
void open_packet(PacketReader& reader, const char* name);
void close_packet(PacketReader& reader);
// Decodes the header, lists it under debug, then hands every message to the
// visitor until the end, damage or a pending failure.
void read_packet(PacketReader& reader, bool debug, const PacketVisitor& visitor);

// Put the cursor on the first / the following message; return at_end.
bool first_message(PacketReader& reader);
bool next_message(PacketReader& reader);

// Reads the message header at message_start where it lies.
HeaderScan parse_message_header(PacketReader& reader);
// Reads the header of the message at a file offset through the file, window by
// window, into the reader's own fields, and leaves the window at the text.
HeaderScan copy_message_header(PacketReader& reader, int64_t offset);
// Whether the current message's header text was cut to its FTS-0001 size.
inline bool field_was_cut(const PacketReader& reader, HeaderField field) {
  return (reader.cut_fields >> static_cast<int>(field)) & 1;
}
// Moves the window to a file offset (valid_end follows, with its 0 byte).
void refill_at(PacketReader& reader, int64_t offset);
// text_end := the current text's NUL when the window holds it, else none.
void find_text_end(PacketReader& reader);
// Move the window on by its capacity or half of it; message_start becomes none.
// A caller walking a long text stops once text_end is set.
void advance_full(PacketReader& reader);
void advance_half(PacketReader& reader);
// Puts the end of a text longer than the window in the window's second half
// (text_end set, text_pieces counted). The window is then exactly the one
// reached from the header's window by text_pieces / 2 advance_full and, when
// text_pieces is odd, one advance_half, so a writer can replay the walk.
void seek_text_tail(PacketReader& reader);
// Back to the window of the current message's header: its texts are valid again
// (for a copied header, the window that starts at the text).
void rewind_to_header(PacketReader& reader);

}  // namespace ulvane
