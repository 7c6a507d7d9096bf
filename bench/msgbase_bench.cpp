// msgbase_bench [COUNT] [DIR]: writes COUNT messages of 1 KB of text (default
// 100000) into one Squish base and into *.MSG directories through the kit,
// and the same bytes with plain sequential writes, and prints messages/s and
// MB/s for each. *.MSG numbers end at 65535, so the *.MSG messages are spread
// over directories of at most 50000.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "msgbase/kit.h"

using namespace ulvane::msgapi;
namespace fs = std::filesystem;

namespace {

constexpr size_t kTextLength = 1024;
// The calls pass sizeof kControl, which counts the closing NUL: 35 characters and the NUL make 36
// bytes. The message sizes worked out in main use the same figure.
const char kControl[] = "\x01MSGID: 2:250/1 12345678\x01PID: bench";

// One timed run. The kit runs take bytes from the sizes of the files they left, the plain runs
// calculate it from count and message size.
struct Result {
  double seconds;
  uint64_t bytes;
};

// A steady clock does not jump when the system time is set, so differences hold; a single value
// means nothing by itself.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Takes a single file, as for the two Squish files, or a directory, as for the *.MSG tree, where
// only regular files below it count.
uint64_t tree_bytes(const fs::path& p) {
  uint64_t total = 0;
  if (fs::is_regular_file(p)) return fs::file_size(p);
  for (const auto& e : fs::recursive_directory_iterator(p)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

MsgHeader make_header(uint32_t i) {
  MsgHeader h;
  h.from.assign("Bench Writer");
  h.to.assign("All");
  h.subject.assign("Message " + std::to_string(i));
  h.orig = MsgAddress{2, 250, 1, 0};
  h.dest = MsgAddress{2, 250, 2, 0};
  h.date_written = pack_stamp(44, 1, 1, 12, 0, 0);
  h.date_arrived = h.date_written;
  return h;
}

// Stops at the first failure, leaving the messages already written in the area. The caller keeps
// ownership of the area and closes it.
bool write_messages(AreaHandle* area, uint32_t count, const std::string& text) {
  for (uint32_t i = 0; i < count; ++i) {
    MsgHeader h = make_header(i);
    MessageHandle* m = open_message(area, kMessageCreate, 0);
    if (!m) return false;
    uint16_t r = write_message(m, 0, &h, text.data(), kTextLength, kTextLength, sizeof kControl, kControl);
    // Closed before the result is looked at, so a failed write does not leave the handle open.
    close_message(m);
    if (r != 0) return false;
  }
  return true;
}

Result squish_kit(const fs::path& dir, uint32_t count, const std::string& text) {
  std::string base = (dir / "bench").string();
  double start = now();
  AreaHandle* area = open_area(base.c_str(), kAreaCreateIfNeeded, kTypeSquish | kTypeEchomail);
  if (!area || !write_messages(area, count, text)) {
    std::printf("squish: kit failed, msgapierr %u\n", msgapierr);
    std::exit(1);
  }
  close_area(area);
  // The clock stops after close_area, so closing is part of the cost, but before the file sizes
  // are read.
  double seconds = now() - start;
  return {seconds, tree_bytes(base + ".sqd") + tree_bytes(base + ".sqi")};
}

Result msg_kit(const fs::path& dir, uint32_t count, const std::string& text) {
  double start = now();
  for (uint32_t done = 0, part = 0; done < count; ++part) {
    // A count of 120000 gives area0 and area1 with 50000 messages each and area2 with 20000.
    uint32_t n = std::min<uint32_t>(50000, count - done);
    std::string path = (dir / ("area" + std::to_string(part))).string();
    AreaHandle* area = open_area(path.c_str(), kAreaCreateIfNeeded, kTypeMsg | kTypeEchomail);
    if (!area || !write_messages(area, n, text)) {
      std::printf("*.MSG: kit failed, msgapierr %u\n", msgapierr);
      std::exit(1);
    }
    close_area(area);
    done += n;
  }
  // Braces evaluate from left to right, so the time is taken before tree_bytes walks the
  // directories.
  return {now() - start, tree_bytes(dir)};
}

// The same number of bytes per message, one write() each, into one file
// (plus a 12-byte write per message into a second file, as an index costs).
Result plain_sequential(const fs::path& dir, uint32_t count, size_t message_bytes, bool index) {
  std::string data(message_bytes, 'x');
  char entry[12] = {};
  double start = now();
  int fd = ::open((dir / "plain.dat").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int ifd = index ? ::open((dir / "plain.idx").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : -1;
  for (uint32_t i = 0; i < count; ++i) {
    // A short write ends the run too, since the byte total below assumes whole messages.
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::exit(2);
    if (index && ::write(ifd, entry, sizeof entry) != static_cast<ssize_t>(sizeof entry)) std::exit(2);
  }
  ::close(fd);
  if (ifd >= 0) ::close(ifd);
  // Nothing is synced, so this is the time to hand the bytes to the kernel, not to get them onto
  // the disk.
  double seconds = now() - start;
  return {seconds, uint64_t{count} * (message_bytes + (index ? 12 : 0))};
}

// One file per message with open, write, close: the floor for *.MSG.
Result plain_files(const fs::path& dir, uint32_t count, size_t message_bytes) {
  std::string data(message_bytes, 'x');
  double start = now();
  for (uint32_t done = 0, part = 0; done < count; ++part) {
    // Splits as msg_kit does, so both runs fill directories of the same size.
    uint32_t n = std::min<uint32_t>(50000, count - done);
    fs::path sub = dir / ("plain" + std::to_string(part));
    fs::create_directory(sub);
    for (uint32_t i = 1; i <= n; ++i) {
      // O_EXCL makes an existing file an error, so each open has to create one.
      int fd = ::open((sub / (std::to_string(i) + ".msg")).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
      if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::exit(2);
      ::close(fd);
    }
    done += n;
  }
  return {now() - start, uint64_t{count} * message_bytes};
}

// MB here means 1,000,000 bytes.
void report(const char* what, uint32_t count, Result r) {
  std::printf("%-44s %8.3f s %10.0f msg/s %8.1f MB/s\n", what, r.seconds, count / r.seconds,
              r.bytes / r.seconds / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t count = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 100000;
  fs::path root = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  // The process id keeps runs sharing a root apart, and lets the end remove the whole directory.
  fs::path dir = root / ("ulvane-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  MsgApiSetup setup{0, 2, 0};
  if (open_kit(setup) != 0) return 1;
  std::string text(kTextLength, 'T');
  // Puts a carriage return at 79, 159 and so on to 959: twelve lines of 80 bytes, then 64 bytes
  // without one. The length stays 1024.
  for (size_t i = 79; i < text.size(); i += 80) text[i] = '\r';

  std::printf("%u messages of %zu text bytes\n", count, kTextLength);
  fs::create_directory(dir / "squish");
  Result squish = squish_kit(dir / "squish", count, text);
  // 28 + 238 + 36 + 1024 = 1326 bytes, and the index write adds 12 per message.
  size_t frame_bytes = 28 + 238 + sizeof kControl + kTextLength;
  Result plain = plain_sequential(dir / "squish", count, frame_bytes, true);
  report("Squish base through the kit", count, squish);
  report("same bytes, plain write() per message+index", count, plain);
  // Above 1 the kit was slower: 2.00 means it took twice as long.
  std::printf("  kit / plain time: %.2f\n", squish.seconds / plain.seconds);

  fs::create_directory(dir / "msg");
  Result msg = msg_kit(dir / "msg", count, text);
  fs::create_directory(dir / "plain");
  // 190 + 36 + 1024 = 1250 bytes per message.
  size_t msg_bytes = 190 + sizeof kControl + kTextLength;  // header, kludge lines, text
  Result msg_plain = plain_sequential(dir / "plain", count, msg_bytes, false);
  // Can share the directory with the run before: that one wrote plain.dat, this one makes plain0,
  // plain1 and so on.
  Result msg_files = plain_files(dir / "plain", count, msg_bytes);
  report("*.MSG directories through the kit", count, msg);
  report("same bytes, plain write() into one file", count, msg_plain);
  report("same bytes, open/write/close per file", count, msg_files);
  std::printf("  kit / one file: %.2f, kit / file per message: %.2f\n", msg.seconds / msg_plain.seconds,
              msg.seconds / msg_files.seconds);
  close_kit();
  fs::remove_all(dir);
  return 0;
}
