/*
 * Reads archives and writes ZIP files through libarchive, whose functions are looked up at run
 * time and reached through lib(). libarchive does no file access of its own here: it calls back
 * into the reader or writer object, which keeps its own offset_ into the caller's descriptor. A
 * reader goes through open(), then next() and read_data() for a member's data; a writer goes
 * through open(), begin() and write() per member, then close(). Failures leave a message in text_,
 * and failed file access also leaves an errno, so the caller can tell it from bad data.
 */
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

// libarchive and the dozen libraries it pulls in are loaded with the first
// bundle: a run without bundles keeps them out of its memory (1.6 MiB of
// resident pages) and its start-up.
#define ULVANE_ARCHIVE_CALLS(X) \
  X(archive_entry_filetype) \
  X(archive_entry_free) \
  X(archive_entry_hardlink) \
  X(archive_entry_mtime) \
  X(archive_entry_mtime_is_set) \
  X(archive_entry_new) \
  X(archive_entry_pathname) \
  X(archive_entry_set_filetype) \
  X(archive_entry_set_mtime) \
  X(archive_entry_set_pathname) \
  X(archive_entry_set_perm) \
  X(archive_entry_set_size) \
  X(archive_entry_size) \
  X(archive_entry_size_is_set) \
  X(archive_entry_symlink) \
  X(archive_error_string) \
  X(archive_format) \
  X(archive_read_data) \
  X(archive_read_free) \
  X(archive_read_new) \
  X(archive_read_next_header) \
  X(archive_read_open1) \
  X(archive_read_set_callback_data) \
  X(archive_read_set_read_callback) \
  X(archive_read_set_seek_callback) \
  X(archive_read_set_skip_callback) \
  X(archive_read_support_format_7zip) \
  X(archive_read_support_format_lha) \
  X(archive_read_support_format_rar) \
  X(archive_read_support_format_rar5) \
  X(archive_read_support_format_zip) \
  X(archive_set_error) \
  X(archive_write_close) \
  X(archive_write_data) \
  X(archive_write_free) \
  X(archive_write_header) \
  X(archive_write_new) \
  X(archive_write_open) \
  X(archive_write_set_bytes_in_last_block) \
  X(archive_write_set_format_zip) \
  X(archive_write_set_options)

// One function pointer per name in the list above, typed from libarchive's own declaration. The
// same list drives the lookup in load_api(), so a newly used function has to be added there only.
struct ArchiveApi {
  bool loaded = false;
#define ULVANE_ARCHIVE_MEMBER(name) decltype(&::name) name = nullptr;
  ULVANE_ARCHIVE_CALLS(ULVANE_ARCHIVE_MEMBER)
#undef ULVANE_ARCHIVE_MEMBER
};

// The soname of the libarchive the build found, whose declarations these are.
constexpr char kLibraryName[] = ULVANE_LIBARCHIVE_SONAME;

// A single missing symbol leaves loaded false, so the pointers are either complete or not to be
// called. The library handle is not kept, as the library stays loaded for the rest of the run.
ArchiveApi load_api() {
  ArchiveApi api;
  void* library = platform::load_library(kLibraryName);
  if (!library) return api;
  bool all = true;
#define ULVANE_ARCHIVE_RESOLVE(name)                                                             \
  api.name = reinterpret_cast<decltype(&::name)>(platform::library_symbol(library, #name)); \
  all = all && api.name != nullptr;
  ULVANE_ARCHIVE_CALLS(ULVANE_ARCHIVE_RESOLVE)
#undef ULVANE_ARCHIVE_RESOLVE
  api.loaded = all;
  return api;
}

// The first call loads the library and later calls share the result. A failed load is remembered
// too and not tried again.
const ArchiveApi& lib() {
  static const ArchiveApi api = load_api();
  return api;
}

// Why nothing can be read or written when the library is missing.
constexpr int kNoLibrary = ELIBACC;
std::string no_library_text() { return std::string(kLibraryName) + " cannot be loaded"; }
}  // namespace

// ---- Reading ----

ArchiveReader::~ArchiveReader() {
  // The archive goes first, since libarchive may still hold pointers into buffer_ until it is
  // freed. A set archive_ also implies that the library was loaded.
  if (archive_) lib().archive_read_free(archive_);
  std::free(buffer_);
}

// The message is copied into text_, because libarchive's string belongs to the archive handle. The
// fallback serves when there is no handle or no message.
void ArchiveReader::take_error(const char* fallback) {
  const char* said = archive_ ? lib().archive_error_string(archive_) : nullptr;
  text_ = said && *said ? said : fallback;
}

// Hands libarchive the next block, at most kReadBlock bytes; a count of 0 tells it that the file
// has ended. The block stays valid only until the next call, which reuses buffer_.
la_ssize_t ArchiveReader::read_callback(struct archive* a, void* self, const void** buffer) {
  auto* r = static_cast<ArchiveReader*>(self);
  int64_t n = platform::read_at_most(r->fd_, r->offset_, r->buffer_, kReadBlock);
  if (n < 0) {
    // EIO stands in when errno is 0, so that a failed read always leaves read_error_ nonzero.
    r->read_error_ = errno ? errno : EIO;
    lib().archive_set_error(a, r->read_error_, "cannot read the archive");
    return -1;
  }
  r->offset_ += static_cast<uint64_t>(n);
  *buffer = r->buffer_;
  return static_cast<la_ssize_t>(n);
}

// Moves only offset_; the next read_callback() uses it. In a file of 1000 bytes, SEEK_END with -22
// gives 978, while SEEK_SET with 5000 stops at 1000, where the next read finds the end. A refused
// seek leaves offset_ as it was.
la_int64_t ArchiveReader::seek_callback(struct archive*, void* self, la_int64_t offset, int whence) {
  auto* r = static_cast<ArchiveReader*>(self);
  int64_t base = whence == SEEK_CUR ? static_cast<int64_t>(r->offset_)
                 : whence == SEEK_END ? static_cast<int64_t>(r->size_)
                                      : 0;
  // Offsets come from the archive's own directory: keep them inside the file.
  if (offset > 0 && base > INT64_MAX - offset) return ARCHIVE_FATAL;
  // This sum cannot overflow: base is not negative, and a positive offset has just been checked
  // against the room left.
  int64_t target = base + offset;
  if (target < 0) return ARCHIVE_FATAL;
  if (static_cast<uint64_t>(target) > r->size_) target = static_cast<int64_t>(r->size_);
  r->offset_ = static_cast<uint64_t>(target);
  return target;
}

// Returns how far it really moved, which may be less than asked: at offset 900 of 1000, a request
// for 300 moves 100.
la_int64_t ArchiveReader::skip_callback(struct archive*, void* self, la_int64_t request) {
  auto* r = static_cast<ArchiveReader*>(self);
  if (request <= 0) return 0;
  uint64_t left = r->size_ > r->offset_ ? r->size_ - r->offset_ : 0;
  uint64_t step = static_cast<uint64_t>(request) < left ? static_cast<uint64_t>(request) : left;
  r->offset_ += step;
  return static_cast<la_int64_t>(step);
}

// Sets up the state the callbacks use before libarchive is started. After a failure, whatever was
// allocated is left to the destructor.
bool ArchiveReader::open(int fd) {
  fd_ = fd;
  offset_ = 0;
  if (!lib().loaded) {
    // Our side failed: the bundle may be fine and must stay as it is.
    read_error_ = kNoLibrary;
    text_ = no_library_text();
    return false;
  }
  int64_t size = platform::file_size(fd);
  if (size < 0) {
    text_ = "cannot read the archive's size";
    return false;
  }
  size_ = static_cast<uint64_t>(size);
  buffer_ = static_cast<unsigned char*>(std::malloc(kReadBlock));
  archive_ = lib().archive_read_new();
  if (!buffer_ || !archive_) {
    text_ = "out of memory";
    return false;
  }
  // The formats ARCmail bundles came in that libarchive reads; ARC, ARJ and
  // ZOO it does not, and such a bundle reads as an unknown format.
  lib().archive_read_support_format_zip(archive_);
  lib().archive_read_support_format_lha(archive_);
  lib().archive_read_support_format_rar(archive_);
  lib().archive_read_support_format_rar5(archive_);
  lib().archive_read_support_format_7zip(archive_);
  // libarchive keeps this pointer, so the reader must stay at the same address while the archive
  // is open; the deleted copy operations help to ensure that.
  lib().archive_read_set_callback_data(archive_, this);
  lib().archive_read_set_read_callback(archive_, &ArchiveReader::read_callback);
  lib().archive_read_set_seek_callback(archive_, &ArchiveReader::seek_callback);
  lib().archive_read_set_skip_callback(archive_, &ArchiveReader::skip_callback);
  // libarchive may call back from here on, so fd_, offset_, size_ and buffer_ must already be set.
  if (lib().archive_read_open1(archive_) != ARCHIVE_OK) {
    take_error("cannot open the archive");
    return false;
  }
  return true;
}

// The entry belongs to libarchive and is valid only until the next step, so entry_ is cleared
// first. After anything but kMember, the member functions therefore report an empty name, no file,
// size -1 and time 0.
ArchiveReader::Next ArchiveReader::next() {
  entry_ = nullptr;
  struct archive_entry* entry = nullptr;
  int r = lib().archive_read_next_header(archive_, &entry);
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

bool ArchiveReader::unknown_format() const { return archive_ && lib().archive_format(archive_) == 0; }

std::string ArchiveReader::member_name() const {
  const char* name = entry_ ? lib().archive_entry_pathname(entry_) : nullptr;
  return name ? std::string(name) : std::string();
}

// The file type alone is not enough, as a hard link can be marked as a regular file while its
// content lies in another member.
bool ArchiveReader::member_is_file() const {
  return entry_ && lib().archive_entry_filetype(entry_) == AE_IFREG && !lib().archive_entry_hardlink(entry_) &&
         !lib().archive_entry_symlink(entry_);
}

int64_t ArchiveReader::member_size() const {
  if (!entry_ || !lib().archive_entry_size_is_set(entry_)) return -1;
  return lib().archive_entry_size(entry_);
}

std::time_t ArchiveReader::member_time() const {
  return entry_ && lib().archive_entry_mtime_is_set(entry_) ? lib().archive_entry_mtime(entry_) : 0;
}

// May return fewer bytes than asked before the member ends, so callers loop until 0. A failed read
// of the file also ends in -1 here; read_error() tells it from damage.
int64_t ArchiveReader::read_data(void* buffer, size_t size) {
  la_ssize_t n = lib().archive_read_data(archive_, buffer, size);
  if (n < 0) {
    take_error("damaged member");
    return -1;
  }
  return static_cast<int64_t>(n);
}

// ---- Writing ----

ZipWriter::~ZipWriter() {
  // Freeing an archive that was not closed makes libarchive finish it first, which can still call
  // write_callback(). The descriptor must therefore stay open until then.
  if (archive_) lib().archive_write_free(archive_);
}

void ZipWriter::take_error(const char* fallback) {
  const char* said = archive_ ? lib().archive_error_string(archive_) : nullptr;
  text_ = said && *said ? said : fallback;
}

// Accepts a block whole or fails. offset_ moves on only after a successful write, so blocks follow
// one another without gaps.
la_ssize_t ZipWriter::write_callback(struct archive* a, void* self, const void* buffer, size_t size) {
  auto* w = static_cast<ZipWriter*>(self);
  if (!platform::write_at(w->fd_, w->offset_, buffer, size)) {
    w->error_ = errno ? errno : EIO;
    lib().archive_set_error(a, w->error_, "cannot write the archive");
    return -1;
  }
  w->offset_ += size;
  return static_cast<la_ssize_t>(size);
}

bool ZipWriter::open(int fd) {
  fd_ = fd;
  offset_ = 0;
  if (!lib().loaded) {
    error_ = kNoLibrary;
    text_ = no_library_text();
    return false;
  }
  archive_ = lib().archive_write_new();
  if (!archive_) {
    text_ = "out of memory";
    return false;
  }
  // A plain ZIP for the oldest unpackers: deflate, no padding after the
  // central directory; Zip64 fields only where a size needs them.
  if (lib().archive_write_set_format_zip(archive_) != ARCHIVE_OK ||
      lib().archive_write_set_bytes_in_last_block(archive_, 1) != ARCHIVE_OK ||
      lib().archive_write_set_options(archive_, "zip:compression=deflate,zip:compression-level=1") != ARCHIVE_OK ||
      lib().archive_write_open(archive_, this, nullptr, &ZipWriter::write_callback, nullptr) != ARCHIVE_OK) {
    take_error("cannot start the archive");
    return false;
  }
  return true;
}

// The size goes into the member's header and so must be known before the data. There is no call to
// end a member: the next begin() or close() does that.
bool ZipWriter::begin(const std::string& name, uint64_t size, std::time_t modified) {
  struct archive_entry* entry = lib().archive_entry_new();
  if (!entry) {
    text_ = "out of memory";
    return false;
  }
  lib().archive_entry_set_pathname(entry, name.c_str());
  lib().archive_entry_set_filetype(entry, AE_IFREG);
  lib().archive_entry_set_perm(entry, 0644);
  lib().archive_entry_set_size(entry, static_cast<la_int64_t>(size));
  lib().archive_entry_set_mtime(entry, modified, 0);
  int r = lib().archive_write_header(archive_, entry);
  // The entry is needed only while the header is written, and freeing it before r is checked
  // covers both outcomes.
  lib().archive_entry_free(entry);
  // A warning is about translating the name's characters; the member is written.
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
    take_error("cannot add a member");
    return false;
  }
  return true;
}

// libarchive may take only part of the data: if it takes 60 of 100 bytes, the loop offers the
// other 40. A count of 0 is a failure too, or the loop would never end.
bool ZipWriter::write(const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    la_ssize_t n = lib().archive_write_data(archive_, bytes, size);
    if (n <= 0) {
      take_error("cannot write a member");
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Finishes the last member as well. Unlike begin(), it takes even a warning as failure. The handle
// itself is freed by the destructor.
bool ZipWriter::close() {
  int r = lib().archive_write_close(archive_);
  if (r != ARCHIVE_OK) {
    take_error("cannot finish the archive");
    return false;
  }
  return true;
}

}  // namespace ulvane
