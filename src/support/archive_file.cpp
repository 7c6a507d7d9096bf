#include "support/archive_file.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "support/platform.h"

namespace ulvane {

namespace {
constexpr size_t kReadBlock = 64 * 1024;
}

// ---- Reading ----

ArchiveReader::~ArchiveReader() {
  if (archive_) archive_read_free(archive_);
  std::free(buffer_);
}

void ArchiveReader::take_error(const char* fallback) {
  const char* said = archive_ ? archive_error_string(archive_) : nullptr;
  text_ = said && *said ? said : fallback;
}

la_ssize_t ArchiveReader::read_callback(struct archive* a, void* self, const void** buffer) {
  auto* r = static_cast<ArchiveReader*>(self);
  int64_t n = platform::read_at_most(r->fd_, r->offset_, r->buffer_, kReadBlock);
  if (n < 0) {
    r->read_error_ = errno ? errno : EIO;
    archive_set_error(a, r->read_error_, "cannot read the archive");
    return -1;
  }
  r->offset_ += static_cast<uint64_t>(n);
  *buffer = r->buffer_;
  return static_cast<la_ssize_t>(n);
}

la_int64_t ArchiveReader::seek_callback(struct archive*, void* self, la_int64_t offset, int whence) {
  auto* r = static_cast<ArchiveReader*>(self);
  int64_t base = whence == SEEK_CUR ? static_cast<int64_t>(r->offset_)
                 : whence == SEEK_END ? static_cast<int64_t>(r->size_)
                                      : 0;
  // Offsets come from the archive's own directory: keep them inside the file.
  if (offset > 0 && base > INT64_MAX - offset) return ARCHIVE_FATAL;
  int64_t target = base + offset;
  if (target < 0) return ARCHIVE_FATAL;
  if (static_cast<uint64_t>(target) > r->size_) target = static_cast<int64_t>(r->size_);
  r->offset_ = static_cast<uint64_t>(target);
  return target;
}

la_int64_t ArchiveReader::skip_callback(struct archive*, void* self, la_int64_t request) {
  auto* r = static_cast<ArchiveReader*>(self);
  if (request <= 0) return 0;
  uint64_t left = r->size_ > r->offset_ ? r->size_ - r->offset_ : 0;
  uint64_t step = static_cast<uint64_t>(request) < left ? static_cast<uint64_t>(request) : left;
  r->offset_ += step;
  return static_cast<la_int64_t>(step);
}

bool ArchiveReader::open(int fd) {
  fd_ = fd;
  offset_ = 0;
  int64_t size = platform::file_size(fd);
  if (size < 0) {
    text_ = "cannot read the archive's size";
    return false;
  }
  size_ = static_cast<uint64_t>(size);
  buffer_ = static_cast<unsigned char*>(std::malloc(kReadBlock));
  archive_ = archive_read_new();
  if (!buffer_ || !archive_) {
    text_ = "out of memory";
    return false;
  }
  // The formats ARCmail bundles came in that libarchive reads; ARC, ARJ and
  // ZOO it does not, and such a bundle reads as an unknown format.
  archive_read_support_format_zip(archive_);
  archive_read_support_format_lha(archive_);
  archive_read_support_format_rar(archive_);
  archive_read_support_format_rar5(archive_);
  archive_read_support_format_7zip(archive_);
  archive_read_set_callback_data(archive_, this);
  archive_read_set_read_callback(archive_, &ArchiveReader::read_callback);
  archive_read_set_seek_callback(archive_, &ArchiveReader::seek_callback);
  archive_read_set_skip_callback(archive_, &ArchiveReader::skip_callback);
  if (archive_read_open1(archive_) != ARCHIVE_OK) {
    take_error("cannot open the archive");
    return false;
  }
  return true;
}

ArchiveReader::Next ArchiveReader::next() {
  entry_ = nullptr;
  struct archive_entry* entry = nullptr;
  int r = archive_read_next_header(archive_, &entry);
  if (r == ARCHIVE_EOF) return Next::kEnd;
  if (r == ARCHIVE_OK || r == ARCHIVE_WARN) {
    // A warning is about names or attributes, which we never use.
    entry_ = entry;
    return Next::kMember;
  }
  // No reader claimed the data at all: not damaged, just not ours to read.
  if (unknown_format()) {
    take_error("unknown archive format");
    return Next::kUnknownFormat;
  }
  take_error("damaged archive");
  return Next::kDamaged;
}

bool ArchiveReader::unknown_format() const { return archive_ && archive_format(archive_) == 0; }

std::string ArchiveReader::member_name() const {
  const char* name = entry_ ? archive_entry_pathname(entry_) : nullptr;
  return name ? std::string(name) : std::string();
}

bool ArchiveReader::member_is_file() const {
  return entry_ && archive_entry_filetype(entry_) == AE_IFREG && !archive_entry_hardlink(entry_) &&
         !archive_entry_symlink(entry_);
}

int64_t ArchiveReader::member_size() const {
  if (!entry_ || !archive_entry_size_is_set(entry_)) return -1;
  return archive_entry_size(entry_);
}

std::time_t ArchiveReader::member_time() const {
  return entry_ && archive_entry_mtime_is_set(entry_) ? archive_entry_mtime(entry_) : 0;
}

int64_t ArchiveReader::read_data(void* buffer, size_t size) {
  la_ssize_t n = archive_read_data(archive_, buffer, size);
  if (n < 0) {
    take_error("damaged member");
    return -1;
  }
  return static_cast<int64_t>(n);
}

// ---- Writing ----

ZipWriter::~ZipWriter() {
  if (archive_) archive_write_free(archive_);
}

void ZipWriter::take_error(const char* fallback) {
  const char* said = archive_ ? archive_error_string(archive_) : nullptr;
  text_ = said && *said ? said : fallback;
}

la_ssize_t ZipWriter::write_callback(struct archive* a, void* self, const void* buffer, size_t size) {
  auto* w = static_cast<ZipWriter*>(self);
  if (!platform::write_at(w->fd_, w->offset_, buffer, size)) {
    w->error_ = errno ? errno : EIO;
    archive_set_error(a, w->error_, "cannot write the archive");
    return -1;
  }
  w->offset_ += size;
  return static_cast<la_ssize_t>(size);
}

bool ZipWriter::open(int fd) {
  fd_ = fd;
  offset_ = 0;
  archive_ = archive_write_new();
  if (!archive_) {
    text_ = "out of memory";
    return false;
  }
  // A plain ZIP for the oldest unpackers: deflate, no padding after the
  // central directory; Zip64 fields only where a size needs them.
  if (archive_write_set_format_zip(archive_) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(archive_, 1) != ARCHIVE_OK ||
      archive_write_set_options(archive_, "zip:compression=deflate,zip:compression-level=1") != ARCHIVE_OK ||
      archive_write_open(archive_, this, nullptr, &ZipWriter::write_callback, nullptr) != ARCHIVE_OK) {
    take_error("cannot start the archive");
    return false;
  }
  return true;
}

bool ZipWriter::begin(const std::string& name, uint64_t size, std::time_t modified) {
  struct archive_entry* entry = archive_entry_new();
  if (!entry) {
    text_ = "out of memory";
    return false;
  }
  archive_entry_set_pathname(entry, name.c_str());
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  archive_entry_set_size(entry, static_cast<la_int64_t>(size));
  archive_entry_set_mtime(entry, modified, 0);
  int r = archive_write_header(archive_, entry);
  archive_entry_free(entry);
  // A warning is about translating the name's characters; the member is written.
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
    take_error("cannot add a member");
    return false;
  }
  return true;
}

bool ZipWriter::write(const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    la_ssize_t n = archive_write_data(archive_, bytes, size);
    if (n <= 0) {
      take_error("cannot write a member");
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ZipWriter::close() {
  int r = archive_write_close(archive_);
  if (r != ARCHIVE_OK) {
    take_error("cannot finish the archive");
    return false;
  }
  return true;
}

}  // namespace ulvane
