/*
 * Writes ZIP archives into a memory buffer with libarchive, and makes packets of a chosen size to
 * put into them. Each member's kind decides its entry type, permissions and whether data follows
 * its header. A libarchive step that is checked and fails throws.
 */
#include "testing/zip_builder.h"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

namespace ulvane::testing {

std::string zip_archive(const std::vector<ZipMember>& members) {
  std::vector<char> buffer(1 << 20);
  // The memory writer cannot grow its buffer, so room for names, data and headers is reserved
  // before it is opened.
  for (const ZipMember& m : members) buffer.resize(buffer.size() + m.bytes.size() + m.name.size() + 512);
  size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // A last block of 1 byte means no padding, so used is the archive's exact length.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open_memory(a, buffer.data(), buffer.size(), &used) != ARCHIVE_OK) {
    throw std::runtime_error("zip_archive: cannot open");
  }
  for (const ZipMember& m : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_mtime(e, 1767355200, 0);
    if (m.kind == ZipMember::Kind::kDirectory) {
      archive_entry_set_filetype(e, AE_IFDIR);
      archive_entry_set_perm(e, 0755);
    } else if (m.kind == ZipMember::Kind::kSymlink) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_perm(e, 0777);
      archive_entry_set_symlink(e, m.link_target.c_str());
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      // The size has to be known before the header is written.
      archive_entry_set_size(e, static_cast<la_int64_t>(m.bytes.size()));
    }
    if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error("zip_archive: header");
    if (m.kind == ZipMember::Kind::kFile && !m.bytes.empty() &&
        archive_write_data(a, m.bytes.data(), m.bytes.size()) != static_cast<la_ssize_t>(m.bytes.size())) {
      throw std::runtime_error("zip_archive: data");
    }
    archive_entry_free(e);
  }
  if (archive_write_close(a) != ARCHIVE_OK) throw std::runtime_error("zip_archive: close");
  archive_write_free(a);
  // Closing writes the ZIP's central directory, so used is final only after that.
  return std::string(buffer.data(), used);
}

// Sizes below 60 are raised to 60: 58 header bytes and the terminator. The body is letters, not
// packed messages.
std::string small_packet(size_t size, int seed) {
  if (size < 60) size = 60;
  std::string p(size, '\0');
  for (size_t i = 0; i < 58; ++i) p[i] = static_cast<char>((seed * 31 + static_cast<int>(i)) & 0x7f);
  // Set after the loop, which filled these two type bytes as well.
  p[18] = 2;
  p[19] = 0;
  for (size_t i = 58; i + 2 < size; ++i) p[i] = static_cast<char>('a' + (seed + static_cast<int>(i)) % 26);
  return p;  // the last two bytes stay 0: the terminator
}

}  // namespace ulvane::testing
