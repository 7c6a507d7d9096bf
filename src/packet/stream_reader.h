// The stream reader: one fixed buffer that holds a window onto a packet file.
// The packet reader parses messages in place inside the window and moves the
// window along the file when a message runs past it; nothing is copied out.
//
// The window's capacity is the buffer size less 100. Those last 100 bytes are
// never filled from the file, so that fixed-length copies starting inside the
// window (the 58-byte packet header, the 75 bytes after an AREA colon) stay
// inside the buffer. The byte at window_end is always 0, so every text in the
// window ends within the buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/buffered_file.h"

namespace ulvane {

// Bytes at the end of the buffer that the window never uses.
inline constexpr size_t kStreamReserve = 100;

// A byte source: four operations and the state they work on. The program uses
// the file-backed one (use_file_source); tests may put in their own.
struct StreamSource {
  void* context = nullptr;
  // Each returns true when it worked; failures are posted (error_flag).
  bool (*open)(void* context) = nullptr;
  void (*close)(void* context) = nullptr;
  // Positions at an absolute offset from the start. A failure is posted as
  // REP001 (never EFL010) so that the window can tell it apart. Offsets are
  // 64-bit: a packet may be larger than 2 GiB.
  bool (*seek)(void* context, int64_t offset) = nullptr;
  // Reads up to count bytes; fewer at the end of the source.
  size_t (*read)(void* context, void* destination, size_t count) = nullptr;

  BufferedFile file;
  const char* file_name = nullptr;  // set before each open; must outlive the open file
  char* input_buffer = nullptr;     // given to the file as its input buffer when set
  size_t input_buffer_size = 0;
};

// Fills source with the file-backed operations: open file_name in mode "rb"
// (with input_buffer, when set, as its fully buffered input buffer), close,
// seek from the start, read bytes. context := &source.
void use_file_source(StreamSource& source);

// Which bytes of the source the buffer holds.
struct StreamWindow {
  char* data = nullptr;  // first byte of the window
  size_t size = 0;       // capacity in bytes
  size_t half = 0;       // size / 2, rounded down
  StreamSource* source = nullptr;
  int64_t position = 0;  // source offset of data[0]
  int32_t valid = 0;     // bytes from data on that hold source content, 0..size

  // Opens the source and reads the window from its start. position := 0; valid
  // := bytes read, or 0 when the open failed (posted). Returns true when opened.
  bool open(StreamSource& source);
  // Closes the source (EFL004 on failure); position := 0.
  void close();
  // Moves the window to offset and refills it. A window wholly or partly past
  // the end of the source is no error (valid is smaller, or 0); neither is an
  // offset the source cannot seek to: the window is then empty and nothing is
  // left pending.
  void fill_at(int64_t offset);
};

// Owner of the buffer, of the source and of the window.
struct StreamReader {
  char* buffer = nullptr;
  // Before prepare: bytes to allocate or bytes given. After: the window's capacity.
  size_t buffer_size = 0;
  bool owns_buffer = false;
  size_t half_window = 0;
  StreamSource source;
  StreamWindow window;
  char* window_start = nullptr;  // == buffer
  char* window_end = nullptr;    // window_start + capacity; a 0 byte stands there

  StreamReader() = default;
  ~StreamReader();
  // The source points at itself: a copy would read through the original.
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // No buffer yet, 60000 bytes to allocate, no input buffer.
  void init();
  void set_buffer_size(size_t bytes);
  // Uses memory of buffer_size bytes that the caller keeps alive; not freed here.
  void use_buffer(char* memory);
  void set_input_buffer(char* memory, size_t bytes);
  // Makes the reader usable: allocates the buffer when it owns it (ESL001),
  // sets up the window and the file-backed source. A size of 100 bytes or less
  // leaves no window and posts ULV005.
  void prepare();
};

}  // namespace ulvane
