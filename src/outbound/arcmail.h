// ARCmail bundle names: NNNNnnnn.ddX, where NNNN is our net minus the link's
// net and nnnn our node minus the link's node, each as four small hex digits
// of the 16-bit difference; dd the day of the week the bundle was begun (su mo
// tu we th fr sa) and X the first of 0..9, a..z whose name is free.
//
// Points: the node part also takes our point minus the link's point, so the
// points of one node (which share a .pnt directory) and a point sending to its
// own node (whose net and node are ours) get names of their own.
//
// A received bundle may come in any letter case (00A1FF9C.MO0); recognising
// one ignores case.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "support/fido_address.h"

namespace ulvane::arcmail {

inline constexpr size_t kNameSize = 12;     // NNNNnnnn.ddX
inline constexpr int kNamesPerDay = 36;     // 0..9, a..z

// NNNNnnnn for mail from own to link.
std::string base_name(const FidoAddress& own, const FidoAddress& link);

// The day's two letters for tm_wday 0 (Sunday) .. 6; "" outside that range.
std::string_view day_letters(int weekday);

// The first name of base_name(own, link) and the weekday that taken does not
// refuse; "" when all 36 are taken.
std::string first_free_name(const FidoAddress& own, const FidoAddress& link, int weekday,
                            const std::function<bool(const std::string&)>& taken);

// True for a file name of the ARCmail form, in any letter case.
bool is_arcmail_name(std::string_view name);

// Of an ARCmail name: the weekday (0..6) of its extension, or -1.
int weekday_of(std::string_view name);

}  // namespace ulvane::arcmail
