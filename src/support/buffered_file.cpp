/*
 * Wraps a C stream so that a failing call posts a coded message naming the file and the caller
 * needs to look only at the result. open must succeed before reading, writing or positioning,
 * since those calls pass stream_ straight to the C library. The text rules for carriage returns
 * and 0x1A apply in read_line alone; read ignores them.
 */
#include "support/buffered_file.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "support/messages.h"
#include "support/platform.h"

namespace ulvane {

bool BufferedFile::open(const char* name, const char* mode) {
  // A name of 79 characters passes; one of 80 is refused before any member changes, so the assign
  // below never cuts.
  if (std::strlen(name) > decltype(name_)::kCapacity) {
    post_message(code::EFL002, name);
    return false;
  }
  name_.assign(name);
  text_mode_ = std::strchr(mode, 'b') == nullptr;
  text_ended_ = false;
  // Keeps an old error number out of the message if the library fails without setting one.
  errno = 0;
  stream_ = std::fopen(name, mode);
  if (!stream_) {
    // Copied first because strerror may change errno and arguments have no fixed order of
    // evaluation.
    int e = errno;
    post_message(code::EFL001, name_.c_str(), mode, e, std::strerror(e));
    return false;
  }
  return true;
}

void BufferedFile::close() {
  if (!stream_) return;
  errno = 0;
  int r = std::fclose(stream_);
  // The stream is gone even when fclose fails, so the pointer is dropped before the result is
  // tested.
  stream_ = nullptr;
  if (r != 0) {
    post_errno(code::EFL004, name_.c_str());
  }
}

// The stream goes on using the caller's buffer, which must outlive it; setvbuf has to come after
// open and before any other operation.
void BufferedFile::set_buffer(char* buffer, size_t size) {
  errno = 0;
  if (std::setvbuf(stream_, buffer, _IOFBF, size) != 0) {
    int e = errno;
    post_message(code::EFL007, name_.c_str(), static_cast<unsigned long>(size), e, std::strerror(e));
  }
}

int BufferedFile::print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = std::vfprintf(stream_, format, args);
  va_end(args);
  if (n < 0) {
    post_errno(code::EFL005, name_.c_str());
  }
  return n;
}

char* BufferedFile::read_line(char* buffer, size_t n) {
  if (n == 0) return nullptr;
  if (!text_mode_) {
    errno = 0;
    char* r = std::fgets(buffer, static_cast<int>(n), stream_);
    if (!r && std::ferror(stream_)) {
      post_errno(code::EFL006, name_.c_str());
    }
    return r;
  }
  // DOS text: a carriage return before a line feed is dropped, 0x1A ends the file.
  size_t used = 0;
  errno = 0;
  // One byte is kept for the NUL: with n of 4, "abcdef" comes back as "abc", then "def".
  while (!text_ended_ && used + 1 < n) {
    int c = std::getc(stream_);
    if (c == EOF) break;
    if (c == 0x1A) {
      // Remembered across calls, so later calls also report the end; open and rewind clear it.
      text_ended_ = true;
      break;
    }
    if (c == '\r') {
      int next = std::getc(stream_);
      if (next == '\n') {
        c = '\n';
      } else if (next != EOF) {
        // In "a\rb" the b goes back for the next turn and the carriage return is stored.
        std::ungetc(next, stream_);
      }
    }
    buffer[used++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buffer[used] = '\0';
  if (std::ferror(stream_)) {
    post_errno(code::EFL006, name_.c_str());
    return nullptr;
  }
  return used ? buffer : nullptr;
}

size_t BufferedFile::read(void* buffer, size_t item_size, size_t count) {
  errno = 0;
  size_t got = std::fread(buffer, item_size, count, stream_);
  // A short count may just mean the end of the file, so the error indicator decides.
  if (std::ferror(stream_)) {
    post_errno(code::EFL006, name_.c_str());
  }
  return got;
}

size_t BufferedFile::write(const void* buffer, size_t item_size, size_t count) {
  errno = 0;
  size_t put = std::fwrite(buffer, item_size, count, stream_);
  if (put < count) {
    post_errno(code::EFL005, name_.c_str());
  }
  return put;
}

bool BufferedFile::seek(long offset, Origin origin) {
  int whence = origin == Origin::kStart ? SEEK_SET : origin == Origin::kCurrent ? SEEK_CUR : SEEK_END;
  errno = 0;
  if (std::fseek(stream_, offset, whence) != 0) {
    post_errno(code::EFL010, name_.c_str());
    return false;
  }
  return true;
}

void BufferedFile::rewind() {
  std::rewind(stream_);
  text_ended_ = false;
}

bool BufferedFile::flush() {
  errno = 0;
  if (std::fflush(stream_) != 0) {
    post_errno(code::EFL011, name_.c_str());
    return false;
  }
  return true;
}

bool remove_file(const char* name) {
  errno = 0;
  if (std::remove(name) != 0) {
    post_errno(code::SDI001, name);
    return false;
  }
  return true;
}

bool rename_file(const char* old_name, const char* new_name) {
  errno = 0;
  if (platform::rename_no_replace(old_name, new_name) != 0) {
    int e = errno;
    post_message(code::SDI002, old_name, new_name, e, std::strerror(e));
    return false;
  }
  return true;
}

bool file_exists(const char* name) {
  // On some systems fopen can open a directory for reading, so the type is tested first.
  if (!platform::is_regular_file(name)) return false;
  std::FILE* f = std::fopen(name, "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

}  // namespace ulvane
