// The kit's entry points: handle checks, the choice of write form and the
// dispatch through each area's table of operations. Nothing here touches a file.
#include "msgbase/kit.h"

#include <new>
#include <string>

#include "msgbase/area_ops.h"
#include "msgbase/message_block.h"

namespace ulvane::msgapi {

// Callers work through area and message handles: a call on a handle checks that it is live, runs
// the matching operation from the area's table under guarded(), and reports through its return
// value and msgapierr. The order is open_kit(), open_area(), open_message(), then the closes in
// reverse; close_kit() finishes whatever is still open. A closed handle is not deleted but goes
// onto a free list for the next open. The lists, the setup and the error word are plain globals
// with no lock, so calls must not overlap.
uint16_t msgapierr = kErrorNone;

namespace {

// A handle carries its magic only from a successful open until retire() zeroes it. As retired
// handles stay allocated, live() can still read the magic of a closed one and turn it down, until
// the handle is taken again.
constexpr uint32_t kLiveArea = 0x41524541;     // "AREA"
constexpr uint32_t kLiveMessage = 0x4D534748;  // "MSGH"

MsgApiSetup setup_copy;
bool kit_open = false;
OpenFailure open_failure;
// Owns the characters that open_failure.file points to, so that pointer holds only until the next
// note_open_failure().
std::string open_failure_file;

AreaHandle* free_areas = nullptr;
MessageHandle* free_messages = nullptr;
// Live areas in a list of their own, so that close_kit can reach them.
struct LiveArea {
  AreaHandle* handle;
  LiveArea* next;
};
LiveArea* live_areas = nullptr;

bool live(const AreaHandle* area) { return area && area->magic == kLiveArea; }
bool live(const MessageHandle* message) {
  return message && message->magic == kLiveMessage && live(message->area);
}

void reset(AreaHandle* handle) { *handle = AreaHandle{}; }
// A message handle keeps its block buffer for the next message.
void reset(MessageHandle* handle) {
  // The assignment below would drop the only pointer to the buffer.
  unsigned char* block = handle->block;
  *handle = MessageHandle{};
  handle->block = block;
}

// A handle from its free list, or a new one; reset either way.
template <typename Handle>
Handle* take_handle(Handle*& free_list) {
  Handle* handle = free_list;
  if (handle) {
    // The link is read here because reset() wipes next_free.
    free_list = handle->next_free;
  } else {
    handle = new (std::nothrow) Handle;
    if (!handle) return nullptr;
  }
  reset(handle);
  return handle;
}

// Also takes back a handle whose open failed: it was never put on the live list, so the loop finds
// nothing to remove.
void retire(AreaHandle* handle) {
  handle->magic = 0;
  handle->impl = nullptr;
  handle->next_free = free_areas;
  free_areas = handle;
  // Walking the links rather than the nodes lets the head and a later entry be taken out the same
  // way.
  for (LiveArea** link = &live_areas; *link; link = &(*link)->next) {
    if ((*link)->handle == handle) {
      LiveArea* gone = *link;
      *link = gone->next;
      delete gone;
      break;
    }
  }
}

void retire(MessageHandle* handle) {
  // Needs handle->area, which open_message() therefore sets before anything can fail. A handle
  // that never got onto the area's list leaves the list as it was.
  for (MessageHandle** link = &handle->area->messages; *link; link = &(*link)->next_in_area) {
    if (*link == handle) {
      *link = handle->next_in_area;
      break;
    }
  }
  handle->magic = 0;
  handle->impl = nullptr;
  handle->next_free = free_messages;
  free_messages = handle;
}

// The kit's operations may allocate (paths, buffers); a shortage is error 3,
// never an exception that leaves the kit.
template <typename Result, typename Fn>
Result guarded(Result failure, Fn&& fn) {
  // Result is deduced from failure alone, which is why callers write int32_t{-1} or uint32_t{0}.
  // An operation that fails without throwing returns its own value, and msgapierr stays as it left
  // it.
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    msgapierr = kErrorMemory;
    return failure;
  }
}

}  // namespace

const MsgApiSetup& kit_setup() { return setup_copy; }

void note_open_failure(const char* file, int os_error) {
  open_failure_file.assign(file);
  // Taken after the assign, which may move the string's buffer.
  open_failure.file = open_failure_file.c_str();
  open_failure.file_present = true;
  open_failure.os_error = os_error;
}

const OpenFailure& last_open_failure() { return open_failure; }

// The buffer is allocated on first use and then stays with the handle. Its bytes are not cleared:
// they are uninitialised at first and later may be those of an earlier message. Null when memory
// is short.
unsigned char* message_buffer(MessageHandle* message) {
  if (!message->block) message->block = new (std::nothrow) unsigned char[MessageBlock::kSize];
  if (!message->block) fail(kErrorMemory);
  return message->block;
}

uint16_t open_kit(MsgApiSetup& setup) {
  if (setup.required_version > kKitVersion) {
    msgapierr = kErrorArgument;
    return msgapierr;
  }
  // Set before the copy, so that the caller's struct and the kit's both hold 1.
  setup.kit_word = 1;
  setup_copy = setup;
  kit_open = true;
  msgapierr = kErrorNone;
  return 0;
}

void close_kit() {
  // Both loops end because the retire() in each round unlinks the head, even when the operation
  // failed. Messages must go before their area, since a message is live only while its area is.
  while (live_areas) {
    AreaHandle* area = live_areas->handle;
    // Messages left open are finished first, so that their data is complete.
    while (area->messages) close_message(area->messages);
    guarded(false, [&] { return area->ops->close(area); });
    retire(area);
  }
  kit_open = false;
}

AreaHandle* open_area(const char* path, uint16_t mode, uint16_t type) {
  if (!kit_open || !path || !*path || (mode != kAreaOpen && mode != kAreaCreateIfNeeded)) {
    msgapierr = kErrorArgument;
    return nullptr;
  }
  const AreaOps* ops = nullptr;
  // The echomail bit is masked out for the choice: kTypeSquish with kTypeEchomail set selects
  // kSquishOps and passes echomail as true.
  switch (type & ~kTypeEchomail) {
    case kTypeMsg: ops = &kMsgOps; break;
    case kTypeSquish: ops = &kSquishOps; break;
    default: msgapierr = kErrorArgument; return nullptr;
  }
  AreaHandle* area = take_handle(free_areas);
  // Allocated before the area is opened, so that nothing can fail once the open has succeeded and
  // no opened area has to be undone.
  LiveArea* entry = area ? new (std::nothrow) LiveArea{area, live_areas} : nullptr;
  if (!entry) {
    if (area) retire(area);
    msgapierr = kErrorMemory;
    return nullptr;
  }
  area->ops = ops;
  bool echomail = (type & kTypeEchomail) != 0;
  if (!guarded(false, [&] { return ops->open(area, path, mode, echomail); })) {
    // The entry is not linked yet, so retire() would not find and delete it.
    delete entry;
    retire(area);
    return nullptr;
  }
  area->magic = kLiveArea;
  live_areas = entry;
  msgapierr = kErrorNone;
  return area;
}

int close_area(AreaHandle* area) {
  if (!live(area)) {
    msgapierr = kErrorHandle;
    return -1;
  }
  // A refusal here leaves the handle live, so the caller can close the messages and try again.
  // Past this point the handle is retired even if the close fails, and a second try gets
  // kErrorHandle.
  if (area->messages) {
    msgapierr = kErrorMessageOpen;
    return -1;
  }
  bool ok = guarded(false, [&] { return area->ops->close(area); });
  retire(area);
  if (ok) msgapierr = kErrorNone;
  return ok ? 0 : -1;
}

MessageHandle* open_message(AreaHandle* area, uint16_t mode, uint32_t number) {
  // Cleared before any check, so that last_open_failure() never tells of an earlier call.
  open_failure = OpenFailure{};
  if (!live(area)) {
    msgapierr = kErrorHandle;
    return nullptr;
  }
  bool create = mode == kMessageCreate;
  // Number 0 goes with kMessageCreate and with no other mode: creating with number 5 gives
  // kErrorArgument, reading with number 0 gives kErrorMissing.
  if (mode > kMessageReadWrite || create != (number == 0)) {
    msgapierr = create ? kErrorArgument : kErrorMissing;
    return nullptr;
  }
  MessageHandle* message = take_handle(free_messages);
  if (!message) {
    msgapierr = kErrorMemory;
    return nullptr;
  }
  message->area = area;
  message->mode = mode;
  if (!guarded(false, [&] { return area->ops->open_message(area, message, mode, number); })) {
    retire(message);
    return nullptr;
  }
  message->magic = kLiveMessage;
  message->next_in_area = area->messages;
  area->messages = message;
  msgapierr = kErrorNone;
  return message;
}

int close_message(MessageHandle* message) {
  if (!live(message)) {
    msgapierr = kErrorHandle;
    return -1;
  }
  AreaHandle* area = message->area;
  bool ok = guarded(false, [&] { return area->ops->close_message(message); });
  retire(message);
  if (ok) msgapierr = kErrorNone;
  return ok ? 0 : -1;
}

int32_t read_message(MessageHandle* message, MsgHeader* header, uint32_t offset, uint32_t max_text,
                     char* text, uint32_t max_control, char* control) {
  if (!live(message)) {
    msgapierr = kErrorHandle;
    return -1;
  }
  if (message->mode != kMessageRead && message->mode != kMessageReadWrite) {
    msgapierr = kErrorArgument;
    return -1;
  }
  // A null buffer gets length 0, whatever size the caller named.
  ReadRequest request{header, offset, text ? max_text : 0, text, control ? max_control : 0, control};
  int32_t n = guarded(int32_t{-1}, [&] { return message->area->ops->read_message(message, request); });
  if (n >= 0) msgapierr = kErrorNone;
  return n;
}

uint16_t write_message(MessageHandle* message, uint16_t append, const MsgHeader* header,
                       const char* text, uint32_t text_length, uint32_t total_length,
                       uint32_t control_length, const char* control) {
  if (!live(message)) {
    msgapierr = kErrorHandle;
    return msgapierr;
  }
  if ((text_length && !text) || (control_length && !control)) {
    msgapierr = kErrorArgument;
    return msgapierr;
  }
  if (!text) text_length = 0;
  if (!control) control_length = 0;
  WriteRequest request{WriteForm::kNew, header, text, text_length, total_length, control, control_length};
  // The first write to a created message is kNew and needs a header. After it, text with append
  // set is kAppend, and a header alone is kRewriteHeader, which messages opened for writing also
  // allow. Other combinations are refused, except an empty append.
  bool created = message->mode == kMessageCreate;
  if (created && !message->written) {
    if (!header) {
      msgapierr = kErrorArgument;
      return msgapierr;
    }
    // A first stretch longer than the declared total raises the total rather
    // than losing text.
    if (request.total_length < text_length) request.total_length = text_length;
  } else if (created && append && text_length) {
    // The header that comes with further text is the one already written.
    if (control_length) {
      msgapierr = kErrorArgument;
      return msgapierr;
    }
    request.form = WriteForm::kAppend;
  } else if (header && !text_length && !control_length &&
             (created || message->mode == kMessageWrite || message->mode == kMessageReadWrite)) {
    request.form = WriteForm::kRewriteHeader;
  } else if (created && append && !header && !text_length && !control_length) {
    msgapierr = kErrorNone;  // an empty further stretch
    return 0;
  } else {
    msgapierr = kErrorArgument;
    return msgapierr;
  }
  bool ok = guarded(false, [&] { return message->area->ops->write_message(message, request); });
  // 0 means written, so a failed operation that left msgapierr at 0 is reported as kErrorWrite.
  if (!ok) return msgapierr ? msgapierr : (msgapierr = kErrorWrite);
  // Set only on success, so that a failed first write can be repeated as kNew.
  if (request.form == WriteForm::kNew) message->written = true;
  msgapierr = kErrorNone;
  return 0;
}

// The calls that return a number leave msgapierr alone on success, so it may still hold an earlier
// error. They return 0 for a dead handle or a memory shortage.
uint32_t get_high_water(AreaHandle* area) {
  if (!live(area)) {
    msgapierr = kErrorHandle;
    return 0;
  }
  return guarded(uint32_t{0}, [&] { return area->ops->get_high_water(area); });
}

int set_high_water(AreaHandle* area, uint32_t number) {
  if (!live(area)) {
    msgapierr = kErrorHandle;
    return -1;
  }
  bool ok = guarded(false, [&] { return area->ops->set_high_water(area, number); });
  if (ok) msgapierr = kErrorNone;
  return ok ? 0 : -1;
}

uint32_t message_count(AreaHandle* area) {
  if (!live(area)) {
    msgapierr = kErrorHandle;
    return 0;
  }
  return guarded(uint32_t{0}, [&] { return area->ops->message_count(area); });
}

uint32_t highest_message(AreaHandle* area) {
  if (!live(area)) {
    msgapierr = kErrorHandle;
    return 0;
  }
  return guarded(uint32_t{0}, [&] { return area->ops->highest_message(area); });
}

// The number is not checked here; its range is left to the operation.
uint32_t message_uid(AreaHandle* area, uint32_t number) {
  if (!live(area)) {
    msgapierr = kErrorHandle;
    return 0;
  }
  return guarded(uint32_t{0}, [&] { return area->ops->message_uid(area, number); });
}

// Must be asked before close_message(), which ends the handle.
uint32_t created_uid(MessageHandle* message) {
  if (!live(message)) {
    msgapierr = kErrorHandle;
    return 0;
  }
  return guarded(uint32_t{0}, [&] { return message->area->ops->created_uid(message); });
}

namespace {

int batch_call(AreaHandle* area, bool (*const AreaOps::*operation)(AreaHandle*)) {
  if (!live(area)) {
    msgapierr = kErrorHandle;
    return -1;
  }
  // The argument names a member of the table, not a function, so the area's own table decides
  // which function runs.
  auto call = area->ops->*operation;
  bool ok = guarded(false, [&] { return call(area); });
  if (ok) msgapierr = kErrorNone;
  return ok ? 0 : -1;
}

}  // namespace

int begin_batch(AreaHandle* area) { return batch_call(area, &AreaOps::begin_batch); }

int end_batch(AreaHandle* area) { return batch_call(area, &AreaOps::end_batch); }

uint32_t last_number_up_to(AreaHandle* area, uint32_t uid) {
  if (!live(area)) {
    msgapierr = kErrorHandle;
    return 0;
  }
  return guarded(uint32_t{0}, [&] { return area->ops->last_number_up_to(area, uid); });
}

}  // namespace ulvane::msgapi
