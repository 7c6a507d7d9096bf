// The state of the areas during one run, beside the Setup that never changes:
// the open handle of each area and the numbers tossing stored in it. Indexed
// like the Setup's areas, then the NetArea, the dupe and the bad area. Handles
// left open are closed by close_all and on destruction.
#pragma once

#include <cstdint>
#include <vector>

#include "config/setup.h"

namespace ulvane {

namespace msgapi {
struct AreaHandle;
}

// The numbers of the messages that tossing stored in a *.MSG area during this
// run, as a few runs of consecutive numbers. They are not for export (tossed
// mail never has Local), so the scan passes them without opening their files.
// Numbers that do not fit are simply not recorded: the scan reads those.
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
  bool contains(uint32_t number) const {
    for (int i = 0; i < runs; ++i) {
      if (number >= first[i] && number <= last[i]) return true;
    }
    return false;
  }
};

struct AreaState {
  msgapi::AreaHandle* handle = nullptr;
  StoredNumbers stored;  // *.MSG areas only
  // For each of the area's links, its slot in the run's table of outbound
  // packets (-1: none), found on the first message forwarded.
  std::vector<int16_t> link_slots;
  bool link_slots_known = false;
};

class OpenAreas {
 public:
  // REQUIRES: setup outlives this object.
  explicit OpenAreas(const Setup& setup) : setup_(setup), states_(setup.areas.size() + 3) {}
  ~OpenAreas() { close_all(); }
  OpenAreas(const OpenAreas&) = delete;
  OpenAreas& operator=(const OpenAreas&) = delete;

  // The state of one of the Setup's areas, its NetArea, dupe or bad area.
  AreaState& operator[](const Area& area) {
    size_t areas = setup_.areas.size();
    if (&area == &setup_.netarea) return states_[areas];
    if (&area == &setup_.dupe_area) return states_[areas + 1];
    if (&area == &setup_.bad_area) return states_[areas + 2];
    return states_[static_cast<size_t>(&area - setup_.areas.data())];
  }
  // Closes every open handle (before the kit closes).
  void close_all();

 private:
  const Setup& setup_;
  std::vector<AreaState> states_;
};

}  // namespace ulvane
