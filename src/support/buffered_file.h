// BufferedFile: a standard stream with the name it was opened under. Every
// operation posts one coded line (EFL.../SDI...) on failure, naming the file,
// the error number and its text; callers test error_flag.
#pragma once

#include <cstddef>
#include <cstdio>

#include "support/fixed_text.h"

namespace ulvane {

class BufferedFile {
 public:
  enum class Origin { kStart, kCurrent, kEnd };

  // Opens name in mode ("r" is DOS text: CR before LF dropped, 0x1A ends the
  // file; "x" in a mode creates exclusively). A name over 79 characters posts
  // EFL002 and leaves the record as it was. Returns true on success.
  bool open(const char* name, const char* mode);
  // Closes the stream; EFL004 on failure. Closing a closed file does nothing.
  void close();
  // Gives the stream a fully buffered buffer of size bytes; EFL007 on failure.
  void set_buffer(char* buffer, size_t size);
  // Formatted write; EFL005 on failure.
  [[gnu::format(printf, 2, 3)]] int print(const char* format, ...);
  // Reads a line of at most n-1 characters with its line feed. Returns nullptr
  // at end of file (nothing posted) or on failure (EFL006).
  char* read_line(char* buffer, size_t n);
  // Reads up to count items; EFL006 when the stream's error indicator is set.
  size_t read(void* buffer, size_t item_size, size_t count);
  // Writes count items; EFL005 when fewer were written.
  size_t write(const void* buffer, size_t item_size, size_t count);
  // Positions the stream; EFL010 on failure. Returns true on success.
  bool seek(long offset, Origin origin);
  // Back to the start with the indicators cleared; never fails.
  void rewind();
  // Hands buffered data to the operating system; EFL011 on failure.
  bool flush();

  bool is_open() const { return stream_ != nullptr; }
  const char* name() const { return name_.c_str(); }
  std::FILE* stream() { return stream_; }

 private:
  FixedText<80> name_;
  std::FILE* stream_ = nullptr;
  bool text_mode_ = false;
  bool text_ended_ = false;  // a 0x1A byte was met in text mode
};

// Removes a file; SDI001 on failure. Returns true on success.
bool remove_file(const char* name);
// Renames a file without ever replacing an existing one; SDI002 on failure.
bool rename_file(const char* old_name, const char* new_name);
// True when name is a regular file that can be opened for reading.
bool file_exists(const char* name);

}  // namespace ulvane
