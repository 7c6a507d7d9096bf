/*
 * Feeds a movable window over a file through a table of source callbacks, so the window code never
 * touches the file layer itself. A reader is set up by init, then the buffer choices, then
 * prepare, which lays the window over the buffer and installs the file callbacks; only then can
 * the window be opened. Each fill replaces the window's contents, and valid tells how many bytes
 * it got.
 */
#include "packet/stream_reader.h"

#include <limits>

#include "support/memory.h"
#include "support/messages.h"

namespace ulvane {

namespace {

StreamSource& as_source(void* context) { return *static_cast<StreamSource*>(context); }

bool file_open(void* context) {
  StreamSource& s = as_source(context);
  if (!s.file.open(s.file_name, "rb")) return false;
  if (s.input_buffer) {
    s.file.set_buffer(s.input_buffer, s.input_buffer_size);
    if (error_flag) return false;
  }
  return true;
}

void file_close(void* context) { as_source(context).file.close(); }

bool file_seek(void* context, int64_t offset) {
  StreamSource& s = as_source(context);
  // A failure already pending is kept: the message is posted or swapped only when this seek raised
  // it.
  bool was_clear = !error_flag;
  // The file layer positions by a long; an offset beyond it is a place it cannot go to.
  if (offset > std::numeric_limits<long>::max()) {
    if (was_clear) post_message(code::REP001, std::numeric_limits<long>::max());
    return false;
  }
  if (s.file.seek(static_cast<long>(offset), BufferedFile::Origin::kStart)) return true;
  // The window treats a place it cannot go to as an empty window; REP001 is
  // the line it recognises (and drops), so the file layer's line gives way.
  if (was_clear && pending_message_is(code::EFL010)) {
    discard_message();
    post_message(code::REP001, static_cast<long>(offset));
  }
  return false;
}

size_t file_read(void* context, void* destination, size_t count) {
  // With an element size of 1 the result counts bytes, so a short read at the end of the file
  // gives the exact valid length.
  return as_source(context).file.read(destination, 1, count);
}

}  // namespace

void use_file_source(StreamSource& source) {
  // The context points back at the source itself, so the source must stay at this address while
  // the callbacks are in use.
  source.context = &source;
  source.open = file_open;
  source.close = file_close;
  source.seek = file_seek;
  source.read = file_read;
}

bool StreamWindow::open(StreamSource& from) {
  source = &from;
  position = 0;
  valid = 0;
  if (!source->open(source->context)) return false;
  valid = static_cast<int32_t>(source->read(source->context, data, size));
  return true;
}

void StreamWindow::close() {
  if (source) source->close(source->context);
  position = 0;
}

void StreamWindow::fill_at(int64_t offset) {
  position = offset;
  // Cleared before the seek, so a failed one leaves an empty window at the requested offset;
  // messages other than REP001 stay pending.
  valid = 0;
  if (!source->seek(source->context, offset)) {
    if (pending_message_is(code::REP001)) discard_message();
    return;
  }
  valid = static_cast<int32_t>(source->read(source->context, data, size));
}

StreamReader::~StreamReader() {
  if (owns_buffer) release(buffer);
}

void StreamReader::init() {
  buffer = nullptr;
  buffer_size = 60000;
  owns_buffer = true;
  source.input_buffer = nullptr;
  source.input_buffer_size = 0;
}

void StreamReader::set_buffer_size(size_t bytes) { buffer_size = bytes; }

// The caller keeps ownership. The memory must hold buffer_size bytes, reserve included, and be
// given before prepare, which copies the pointer into the window.
void StreamReader::use_buffer(char* memory) {
  if (owns_buffer) release(buffer);
  buffer = memory;
  owns_buffer = false;
}

// Takes effect when called between prepare, which clears both fields, and the opening of the file.
void StreamReader::set_input_buffer(char* memory, size_t bytes) {
  source.input_buffer = memory;
  source.input_buffer_size = bytes;
}

void StreamReader::prepare() {
  // The window needs at least one byte besides the reserve.
  if (buffer_size <= kStreamReserve) {
    post_message(code::ULV005, static_cast<long>(buffer_size));
    return;
  }
  if (owns_buffer) {
    buffer = static_cast<char*>(allocate(buffer_size));
    if (!buffer) return;
  }
  window_start = buffer;
  // From here on buffer_size is the window's capacity without the reserve, which leaves room for
  // the 0 byte behind a full window.
  buffer_size -= kStreamReserve;
  half_window = buffer_size / 2;
  window_end = window_start + buffer_size;
  *window_end = 0;

  use_file_source(source);
  source.input_buffer = nullptr;
  source.input_buffer_size = 0;

  window.data = buffer;
  window.size = buffer_size;
  window.half = window.size / 2;
}

}  // namespace ulvane
