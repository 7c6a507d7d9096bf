// libarchive over files reached through the platform layer: a reader of the
// archive formats bundles come in, and a ZIP writer. Neither touches a file
// name; the caller opens, syncs, renames and closes the descriptors.
//
// What can go wrong: an archive from outside is untrusted input. The reader
// never hands out a member's name as a path (the caller decides what a member
// is called) and reads member data only through read_data, whose caller bounds
// how much it takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

struct archive;
struct archive_entry;

namespace ulvane {

class ArchiveReader {
 public:
  ArchiveReader() = default;
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // Starts reading the archive in fd (left open for the caller to close),
  // recognising ZIP and the other formats of ARCmail bundles that libarchive
  // reads (LHA, RAR, 7-Zip). False with text() set when it cannot start;
  // then unknown_format() or read_error() may tell more.
  [[nodiscard]] bool open(int fd);
  // No format recognised the data (after a false open or kUnknownFormat).
  bool unknown_format() const;
  // The errno of a failed read of the file: our side failed, the archive
  // may be fine. 0 when every read went well.
  int read_error() const { return read_error_; }

  enum class Next { kMember, kEnd, kUnknownFormat, kDamaged };
  // Steps to the next member. After kUnknownFormat and kDamaged, text() says why.
  Next next();

  // Of the current member: its name as the archive gives it (outside input:
  // never a path), whether it is a regular file, and its size when the
  // archive states one (-1 otherwise; the data may still differ).
  std::string member_name() const;
  bool member_is_file() const;
  int64_t member_size() const;
  std::time_t member_time() const;

  // Reads up to size bytes of the current member: the count, 0 at its end,
  // -1 when the data is damaged (text() says why).
  int64_t read_data(void* buffer, size_t size);

  const std::string& text() const { return text_; }

 private:
  static long read_callback(struct archive*, void* self, const void** buffer);
  static int64_t seek_callback(struct archive*, void* self, int64_t offset, int whence);
  static int64_t skip_callback(struct archive*, void* self, int64_t request);
  void take_error(const char* fallback);

  struct archive* archive_ = nullptr;
  struct archive_entry* entry_ = nullptr;
  int fd_ = -1;
  uint64_t offset_ = 0;
  uint64_t size_ = 0;
  int read_error_ = 0;
  unsigned char* buffer_ = nullptr;
  std::string text_;
};

class ZipWriter {
 public:
  ZipWriter() = default;
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts a ZIP archive at the start of fd (an empty file, left open for
  // the caller). False with text() set.
  [[nodiscard]] bool open(int fd);
  // Begins a regular-file member of the given size, whose data follow by write.
  [[nodiscard]] bool begin(const std::string& name, uint64_t size, std::time_t modified);
  [[nodiscard]] bool write(const void* data, size_t size);
  // Writes the central directory: only after a true close is the archive whole.
  [[nodiscard]] bool close();

  const std::string& text() const { return text_; }
  // The errno behind a failed write of the file, 0 when libarchive failed.
  int error() const { return error_; }

 private:
  static long write_callback(struct archive*, void* self, const void* buffer, size_t size);
  void take_error(const char* fallback);

  struct archive* archive_ = nullptr;
  int fd_ = -1;
  uint64_t offset_ = 0;
  int error_ = 0;
  std::string text_;
};

}  // namespace ulvane
