// Inside the kit: the handles and the table of per-area operations through
// which kit.cpp reaches the two kinds of area. kit.cpp checks every handle and
// argument common to both kinds before it calls an operation, so an operation
// may rely on a live handle of its own kind.
#pragma once

#include <cstdint>

#include "msgbase/kit.h"

namespace ulvane::msgapi {

struct AreaOps;
struct MessageHandle;

// Handles are never given back to the heap while the kit lives: a closed one
// goes to a free list with its magic cleared, so that a stale handle is still
// readable memory and is refused with error 1.
struct AreaHandle {
  uint32_t magic = 0;
  const AreaOps* ops = nullptr;
  void* impl = nullptr;
  MessageHandle* messages = nullptr;  // open messages of this area
  AreaHandle* next_free = nullptr;
};

struct MessageHandle {
  uint32_t magic = 0;
  AreaHandle* area = nullptr;
  void* impl = nullptr;
  uint16_t mode = 0;
  bool written = false;  // a created message has had its first write
  MessageHandle* next_in_area = nullptr;
  MessageHandle* next_free = nullptr;
  // MessageBlock::kSize bytes for the first block of an opened message, made
  // on first use and kept with the handle through the free list, so that
  // reading one message after another allocates nothing.
  unsigned char* block = nullptr;
};

// The write forms, as kit.cpp tells them apart.
enum class WriteForm { kNew, kAppend, kRewriteHeader };

struct WriteRequest {
  WriteForm form;
  const MsgHeader* header;  // set for kNew and kRewriteHeader
  const char* text;
  uint32_t text_length;
  uint32_t total_length;
  const char* control;
  uint32_t control_length;
};

struct ReadRequest {
  MsgHeader* header;
  uint32_t offset;
  uint32_t max_text;
  char* text;
  uint32_t max_control;
  char* control;
};

// Each operation sets msgapierr itself on failure.
struct AreaOps {
  // Opens the area's files into area->impl; false on failure.
  bool (*open)(AreaHandle* area, const char* path, uint16_t mode, bool echomail);
  // Brings the files up to date and releases impl; false when something could
  // not be written (impl is released anyway).
  bool (*close)(AreaHandle* area);
  // Fills message->impl; mode and number are checked by kit.cpp.
  bool (*open_message)(AreaHandle* area, MessageHandle* message, uint16_t mode, uint32_t number);
  // Finishes and releases message->impl.
  bool (*close_message)(MessageHandle* message);
  int32_t (*read_message)(MessageHandle* message, const ReadRequest& request);
  bool (*write_message)(MessageHandle* message, const WriteRequest& request);
  uint32_t (*get_high_water)(AreaHandle* area);
  bool (*set_high_water)(AreaHandle* area, uint32_t number);
  uint32_t (*message_count)(AreaHandle* area);
  uint32_t (*highest_message)(AreaHandle* area);
  // The lasting id of message number (a Squish UMSGID, a *.MSG number); 0
  // when there is none.
  uint32_t (*message_uid)(AreaHandle* area, uint32_t number);
  // The highest message number whose id is at most uid (ids grow with numbers).
  uint32_t (*last_number_up_to)(AreaHandle* area, uint32_t uid);
  // The id of a message created through this handle, after its first write
  // (a *.MSG message is named then if it was not yet); 0 when it has none.
  uint32_t (*created_uid)(MessageHandle* message);
  bool (*begin_batch)(AreaHandle* area);
  bool (*end_batch)(AreaHandle* area);
};

extern const AreaOps kSquishOps;
extern const AreaOps kMsgOps;

// The kit's copy of the set-up record (default zone).
const MsgApiSetup& kit_setup();

// The handle's block buffer (MessageBlock::kSize bytes); null with error 3
// when it cannot be had.
unsigned char* message_buffer(MessageHandle* message);

// Fills last_open_failure() for an open_message that is failing: a file
// stands at the number but is no message.
void note_open_failure(const char* file, int os_error);

// Sets msgapierr; returns false, for "return fail(n);".
inline bool fail(uint16_t error) {
  msgapierr = error;
  return false;
}

}  // namespace ulvane::msgapi
