// The message-base kit: the one way the program reads and writes message
// areas, Squish bases and *.MSG directories, which other programs of the
// system share at the same time.
//
// Every failing operation sets msgapierr (many successful ones clear it):
//   0 no error            4 a write failed or was short
//   1 not a live handle   5 area, file or message missing
//   2 unreadable file     6 inconsistent argument or record
//   3 out of memory       7 area closed while a message is open
// A damaged base gives 2, 5 or 6; the kit never trusts a length or an offset
// read from a file before checking it.
//
// One thread: the kit keeps process-wide state (its set-up and msgapierr).
#pragma once

#include <cstdint>

#include "msgbase/msg_header.h"

namespace ulvane {

// The most control information that a message carries through a run: the
// kludge block tossing stores, and what the scan reads back.
inline constexpr size_t kControlLimit = 1999;

}  // namespace ulvane

namespace ulvane::msgapi {

struct MsgApiSetup {
  uint16_t required_version = 0;  // lowest kit interface version the caller needs
  uint16_t default_zone = 0;      // zone assumed where a stored message carries none
  uint16_t kit_word = 0;          // set to 1 by open_kit
};

inline constexpr uint16_t kKitVersion = 1;

// Area types and modes.
inline constexpr uint16_t kTypeMsg = 1;
inline constexpr uint16_t kTypeSquish = 2;
inline constexpr uint16_t kTypeEchomail = 0x80;
inline constexpr uint16_t kAreaOpen = 0;          // the area must exist
inline constexpr uint16_t kAreaCreateIfNeeded = 2;
// Message modes: create needs number 0; the others open an existing message.
inline constexpr uint16_t kMessageCreate = 0;
inline constexpr uint16_t kMessageRead = 1;
inline constexpr uint16_t kMessageWrite = 2;
inline constexpr uint16_t kMessageReadWrite = 3;

// The values of msgapierr (see the table at the top).
enum KitError : uint16_t {
  kErrorNone = 0,
  kErrorHandle = 1,       // not a live handle
  kErrorUnreadable = 2,   // unreadable file
  kErrorMemory = 3,       // out of memory
  kErrorWrite = 4,        // a write failed or was short
  kErrorMissing = 5,      // area, file or message missing
  kErrorArgument = 6,     // inconsistent argument or record
  kErrorMessageOpen = 7,  // area closed while a message is open
};

extern uint16_t msgapierr;

struct AreaHandle;
struct MessageHandle;

// 0 on success (setup.kit_word becomes 1); nonzero when the kit cannot serve
// the version asked for.
[[nodiscard]] uint16_t open_kit(MsgApiSetup& setup);
// Closes every area still open (their files are brought up to date).
void close_kit();

// path: the Squish base's name without .sqd/.sqi, or the *.MSG directory.
// Null with msgapierr set on failure.
[[nodiscard]] AreaHandle* open_area(const char* path, uint16_t mode, uint16_t type);
// Brings the files up to date (high-water mark included); the handle is dead
// afterwards unless a message is still open (then -1 and error 7).
int close_area(AreaHandle* area);

// Mode 0 with number 0 creates a message after the last one; modes 1 (read),
// 2 (write) and 3 (both) open message number; a missing one gives error 5.
// A *.MSG message created is written into a file that no name shows and gets
// its number, the next free one, when it is closed (or its id is asked): a
// kill before leaves nothing of it, and a message one of whose writes failed
// never gets one. close_message gives -1 with error 4 (5: the directory is
// gone) when it could not be named.
[[nodiscard]] MessageHandle* open_message(AreaHandle* area, uint16_t mode, uint32_t number);
int close_message(MessageHandle* message);

// More on the last open_message of an existing number that gave null: in a
// *.MSG area a file may stand at that number that is no message, either too
// short for a header (error 5, os_error 0) or not to be opened or read (error
// 2, os_error the system's error number). Where no file stands (a gap, the
// end, any Squish area) file_present is false. Reset by every open_message.
struct OpenFailure {
  bool file_present = false;
  int os_error = 0;
  const char* file = "";  // the file's name, valid until the next open_message
};
const OpenFailure& last_open_failure();

// Fills header when given; copies at most max_control bytes of the control
// information, with its NUL when that fits; copies at most max_text bytes of
// the text from offset, without a NUL. Returns the text bytes copied or -1.
int32_t read_message(MessageHandle* message, MsgHeader* header, uint32_t offset, uint32_t max_text,
                     char* text, uint32_t max_control, char* control);
// Three forms:
//  1. new message: append 0, header, the first text, its length, the total
//     length (an upper bound when more text follows), the control
//     information and its length with its NUL;
//  2. further text of a new message: append 1 and the next stretch (a
//     Squish base never stores more than the declared total);
//  3. header rewrite: append 1, the header, no text and no control
//     information: only the stored header changes.
// Returns 0, or nonzero with msgapierr set.
uint16_t write_message(MessageHandle* message, uint16_t append, const MsgHeader* header,
                       const char* text, uint32_t text_length, uint32_t total_length,
                       uint32_t control_length, const char* control);

// Number of the last message the scan has looked at; 0 when none.
uint32_t get_high_water(AreaHandle* area);
// Kept by the kit; stored in the base, or in the high-water message of a *.MSG
// echomail area when the area is closed.
int set_high_water(AreaHandle* area, uint32_t number);

// Lasting ids: a Squish message's UMSGID (which stays when messages before it
// are deleted and the numbers shift), a *.MSG message's number. Ids grow with
// the numbers. 0 when there is none.
uint32_t message_uid(AreaHandle* area, uint32_t number);
// The highest number whose id is at most uid.
uint32_t last_number_up_to(AreaHandle* area, uint32_t uid);
// The id of a message created through message, after its first write. A
// *.MSG message is named by this call (its number is its id), so ask after
// its last write; 0 when it could not be named (close_message then fails).
uint32_t created_uid(MessageHandle* message);

// Batches, for a writer that adds many messages at once. From begin_batch to
// end_batch the area's lock is held (other programs wait for it), and new
// Squish messages are gathered and written together; a *.MSG area writes and
// names each message at once as always. A gathered message counts in the base
// once end_batch, close_area or any other call on the area has written it;
// until then a kill loses it whole, never a part. end_batch (and close_area)
// give -1 with msgapierr 4 when a message written since begin_batch could not
// be written to disk (or, *.MSG, named) after all. 0 on success.
int begin_batch(AreaHandle* area);
int end_batch(AreaHandle* area);

// For listing tools: the number of messages and the highest message number.
uint32_t message_count(AreaHandle* area);
uint32_t highest_message(AreaHandle* area);

}  // namespace ulvane::msgapi
