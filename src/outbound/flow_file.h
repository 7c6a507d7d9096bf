// Flow files (.?lo) of a BinkleyTerm-style outbound: one file to send a line,
// an optional first character telling the mailer what to do with the file
// once it is sent:
//
//   ^/path   delete it   (a packet placed in a flow file: it must never go twice)
//   #/path   truncate it to 0 bytes (ARCmail bundles: the empty file keeps the
//            name taken, so the link never gets the same bundle name twice
//            within a day)
//   /path    leave it as it is
//
// binkd also writes "~" before a line it has done with; such a line lists
// nothing any more. Paths are absolute, so that the mailer finds them from any
// working directory.
//
// Every change happens while the link's BusyLock is held: binkd reads and
// rewrites the flow file only while holding the same flag.
#pragma once

#include <string>
#include <string_view>

#include "outbound/bso_lock.h"

namespace ulvane::bso {

enum class FlowAction { kKeep, kDelete, kTruncate };

// The line for path, without its line end; "" when path is not absolute or
// holds a line end or a NUL (it could not be read back as one line).
std::string flow_line(FlowAction action, std::string_view path);

enum class FlowStatus { kDone, kNotLocked, kBadPath, kFailed };

struct FlowResult {
  FlowStatus status = FlowStatus::kDone;
  int error = 0;  // errno after kFailed
};

// Appends the line for path to flow_path with one write (after a line feed
// first when the file does not end with one), fsynced with sync. lock must be
// held (for the link of flow_path).
[[nodiscard]] FlowResult append_flow_line(const BusyLock& lock, const std::string& flow_path,
                                          FlowAction action, std::string_view path, bool sync);

// True when a line of the flow file at flow_path lists path to be sent (with
// any action but "~"). A missing flow file lists nothing; false with *error
// set when it cannot be read.
[[nodiscard]] bool flow_lists(const std::string& flow_path, std::string_view path, bool& listed,
                              int* error = nullptr);

}  // namespace ulvane::bso
