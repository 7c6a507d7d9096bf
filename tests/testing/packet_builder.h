// Builds packet files byte by byte for tests, independently of the encoder
// under test: a type 2+ header from two addresses and a date, packed messages,
// the terminator, and raw bytes for damaged packets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ulvane::testing {

struct PacketAddress {
  int zone = 0;
  int net = 0;
  int node = 0;
  int point = 0;
};

struct PacketDate {
  int year = 1995;
  int month = 2;  // 0 for January, as the header holds it
  int day = 5;
  int hour = 10;
  int minute = 20;
  int second = 30;
};

struct PacketMessage {
  int orig_node = 100;
  int dest_node = 200;
  int orig_net = 250;
  int dest_net = 250;
  int attribute = 0;
  int cost = 0;
  std::string date = "05 Mar 95  10:20:30";
  std::string to = "All";
  std::string from = "Sysop";
  std::string subject = "Hello";
  std::string text = "Hello there\r";
  bool pad_date = false;  // a shorter date padded with NULs to its fixed 20 bytes
};

// The 58-byte header as a type 2+ sender writes it (capability 1, the
// validation copy, "XPKT" as product data), with a 0 password.
std::string packet_header(const PacketAddress& orig, const PacketAddress& dest, const PacketDate& date = {});

// The message type word 02 00, the twelve bytes of numbers and the five texts
// (the date padded when the message asks for it).
std::string packed_message(const PacketMessage& message);

// Little-endian word.
std::string word(int value);

class PacketBuilder {
 public:
  PacketBuilder(const PacketAddress& orig = {2, 250, 100, 0}, const PacketAddress& dest = {2, 250, 200, 0},
                const PacketDate& date = {})
      : bytes_(packet_header(orig, dest, date)) {}

  PacketBuilder& message(const PacketMessage& m) {
    bytes_ += packed_message(m);
    return *this;
  }
  // A message that differs from the default only in its text.
  PacketBuilder& message(std::string_view text) {
    PacketMessage m;
    m.text = std::string(text);
    return message(m);
  }
  PacketBuilder& raw(std::string_view bytes) {
    bytes_.append(bytes);
    return *this;
  }
  PacketBuilder& terminator() { return raw(std::string(2, '\0')); }

  const std::string& bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

 private:
  std::string bytes_;
};

}  // namespace ulvane::testing
