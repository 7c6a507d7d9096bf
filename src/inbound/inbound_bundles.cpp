#include "inbound/inbound_bundles.h"

#include <cstring>
#include <string>

#include "inbound/bundle_unpack.h"
#include "support/messages.h"

namespace ulvane {

namespace {

constexpr size_t kMaxReasonText = 120;
// What one run unpacks at most: four bundles at their largest. Beyond it the
// bundles wait for the next run, so that a run ends and tosses in bounded time.
constexpr uint64_t kRunAllowance = 4 * bundle::kGiB;

std::string inbound_of(const Settings& settings) {
  std::string dir(settings.inbound_directory.view());
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// Why a bundle cannot be read, for a line: libarchive's words may quote bytes
// of the archive, so only printable ASCII of a bounded length is kept.
std::string reason_of(const bundle::UnpackResult& r) {
  std::string text;
  for (char c : r.text) {
    if (text.size() == kMaxReasonText) break;
    text += (c >= 0x20 && c <= 0x7E) ? c : '?';
  }
  if (!text.empty()) return text;
  return r.problem == bundle::UnpackProblem::kUnknownFormat ? "no archive format that can be read" : "damaged";
}

void report_members(const std::string& dir, const std::string& path, const bundle::UnpackResult& r) {
  if (r.resumed) {
    post_message(code::BUN012, path.c_str(), static_cast<int>(r.packets.size()));
  } else {
    post_message(code::BUN001, path.c_str(), static_cast<int>(r.packets.size()));
  }
  flush_message();
  for (const bundle::OtherMember& o : r.others) {
    if (o.written.empty()) {
      post_message(code::BUN005, o.member.c_str(), path.c_str());
    } else {
      post_message(code::BUN004, o.member.c_str(), path.c_str(), (dir + "/" + o.written).c_str());
    }
    flush_message();
  }
}

// Posts the lines of one bundle; true when it stays by a failure.
bool report(const std::string& dir, const std::string& path, const bundle::UnpackResult& r, uint64_t written) {
  bool stays = true;
  switch (r.status) {
    case bundle::UnpackStatus::kUnpacked:
      report_members(dir, path, r);
      return false;
    case bundle::UnpackStatus::kEmpty:
      post_message(code::BUN007, path.c_str());
      stays = false;
      break;
    case bundle::UnpackStatus::kSetAside:
      post_message(code::BUN002, path.c_str(), reason_of(r).c_str(), r.set_aside.c_str());
      stays = false;
      break;
    case bundle::UnpackStatus::kRunFull:
      post_message(code::BUN009, path.c_str(), static_cast<unsigned long>(written),
                   static_cast<unsigned long>(kRunAllowance));
      stays = false;
      break;
    case bundle::UnpackStatus::kKept:
      post_message(code::BUN003, path.c_str(), reason_of(r).c_str(), r.error, std::strerror(r.error));
      break;
    case bundle::UnpackStatus::kNoRoom:
      post_message(code::BUN008, path.c_str(), dir.c_str(), static_cast<unsigned long>(r.room.free),
                   static_cast<unsigned long>(r.room.free_files), static_cast<unsigned long>(r.reserve),
                   static_cast<unsigned long>(bundle::reserved_files(r.room)));
      break;
    case bundle::UnpackStatus::kFailed:
      if (r.left_behind) {
        // Left pending: the run stops before any packet.
        post_message(code::BUN011, path.c_str(), r.path.c_str(), r.error, std::strerror(r.error));
        return true;
      }
      post_message(code::BUN006, path.c_str(), r.path.c_str(), r.error, std::strerror(r.error));
      break;
  }
  flush_message();
  return stays;
}

}  // namespace

int unpack_inbound_bundles(const Settings& settings) {
  const std::string dir = inbound_of(settings);
  bundle::remove_finished_journals(dir);
  bundle::UnpackOptions options;
  options.sync = settings.sync_to_disk;
  uint64_t written = 0;
  int left = 0;
  for (const std::string& name : bundle::find_bundles(dir)) {
    options.run_allowance = kRunAllowance - written;
    bundle::UnpackResult r = bundle::unpack_bundle(dir, name, options);
    written += r.written;
    left += report(dir, dir + "/" + name, r, written);
    if (error_flag) return left;
  }
  return left;
}

void report_bundles_left(const Settings& settings, int left) {
  if (left > 0) post_message(code::BUN010, left, inbound_of(settings).c_str());
}

}  // namespace ulvane
