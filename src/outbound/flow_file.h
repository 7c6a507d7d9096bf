// Flow files (.?lo) of a BinkleyTerm-style outbound: one file to send a line,
// an optional first character telling the mailer what to do with the file
// once it is sent:
//
//   ^/path   delete it   (a packet placed in a flow file: it must never go twice)
//   #/path   truncate it to 0 bytes (ARCmail bundles: the emptied file tells
//            that the bundle went; its name is free again for the next bundle)
//   /path    leave it as it is
//
// binkd also writes "~" before a line it has done with; such a line lists
// nothing any more. Paths are absolute, so that the mailer finds them from any
// working directory.
//
// Every change happens while the link's BusyLock is held: binkd reads and
// rewrites the flow file only while holding the same flag. A flow file that is
// a symbolic link is neither read nor written (kLink): the mailer's user owns
// the directory and could point it at any file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "outbound/bso.h"
#include "outbound/bso_lock.h"

namespace ulvane::bso {

enum class FlowAction { kKeep, kDelete, kTruncate };

// The line for path, without its line end; "" when path is not absolute or
// holds a line end or a NUL (it could not be read back as one line).
std::string flow_line(FlowAction action, std::string_view path);

enum class FlowStatus { kDone, kNotLocked, kBadPath, kLink, kFailed };

struct FlowResult {
  FlowStatus status = FlowStatus::kDone;
  int error = 0;  // errno after kFailed
};

// Appends the line for path to flow_path with one write (after a line feed
// first when the file does not end with one), fsynced with sync. lock must be
// held (for the link of flow_path).
[[nodiscard]] FlowResult append_flow_line(const BusyLock& lock, const std::string& flow_path,
                                          FlowAction action, std::string_view path, bool sync);

// The paths that flow files list to be sent: every line but those binkd has
// done with ("~").
struct Listed {
  std::vector<std::string> paths;
  bool lists(std::string_view path) const;
};

// Adds what the flow file at flow_path lists; a missing flow file lists
// nothing.
[[nodiscard]] FlowResult read_flow_file(const std::string& flow_path, Listed& listed);
// Adds what the flow files of every flavour at place list (the flavour may
// have changed since a file was listed); on failure *failed names the flow
// file.
[[nodiscard]] FlowResult read_flow_files(const Place& place, Listed& listed, std::string* failed = nullptr);

}  // namespace ulvane::bso
