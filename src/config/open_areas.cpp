#include "config/open_areas.h"

#include <algorithm>
#include <cerrno>

#include "msgbase/kit.h"
#include "support/platform.h"

namespace ulvane {

namespace {

// Descriptors kept for everything but the areas: the standard streams, the
// run lock, an inbound packet, an outbound packet per link, the dupe base,
// and some to spare.
constexpr size_t kReservedFiles = 3 + 1 + 2 + kMaxLinks + 1 + 16;
// A Squish area holds two files open, a *.MSG area at most one.
constexpr size_t kFilesPerArea = 2;
constexpr size_t kFewestOpen = 4;

size_t derived_max_open() {
  uint64_t limit = platform::open_file_limit();
  if (limit <= kReservedFiles + kFewestOpen * kFilesPerArea) return kFewestOpen;
  return static_cast<size_t>(std::min<uint64_t>((limit - kReservedFiles) / kFilesPerArea, 1u << 20));
}

}  // namespace

OpenAreas::OpenAreas(const Setup& setup, size_t max_open)
    : setup_(setup), states_(setup.areas.size() + 3), max_open_(max_open ? max_open : derived_max_open()) {}

size_t OpenAreas::index_of(const Area& area) const {
  size_t areas = setup_.areas.size();
  if (&area == &setup_.netarea) return areas;
  if (&area == &setup_.dupe_area) return areas + 1;
  if (&area == &setup_.bad_area) return areas + 2;
  return static_cast<size_t>(&area - setup_.areas.data());
}

msgapi::AreaHandle* OpenAreas::open(const Area& area, uint16_t mode, uint16_t type) {
  size_t index = index_of(area);
  AreaState& state = states_[index];
  if (state.handle) {
    recent_.splice(recent_.begin(), recent_, state.recent);
    return state.handle;
  }
  while (recent_.size() >= max_open_ && close_least_recent()) {
  }
  for (;;) {
    errno = 0;
    state.handle = msgapi::open_area(area.path.c_str(), mode, type);
    if (state.handle) break;
    // Out of descriptors: give one of the others back and try again.
    if ((errno != EMFILE && errno != ENFILE) || !close_least_recent()) return nullptr;
  }
  recent_.push_front(index);
  state.recent = recent_.begin();
  return state.handle;
}

void OpenAreas::close(const Area& area) { close_state(index_of(area)); }

void OpenAreas::close_state(size_t index) {
  AreaState& state = states_[index];
  if (!state.handle) return;
  // Closing writes what a batch gathered: messages may be lost if it fails.
  if (msgapi::close_area(state.handle) != 0 && state.batched) note_batch_failure(index);
  state.handle = nullptr;
  state.batched = false;
  recent_.erase(state.recent);
}

void OpenAreas::note_batch_failure(size_t index) {
  if (batch_failed_) return;
  batch_failed_ = true;
  failed_error_ = msgapi::msgapierr;
  size_t areas = setup_.areas.size();
  const Area& area = index < areas        ? setup_.areas[index]
                     : index == areas     ? setup_.netarea
                     : index == areas + 1 ? setup_.dupe_area
                                          : setup_.bad_area;
  failed_path_ = area.path.c_str();
}

bool OpenAreas::end_batches() {
  for (size_t index : recent_) {
    AreaState& state = states_[index];
    if (!state.batched) continue;
    state.batched = false;
    if (msgapi::end_batch(state.handle) != 0) note_batch_failure(index);
  }
  bool ok = !batch_failed_;
  batch_failed_ = false;
  return ok;
}

bool OpenAreas::close_least_recent() {
  if (recent_.empty()) return false;
  close_state(recent_.back());
  return true;
}

void OpenAreas::close_all() {
  while (close_least_recent()) {
  }
}

}  // namespace ulvane
