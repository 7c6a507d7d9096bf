// The one pending-message slot and the table of every coded line.
//
// A failing operation posts one line into the slot, which raises error_flag;
// while a line is pending further posts are dropped, so the first failure of a
// chain is the one printed. Callers test error_flag after every call that can
// fail and return at once. Recovery points flush (print) or discard the line.
// Everything goes to standard output; nothing is written to standard error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/version.h"

namespace ulvane {

// 0: nothing pending; 1: a line is pending.
extern int32_t error_flag;

// Formats into the slot unless a line is already pending (then it is dropped).
// A formatted line longer than the slot is cut and still ends in a line feed.
[[gnu::format(printf, 1, 2)]] void post_message(const char* format, ...);
// Posts format with name, errno and its text (format takes %s, %d, %s).
void post_errno(const char* format, const char* name);
// Prints the pending line to standard output and lowers the flag.
void flush_message();
// Lowers the flag without printing; the pending line is lost.
void discard_message();
// True when the pending (or last flushed) line was posted with this format.
bool pending_message_is(const char* format);
// The formatted text of the pending or last line (tests and recovery points).
const char* pending_message_text();

// Size of the slot's texts. The usage text is posted through the slot, so the
// slot is larger than any coded line; longer lines are cut at kSlotSize - 1.
inline constexpr size_t kSlotSize = 2048;

namespace code {
// Run as a whole.
inline constexpr char ULV000[] = "ULV000 Ulvane completed successfully\n";
inline constexpr char ULV002[] = "ULV002 Ulvane Version " ULVANE_VERSION " started at %s\n";
inline constexpr char ULV003[] = "ULV003 Processing packet %s\n";
inline constexpr char ULV004[] = "ULV004 Option %s is too long, at most 79 characters are allowed\n";
inline constexpr char ULV005[] = "ULV005 Main buffer size %ld is invalid, it must be from 101 bytes on\n";
inline constexpr char ULV006[] = "ULV006 Input buffer size %ld is invalid, it must not be negative\n";
inline constexpr char ULV007[] = "ULV007 Configuration file %s has no Address line\n";
inline constexpr char ULV008[] = "ULV008 Value too long in configuration line: %s\n";
inline constexpr char ULV009[] = "ULV009 Configuration file %s has no NetArea line\n";
inline constexpr char ULV010[] = "ULV010 Another run holds the lock %s, gave up after %ld seconds\n";
inline constexpr char ULV011[] = "ULV011 Outbound packet %s had %lu bytes after its end, cut back\n";
inline constexpr char ULV012[] = "ULV012 Configuration file %s is not a regular file of at most %ld bytes\n";
inline constexpr char ULV013[] = "ULV013 Dupe base %s was damaged (%s), it was set up anew\n";
inline constexpr char ULV014[] = "ULV014 Dupe base %s cannot be used (%s), duplicates are not checked this run\n";
inline constexpr char ULV015[] = "ULV015 Dupe base %s was not whole (%s), its index was built anew\n";
inline constexpr char ULV016[] = "ULV016 Dupe base %s was resized from %lu to %lu messages\n";
inline constexpr char ULV017[] = "ULV017 Dupe base %s cannot be written (%s)\n";
// Configuration lines refused by their number, as a line may hold a password.
inline constexpr char ULV018[] =
    "ULV018 %s line %ld of %s is refused: a zone, net, node or point in it lies outside 0 to 65535\n";
inline constexpr char ULV019[] = "ULV019 %s line %ld of %s is refused: its value must be %s\n";
inline constexpr char ULV020[] = "ULV020 Line %ld of %s is refused: it holds a NUL byte\n";
inline constexpr char ULV021[] =
    "ULV021 Inbound directory %s does not exist or is no directory, no bundles were unpacked\n";
inline constexpr char ULV023[] = "ULV023 Packet %s was tossed whole by a run stopped before removing it, it was removed\n";
// The Binkley-style outbound.
inline constexpr char BSO001[] = "BSO001 Bad value in configuration line: %s\n";
inline constexpr char BSO002[] = "BSO002 %d packets for %s handed to %s\n";
inline constexpr char BSO003[] = "BSO003 Link %s is busy (%s), its %d packets stay in the outbound for a later run\n";
inline constexpr char BSO004[] = "BSO004 Busy flag %s of a process that is gone was taken over\n";
inline constexpr char BSO005[] = "BSO005 Failed to take the busy flag %s - errno is %d, error string is %s\n";
inline constexpr char BSO006[] = "BSO006 Failed to make the directory %s - errno is %d, error string is %s\n";
inline constexpr char BSO007[] = "BSO007 Packet %s is for %s, which has no place in the Binkley outbound %s\n";
inline constexpr char BSO008[] = "BSO008 Failed to link packet %s to %s - errno is %d, error string is %s\n";
inline constexpr char BSO009[] = "BSO009 Failed to list %s in the flow file %s - errno is %d, error string is %s\n";
inline constexpr char BSO010[] = "BSO010 Failed to bundle the packets for %s (%s): %s - errno is %d, %s\n";
inline constexpr char BSO011[] = "BSO011 Bundle %s cannot be read, it was left alone and a new one begun\n";
inline constexpr char BSO012[] = "BSO012 %d packets could not be handed to the Binkley outbound, they stay in %s for the next run\n";
inline constexpr char BSO013[] = "BSO013 %s is a symbolic link, the run does not follow it and leaves it alone\n";
inline constexpr char BSO014[] = "BSO014 Busy flag %s of a run that is gone was removed\n";
inline constexpr char BSO015[] = "BSO015 %d temporary files of killed runs were removed\n";
// Dates.
inline constexpr char DTS001[] = "DTS001 Bad date: %s\n";
// Files.
inline constexpr char EFL001[] = "EFL001 Failed to open file %s in mode %s - errno is %d, error string is %s\n";
inline constexpr char EFL002[] = "EFL002 Filename %s is too long\n";
inline constexpr char EFL004[] = "EFL004 Failed to close file %s - errno is %d, error string is %s\n";
inline constexpr char EFL005[] = "EFL005 Failed to write to file %s - errno is %d, error string is %s\n";
inline constexpr char EFL006[] = "EFL006 Failed to read from file %s - errno is %d, error string is %s\n";
inline constexpr char EFL007[] =
    "EFL007 Failed to do allocate file buffers for file %s with allocation of %lu bytes - errno is %d, error string is %s\n";
inline constexpr char EFL010[] = "EFL010 Failed to position file %s - errno is %d, error string is %s\n";
inline constexpr char EFL011[] = "EFL011 Failed to flush file %s - errno is %d, error string is %s\n";
inline constexpr char EFL012[] = "EFL012 Failed to sync the file system of %s to disk - errno is %d, error string is %s\n";
// Directory operations.
inline constexpr char SDI001[] = "SDI001 Failed to remove file %s - errno is %d error string is %s\n";
inline constexpr char SDI002[] = "SDI002 Failed to rename file %s to %s - errno is %d error string is %s\n";
// Memory.
inline constexpr char ESL001[] = "ESL001 Insufficient memory allocating %lu bytes\n";
// Message processing.
inline constexpr char MLP003[] = "MLP003 Maximum number of destinations (%d) exceeded\n";
inline constexpr char MLP007[] = "MLP007 Error occurred in message number %d\n";
inline constexpr char MLP008[] = "MLP008 Failed to rename packet %s from pattern %s to pattern %s\n";
inline constexpr char MLP009[] = "MLP009 Unknown area %s\n";
inline constexpr char MLP016[] = "MLP016 No seenbys in message\n";
inline constexpr char MLP017_SEENBY[] = "MLP017 Too many seenbys in message\n";
inline constexpr char MLP017_PATH[] = "MLP017 Too many path lines in message\n";
inline constexpr char MLP018[] =
    "MLP018 Failed to write message - msgapierr is %d, total length is %d, text length is %d, control length is %d\n";
inline constexpr char MLP019[] = "MLP019 Incredibly fucked date - %s\n";
inline constexpr char MLP021[] = "MLP021 This echomail message has come to me routed\n";
inline constexpr char MLP022[] = "MLP022 An attempt has been made to route echomail through me\n";
inline constexpr char MLP023[] = "MLP023 Failed to write message - msgapierr is %d\n";
inline constexpr char MLP024[] = "MLP024 Echomail for area %s from %d:%d/%d.%d, which is not linked to the area\n";
inline constexpr char MLP025[] = "MLP025 Packet %s is damaged at message number %d, the rest of it was not read\n";
inline constexpr char MLP026[] = "MLP026 No route found for netmail to %d:%d/%d.%d, it waits in the netmail area\n";
inline constexpr char MLP027[] =
    "MLP027 Message %s cannot be read, it is passed by the scan - errno is %d, error string is %s\n";
inline constexpr char MLP028[] =
    "MLP028 Message number %d has a %s field longer than the buffer holds, cut to %d bytes\n";
inline constexpr char MLP029[] = "MLP029 Packet %s held %d duplicate messages, %s\n";
inline constexpr char MLP030[] = "MLP030 Message number %d was stored in the bad area %s\n";
// Message-base calls.
inline constexpr char MPR001[] = "MPR001 failed to open msgapi, msgapierr is %d\n";
inline constexpr char MPR002[] = "MPR002 failed to open area %s, msgapierr is %d\n";
inline constexpr char MPR003[] = "MPR003 failed to write message, msgapierr is %d\n";
inline constexpr char MPR004[] = "MPR004 failed to read message, msgapierr is %d\n";
inline constexpr char MPR005[] = "MPR005 failed to write the messages of this packet to area %s, msgapierr is %d\n";
// Packets.
inline constexpr char PKT001[] = "PKT001 Packet is invalid, reason %d\n";
// Packet passwords; a password itself is never part of a line.
inline constexpr char PKT002[] = "PKT002 Packet %s from %d:%d/%d.%d carries a wrong password, it is not tossed\n";
inline constexpr char PKT003[] =
    "PKT003 Packet %s from %d:%d/%d.%d carries no password though one is required, it is not tossed\n";
inline constexpr char PKT004[] =
    "PKT004 Password line %ld of %s is refused: it must give an address and a password of 1 to %d characters\n";
// Bundles unpacked from the inbound directory.
inline constexpr char BUN001[] = "BUN001 Bundle %s was unpacked (packets: %d)\n";
inline constexpr char BUN002[] = "BUN002 Bundle %s cannot be read (%s), it was renamed to %s\n";
inline constexpr char BUN003[] =
    "BUN003 Bundle %s cannot be read (%s) nor renamed aside, it stays - errno is %d, error string is %s\n";
inline constexpr char BUN004[] = "BUN004 Member %s of bundle %s is no packet, it was left beside as %s\n";
inline constexpr char BUN005[] = "BUN005 Member %s of bundle %s is no file, it was skipped\n";
inline constexpr char BUN006[] =
    "BUN006 Bundle %s was not unpacked, writing %s failed, the bundle stays - errno is %d, error string is %s\n";
inline constexpr char BUN007[] = "BUN007 Bundle %s was empty, it was removed\n";
inline constexpr char BUN008[] =
    "BUN008 Bundle %s was not unpacked, %s has %lu bytes and %lu files free and keeps %lu and %lu of them, "
    "the bundle stays for a later run\n";
inline constexpr char BUN009[] =
    "BUN009 Bundle %s waits for the next run, this run unpacked %lu bytes and may unpack %lu\n";
inline constexpr char BUN010[] = "BUN010 %d bundles of %s were not unpacked, they stay for the next run\n";
inline constexpr char BUN011[] =
    "BUN011 Bundle %s can neither be unpacked nor left clean, %s failed, no packet is tossed - errno is %d, error string is %s\n";
inline constexpr char BUN012[] = "BUN012 Bundle %s was unpacked, finishing what a killed run began (packets: %d)\n";
// Stream reader.
inline constexpr char REP001[] = "REP001 invalid location to seek to (%ld)\n";
// Retoss (ulvane-retoss).
inline constexpr char RTS001[] = "RTS001 Configuration file %s has no BadArea line, there is no bad area to retoss\n";
inline constexpr char RTS002[] = "RTS002 Bad area %s does not exist, there is nothing to retoss\n";
inline constexpr char RTS003[] = "RTS003 Wrote packet %s with %d messages from %d:%d/%d.%d\n";
inline constexpr char RTS004[] =
    "RTS004 Retossed %d messages of the bad area %s in %d packets, %d other messages stay there\n";
inline constexpr char RTS005[] =
    "RTS005 Squish bad area %s holds message %u without a BADMAIL line naming its sender, so it cannot be emptied\n";
inline constexpr char RTS006[] = "RTS006 Message %u of the bad area %s cannot be read, msgapierr is %d\n";
inline constexpr char RTS007[] =
    "RTS007 Message %u of the bad area %s has no BADMAIL line naming its sender, it stays there\n";
inline constexpr char RTS008[] = "RTS008 Nothing was retossed, the bad area %s is as it was\n";
inline constexpr char RTS009[] =
    "RTS009 Retossed messages are still in the bad area %s as well, remove them before the next retoss\n";
inline constexpr char RTS010[] = "RTS010 The journal %s of a stopped retoss cannot be read, it was left alone\n";
inline constexpr char RTS011[] =
    "RTS011 A stopped retoss was finished: %d packets were given their names, its messages left the bad area %s\n";
}  // namespace code

struct MessageTableRow {
  const char* code;
  const char* text;
};
// Every coded line, in code order (for tests and the documentation).
extern const MessageTableRow kMessageTable[];
extern const size_t kMessageTableSize;

}  // namespace ulvane
