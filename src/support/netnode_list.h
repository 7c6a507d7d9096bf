// SEEN-BY and PATH lists: a fixed-capacity list of net/node pairs that is read
// from and written back to message lines, and the search for the block of
// lines with a given prefix at the bottom of a message text.
//
// Lines end with a carriage return; a line feed directly behind it belongs to
// the line end. Prefixes are compared byte for byte.
#pragma once

#include <cstddef>
#include <memory>

#include "support/fido_address.h"
#include "support/memory.h"
#include "support/platform_int.h"

namespace ulvane {

// The room of one message's SEEN-BY and PATH lists; entries past it fail the
// message when tossing reads them (MLP017).
inline constexpr platform_int kSeenbyCapacity = 500;
inline constexpr platform_int kPathCapacity = 50;

struct NetNodeList {
  NetNode* items = nullptr;     // room for capacity entries
  platform_uint count = 0;      // entries in use; never above capacity
  platform_int capacity = 0;
  platform_uint cursor = 0;     // next entry render_line writes
  platform_int current_net = 0; // net in force while reading or writing a line
  // Set when an entry was dropped because the list was full; cleared by clear.
  // The list itself never grows past capacity: the caller decides what a
  // dropped entry means (echomail tossing fails the message with the MLP017
  // line of that list).
  bool overflowed = false;

  // Gets room for capacity entries through allocate, owned by the list from
  // then on; ESL001 and false when the memory cannot be had. The list starts
  // empty. A capacity of 0 or less makes a list that holds nothing.
  bool create(platform_int new_capacity);

  // count, cursor and current_net := 0; overflowed := false.
  void clear();

  // Appends the entries of one line, given the text just behind its prefix.
  // Digits build a number, "/" makes it the net, a space or carriage return
  // ends an entry (a carriage return also ends the line); any other byte stops
  // the reading and drops the number being read. Numbers wrap in the platform
  // width. Never fails; entries beyond capacity are dropped (overflowed).
  void parse_entries(const char* after_prefix);

  // True when the net/node of address is in the list already (unchanged).
  // Otherwise appends it and gives false; when the list is full nothing is
  // appended, overflowed is set, and the result is false too.
  bool add_unique(const FidoAddress& address);

  // By net, then node, both signed; equal entries stay.
  void sort();

  // Writes the next line's worth of entries, at most size - 1 characters,
  // into buffer. Gives false when the buffer holds a line; true, with an empty
  // buffer and cursor back at 0, when every entry has been written. Numbers
  // are written as unsigned values of the platform width.
  // REQUIRES: size >= kMinLineSize, so that every entry fits on an empty line
  // and each call that gives false advances. A smaller size gives true at
  // once with the buffer emptied (when size > 0) and writes no entries.
  bool render_line(char* buffer, size_t size);
  // "4294967295/4294967295" and the NUL.
  static constexpr size_t kMinLineSize = 22;

 private:
  Allocated<NetNode> owned_;  // the room create got
};

struct LineBlock {
  const char* first_line = nullptr;  // first character of the block's first line
  const char* block_end = nullptr;   // behind the CR (and LF) that ends the block
  platform_int line_count = 0;       // 0 when nothing was found
};

enum class BlockSearch { found, absent, too_many };

// Finds the bottom-most run of consecutive lines that begin with prefix and end
// with a carriage return, searching back from text_nul (the text's
// terminating NUL) to region_start. too_many means the run reaches the start
// of the region, so it may begin before it. Reads only [region_start,
// text_nul]; a region that holds no text (text_nul <= region_start) gives
// absent.
BlockSearch find_line_block(const char* region_start, const char* text_nul, const char* prefix,
                            size_t prefix_length, LineBlock& block);

}  // namespace ulvane
