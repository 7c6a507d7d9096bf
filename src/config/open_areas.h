// The state of the areas during one run, beside the Setup that never changes:
// the open handle of each area and the numbers tossing stored in it. Indexed
// like the Setup's areas, then the NetArea, the dupe and the bad area. Handles
// left open are closed by close_all and on destruction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "config/setup.h"

namespace ulvane {

namespace msgapi {
struct AreaHandle;
}

// The ids of the messages that tossing stored in an area during this run (the
// kit's lasting ids: *.MSG numbers, Squish UMSGIDs), as a few runs of
// consecutive ids. They are not for export (tossed mail never has Local), so
// the scan passes them without reading them. Ids that do not fit are simply
// not recorded: the scan reads those.
struct StoredNumbers {
  static constexpr int kRuns = 4;
  uint32_t first[kRuns] = {};
  uint32_t last[kRuns] = {};
  int runs = 0;

  void add(uint32_t number) {
    if (runs > 0 && number == last[runs - 1] + 1) {
      last[runs - 1] = number;
    } else if (runs < kRuns) {
      first[runs] = last[runs] = number;
      ++runs;
    }
  }
  bool contains(uint32_t number) const { return run_end(number) != 0; }
  // The last id of the run that holds id, or 0.
  uint32_t run_end(uint32_t id) const {
    for (int i = 0; i < runs; ++i) {
      if (id >= first[i] && id <= last[i]) return last[i];
    }
    return 0;
  }
};

struct AreaState {
  msgapi::AreaHandle* handle = nullptr;  // opened and closed by OpenAreas
  std::list<size_t>::iterator recent;    // its place in the open list, while open
  StoredNumbers stored;
  // For each of the area's links, its slot in the run's table of outbound
  // packets (-1: none), found on the first message forwarded.
  std::vector<int16_t> link_slots;
  bool link_slots_known = false;
  bool batched = false;  // the handle is in a kit batch (one packet's stores)
};

class OpenAreas {
 public:
  // REQUIRES: setup outlives this object. At most max_open areas are open at
  // once; 0 derives the number from the process's limit of open files.
  explicit OpenAreas(const Setup& setup, size_t max_open = 0);
  ~OpenAreas() { close_all(); }
  OpenAreas(const OpenAreas&) = delete;
  OpenAreas& operator=(const OpenAreas&) = delete;

  // The state of one of the Setup's areas, its NetArea, dupe or bad area.
  AreaState& operator[](const Area& area) { return states_[index_of(area)]; }
  // The area's handle, opened with the kit's mode and type when it is not
  // open. Past the cap, or when the system has no file descriptor left, the
  // area used least recently is closed first. Null with msgapierr set when
  // the area cannot be opened.
  msgapi::AreaHandle* open(const Area& area, uint16_t mode, uint16_t type);
  // Closes the area's handle when it is open.
  void close(const Area& area);
  // Closes every open handle (before the kit closes).
  void close_all();
  // Marks the area's open handle as in a kit batch, which end_batches ends.
  void note_batch(const Area& area) { states_[index_of(area)].batched = true; }
  // Ends the kit batch of every area that has one. False when the messages of
  // a batch could not all be written, here or when its area was closed since
  // the last call; failed_path() and failed_error() tell the first such area.
  bool end_batches();
  const std::string& failed_path() const { return failed_path_; }
  int failed_error() const { return failed_error_; }

  size_t max_open() const { return max_open_; }
  size_t open_count() const { return recent_.size(); }

 private:
  size_t index_of(const Area& area) const;
  void close_state(size_t index);
  bool close_least_recent();
  void note_batch_failure(size_t index);

  const Setup& setup_;
  std::vector<AreaState> states_;
  std::list<size_t> recent_;  // indexes of the open states, most recent first
  size_t max_open_;
  bool batch_failed_ = false;
  std::string failed_path_;
  int failed_error_ = 0;
};

}  // namespace ulvane
