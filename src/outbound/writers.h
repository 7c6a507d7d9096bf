// The pieces of a packed message that tossing and the local scan write alike
// into an outbound packet: the header, the SEEN-BY and PATH lines, the Via line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ulvane {

class PacketFile;
struct NetNodeList;
struct PackedMessage;
struct FidoAddress;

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

// The widths render_line is given: a SEEN-BY line holds at most 68 bytes of
// addresses behind its prefix, a PATH line 69.
inline constexpr size_t kSeenbyWidth = 69;
inline constexpr size_t kPathWidth = 70;

// Writes the lines of list, each the prefix, at most width - 1 bytes of
// addresses and a CR; renders them first when lines is not valid. With a
// debug_format, each line is printed through it too, without its prefix.
void write_net_lines(PacketFile& out, RenderedLines& lines, NetNodeList& list, size_t width,
                     std::string_view prefix, const char* debug_format);

// The Via line of this system, stamped with the current local time.
void write_via_line(PacketFile& out, const FidoAddress& me);

}  // namespace ulvane
