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
// Offsets are 32-bit: a window that would reach past 2 GiB comes back empty.
#pragma once

#include <cstddef>
#include <cstdint>

#include "inbound/packet_format.h"
#include "support/stream_reader.h"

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
  header_too_long,   // the header's texts do not end within one whole window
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

struct PacketReader : StreamReader {
  int32_t file_offset = 0;    // file offset of window_start
  int32_t header_offset = 0;  // file_offset when the current header was read
  bool at_end = false;        // no further message; cleared only by open_packet
  // Half windows between the header's window and the window that seek_text_tail
  // puts the text's end in (0 while the text lies in the header's window).
  int32_t text_pieces = 0;
  char* message_start = nullptr;  // current message in the window; none once the window moved away
  char* text_end = nullptr;       // the NUL ending the text, when the window holds it
  char* valid_end = nullptr;      // one past the window's data; a 0 byte stands there
  char* piece_start = nullptr;    // where the text's part in this window begins
  const char* date_text = nullptr;
  const char* to_name = nullptr;
  const char* from_name = nullptr;
  const char* subject = nullptr;
  const char* text = nullptr;
  PacketHeader header;

  // Where the current message lies in the file. Window moves work from these,
  // so the cursor stays right wherever a caller has moved the window.
  int32_t message_offset = 0;
  int32_t text_offset = 0;
  int32_t text_end_offset = 0;

  PacketEnd end_state = PacketEnd::none;
  PacketDamage damage = PacketDamage::none;
  int32_t end_offset = 0;      // file offset of the message or terminator where reading stopped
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
// Back to the window of the current message's header: its texts are valid again.
void rewind_to_header(PacketReader& reader);

}  // namespace ulvane
