// Storing the current inbound message in its area (echomail) or the NetArea
// (netmail): the header, the kludges at the top as control information, and
// the text, written once or in stretches when it runs beyond the window.
#pragma once

#include <cstddef>

namespace ulvane {

struct Area;
struct RunContext;
namespace msgapi {
struct AreaHandle;
}

// REQUIRES: ctx.current_area, the echomail flag, message_origin,
// message_destination and routed are set for the current message. With
// ctx.store_whole the AREA line stays in the text (bad and dupe areas), and a
// ctx.side_kludge is added to the control information.
void store_message(RunContext& ctx);

// The area's handle, opened (created when needed) on first use; null with
// MPR002 posted when it cannot be opened.
msgapi::AreaHandle* open_area_handle(RunContext& ctx, const Area& area);

// Collects the kludge lines at the top of text into control (0x01-separated,
// NUL-terminated, at most limit bytes) and returns where the text proper starts.
const char* collect_control(const char* text, char* control, size_t limit);
// Removes the first 0x01 INTL kludge from control information.
void remove_first_intl(char* control);

}  // namespace ulvane
