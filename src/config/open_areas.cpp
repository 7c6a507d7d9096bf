#include "config/open_areas.h"

#include "msgbase/kit.h"

namespace ulvane {

void OpenAreas::close_all() {
  for (AreaState& state : states_) {
    if (state.handle) msgapi::close_area(state.handle);
    state.handle = nullptr;
  }
}

}  // namespace ulvane
