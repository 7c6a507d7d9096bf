#include "outbound/writers.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "outbound/packet_file.h"
#include "packet/packet_format.h"
#include "support/message_date.h"
#include "support/netnode_list.h"
#include "support/platform.h"

namespace ulvane {

namespace {

// The widths render_line is given, its NUL counted: a SEEN-BY line holds at
// most 68 bytes of addresses behind its prefix, a PATH line 69.
constexpr size_t kSeenbyWidth = 69;
constexpr size_t kPathWidth = 70;

// The lines of list, each the prefix, at most width - 1 bytes of addresses and
// a CR; with a debug_format, each is printed through it too, without its prefix.
void write_net_lines(PacketFile& out, RenderedLines& lines, NetNodeList& list, size_t width,
                     std::string_view prefix, const char* debug_format) {
  if (!lines.valid) {
    char buffer[kPathWidth];  // the wider of the two
    lines.text.clear();
    while (!list.render_line(buffer, width)) {
      lines.text.append(prefix);
      lines.text.append(buffer);
      lines.text += '\r';
    }
    lines.valid = true;
  }
  if (debug_format) {
    std::string_view rest = lines.text;
    while (!rest.empty()) {
      size_t cr = rest.find('\r');
      std::string line(rest.substr(prefix.size(), cr - prefix.size()));
      std::printf(debug_format, line.c_str());
      rest.remove_prefix(cr + 1);
    }
  }
  out.write(lines.text.data(), lines.text.size());
}

}  // namespace

void write_range(PacketFile& out, const char* begin, const char* end) {
  if (end > begin) out.write(begin, static_cast<size_t>(end - begin));
}

void write_message_header(PacketFile& out, const PackedMessage& numbers, const char* date, const char* to,
                          const char* from, const char* subject) {
  PackedMessage message = numbers;
  message.date_text = date;
  message.to_name = to;
  message.from_name = from;
  message.subject = subject;
  EncodedMessageHeader header = encode_message_header(message);
  out.write(header.bytes, header.size);
}

void write_seenby_lines(PacketFile& out, EchoLines& lines, bool debug) {
  write_net_lines(out, lines.seenby_lines, lines.seenby, kSeenbyWidth, "SEEN-BY: ", debug ? "new seenby is %s\n" : nullptr);
}

void write_path_lines(PacketFile& out, EchoLines& lines, bool debug) {
  write_net_lines(out, lines.path_lines, lines.path, kPathWidth, "\x01PATH: ", debug ? "new path is %s\n" : nullptr);
}

void write_via_line(PacketFile& out, const FidoAddress& me) {
  ViaLine via = format_via_line(me, platform::now());
  out.write(via.c_str(), via.size());
}

}  // namespace ulvane
