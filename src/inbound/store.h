// Storing an inbound message in its area (echomail) or the NetArea
// (netmail): the header, the kludges at the top as control information, and
// the text, written once or in stretches when it runs beyond the window.
#pragma once

#include <cstddef>
#include <string_view>

namespace ulvane {

struct Area;
struct InboundMessage;
struct Setup;
class OpenAreas;
namespace msgapi {
struct AreaHandle;
}

// Stores message in area, unless the area is passthru. Its echomail flag,
// origin and destination and, for netmail, routed are set. With a
// side_kludge (bad and dupe areas) the AREA line stays in the text and the
// kludge is added to the control information. Leaves the window at the
// message's header.
void store_message(const Setup& setup, OpenAreas& areas, InboundMessage& message, const Area& area,
                   std::string_view side_kludge = {});

// The area's handle, opened (created when needed) on first use; null with
// MPR002 posted when it cannot be opened.
msgapi::AreaHandle* open_area_handle(OpenAreas& areas, const Area& area, bool echomail);

// Collects the kludge lines at the top of text into control (0x01-separated,
// NUL-terminated, at most limit bytes) and returns where the text proper starts.
const char* collect_control(const char* text, char* control, size_t limit);
// Removes the first 0x01 INTL kludge from control information.
void remove_first_intl(char* control);

}  // namespace ulvane
