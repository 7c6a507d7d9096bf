// The pieces of a packed message that tossing and the local scan write alike
// into an outbound packet: the header, the SEEN-BY and PATH lines, the Via line.
#pragma once

#include <string>

namespace ulvane {

class PacketFile;
struct NetNodeList;
struct PackedMessage;
struct FidoAddress;

// The bytes from begin up to end; none when end is not past begin.
void write_range(PacketFile& out, const char* begin, const char* end);

// The packed-message header: type 2, the twelve bytes of the six numbers,
// then the 20-byte date field, to, from and subject with their NULs.
void write_message_header(PacketFile& out, const PackedMessage& numbers, const char* date, const char* to,
                          const char* from, const char* subject);

// SEEN-BY or PATH lines as written into every copy of one message: rendered
// for its first copy, then reused.
struct RenderedLines {
  std::string text;
  bool valid = false;
};

// Write a message's SEEN-BY lines ("SEEN-BY: " and at most 68 bytes of
// addresses each) or its PATH lines ("^APATH: " and at most 69), rendering
// them from list first when lines is not valid. With debug, each line is
// printed too ("new seenby is ...", "new path is ...").
void write_seenby_lines(PacketFile& out, RenderedLines& lines, NetNodeList& list, bool debug);
void write_path_lines(PacketFile& out, RenderedLines& lines, NetNodeList& list, bool debug);

// The Via line of this system, stamped with the current local time.
void write_via_line(PacketFile& out, const FidoAddress& me);

}  // namespace ulvane
