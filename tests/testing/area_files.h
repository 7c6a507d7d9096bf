// Readers and writers of the files a run shares with other programs: packets
// read byte by byte, written independently of the code under test, and areas
// read and written through the kit (which they open and close themselves).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ulvane::testing {

// One packed message read back from a packet file.
struct ReadMessage {
  int orig_node = 0, dest_node = 0, orig_net = 0, dest_net = 0, attribute = 0, cost = 0;
  std::string date, to, from, subject, text;
};

struct ReadPacket {
  std::string header;  // the 58 bytes
  std::vector<ReadMessage> messages;
  bool terminated = false;  // ended with 00 00
  bool clean = false;       // every byte accounted for: messages, then a terminator or the end
  size_t terminator = 0;    // its offset, when terminated
  int dest_zone() const;
  int dest_net() const;
  int dest_node() const;
  int dest_point() const;
  int orig_zone() const;
  int orig_net() const;
  int orig_node() const;
  int orig_point() const;
};

ReadPacket read_packet_file(const std::string& bytes);

// A message read back from an area through the kit.
struct StoredMessage {
  uint32_t number = 0;
  uint32_t attr = 0;
  std::string from, to, subject, fts_date;
  int orig[4] = {0, 0, 0, 0};
  int dest[4] = {0, 0, 0, 0};
  uint16_t written_date = 0, written_time = 0;
  std::string control, text;
};

// Every message of an area, in number order (high-water messages included).
std::vector<StoredMessage> read_area(const std::string& path, bool squish, uint16_t default_zone = 2);

// A message as an editor on this system would write it, through the kit.
struct LocalMessage {
  uint32_t attr = 0x0100;  // Local
  std::string from = "Sysop", to = "All", subject = "Local", fts_date = "16 Dec 26  08:00:00";
  int orig[4] = {2, 250, 300, 0};
  int dest[4] = {2, 250, 300, 0};
  std::string control;  // 0x01-separated kludges
  std::string text;
};

// Appends messages to an area (created when missing); returns their numbers.
std::vector<uint32_t> write_messages(const std::string& path, bool squish, bool echomail,
                                     const std::vector<LocalMessage>& messages, uint16_t default_zone = 2);
// Stores a high-water mark in an area (a *.MSG echomail area keeps it in 1.MSG).
void set_high_water_mark(const std::string& path, bool squish, bool echomail, uint32_t mark);
// The high-water mark of an existing area, read through the kit; 0 when it cannot be opened.
uint32_t high_water_of(const std::string& path, bool squish, bool echomail);

}  // namespace ulvane::testing
