#include "inbound/inbound_bundles.h"

#include <cstring>
#include <string>

#include "inbound/bundle_unpack.h"
#include "support/messages.h"

namespace ulvane {

namespace {

constexpr size_t kMaxReasonText = 120;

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

void report(const std::string& dir, const std::string& path, const bundle::UnpackResult& r) {
  switch (r.status) {
    case bundle::UnpackStatus::kUnpacked:
      post_message(code::BUN001, path.c_str(), static_cast<int>(r.packets.size()));
      flush_message();
      for (const bundle::OtherMember& o : r.others) {
        if (o.written.empty()) {
          post_message(code::BUN005, o.member.c_str(), path.c_str());
        } else {
          post_message(code::BUN004, o.member.c_str(), path.c_str(), (dir + "/" + o.written).c_str());
        }
        flush_message();
      }
      return;
    case bundle::UnpackStatus::kEmpty:
      post_message(code::BUN007, path.c_str());
      flush_message();
      return;
    case bundle::UnpackStatus::kSetAside:
      post_message(code::BUN002, path.c_str(), reason_of(r).c_str(), r.set_aside.c_str());
      flush_message();
      return;
    case bundle::UnpackStatus::kKept:
      post_message(code::BUN003, path.c_str(), reason_of(r).c_str(), r.error, std::strerror(r.error));
      return;
    case bundle::UnpackStatus::kFailed:
      post_message(code::BUN006, path.c_str(), r.path.c_str(), r.error, std::strerror(r.error));
      return;
  }
}

}  // namespace

void unpack_inbound_bundles(const Settings& settings) {
  std::string dir(settings.inbound_directory.view());
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  bundle::UnpackOptions options;
  options.sync = settings.sync_to_disk;
  for (const std::string& name : bundle::find_bundles(dir)) {
    report(dir, dir + "/" + name, bundle::unpack_bundle(dir, name, options));
    if (error_flag) return;
  }
}

}  // namespace ulvane
