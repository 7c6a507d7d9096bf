// Packing a link's outbound packets into ARCmail bundles (ZIP) in its
// BinkleyTerm-style outbound directory, listed in its flow file with "#" so
// that the mailer truncates each bundle once sent.
//
// A bundle becomes visible only complete: every bundle, a new one or an old
// one with members added, is written whole under ".<name>.new" in the same
// directory, synced, and renamed into place (libarchive cannot append to a
// ZIP, so an addition copies the old members first). A run killed at any
// moment leaves the old bundle or the new one, never half of one; at worst a
// leftover ".new" file, which the link's next writer removes under the flag.
//
// The current bundle is the link's newest non-empty one; it takes more
// packets while it is smaller than max_size and holds no member of the same
// name; otherwise the packets begin a new bundle under the first name of the
// day that is free: missing, or an emptied bundle's (sent and truncated by
// the mailer), whose empty file the new bundle replaces. Emptied bundles of
// other days go, unless a flow file still lists them.
//
// Nothing is read or written through a symbolic link: a link among the
// link's bundles or flow files refuses the call (kLink) before anything is
// written.
//
// The caller removes the packets it gave once add_to_bundle returned kDone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "outbound/bso.h"
#include "outbound/bso_lock.h"
#include "support/fido_address.h"

namespace ulvane::bundle {

struct WriterOptions {
  // Packets go into a new bundle once the current one has reached this size.
  uint64_t max_size = 512 * 1024;
  // fsync the bundle, its directory and the flow file before returning.
  bool sync = true;
};

struct Packet {
  std::string path;         // the file to add
  std::string member_name;  // its name in the bundle: no "/" or "\", not beginning with "."
};

enum class WriterStatus {
  kDone,
  kNotLocked,    // lock is not held
  kBadMember,    // a member name is empty, a path, begins with "." or appears twice
  kNoFreeName,   // all 36 names of the day are taken
  kReadFailed,   // a packet could not be read (path, error)
  kWriteFailed,  // the bundle could not be written or put in place (path, error or text)
  kFlowFailed,   // a flow file could not be read or written (path, error); a bundle put in
                 // place already is listed by the next call
  kLink,         // a bundle or flow file of the link is a symbolic link (path)
};

struct WriterResult {
  WriterStatus status = WriterStatus::kDone;
  std::string bundle;        // the bundle written, absolute (set from kWriteFailed's rename on)
  bool new_bundle = false;   // a new name was begun
  bool listed_now = false;   // a line for the bundle was added to the flow file
  std::string passed_over;   // a current bundle that could not be read and was left alone
  std::string path;          // what failed
  int error = 0;             // errno, when the system said why
  std::string text;          // libarchive's word, when it said why
};

// Adds packets to the current bundle of link (address own sending) at place,
// listing it in the flow file of flavour. lock must be held for place.
[[nodiscard]] WriterResult add_to_bundle(const bso::BusyLock& lock, const bso::Place& place,
                                         bso::Flavour flavour, const FidoAddress& own,
                                         const FidoAddress& link, const std::vector<Packet>& packets,
                                         const WriterOptions& options = {});

}  // namespace ulvane::bundle
