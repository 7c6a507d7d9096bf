// Handing finished packets from the outbound directory, where a run stages
// and commits them, to a Binkley-style outbound ("App Ulvane BinkleyOutbound"),
// where the mailer picks them up.
//
// Each link's packets go over only under its .bsy flag; a link that someone
// else holds keeps its packets staged for a later run. A bare packet gets a
// second name in the link's directory (a hard link: the staging directory and
// the Binkley outbound must lie on one file system), is listed in the link's
// flow file with "^", and only then loses its staged name. A link with "Pack
// zip" has its packets added to its ARCmail bundle, removed once the bundle is
// in place and listed.
//
// A run killed at any moment loses nothing: a staged packet is removed only
// once its copy is listed. A packet that a killed run linked but did not
// list still has two names; the next export finds its second name by the
// inode, lists it and goes on. A staged packet that a killed run bundled
// already is found in the link's bundle (same name, same bytes) by the next
// run's start: the bundle is listed if it was not, and the packet removed.
#pragma once

namespace ulvane {

struct Setup;

// Hands every finished packet of this system in the outbound directory to the
// Binkley outbound. REQUIRES: no packet of this run is open, the run lock is
// held, the Binkley outbound is configured. With leftovers (the start of a
// run: the packets are an earlier run's), packets for bundles are first looked
// for in the link's bundles. Every event is printed (flushed); nothing is
// left pending. Returns how many packets failed to go over and stay staged (a
// busy link's packets are not counted); *stayed, when given, counts both.
int export_staged_packets(const Setup& setup, bool leftovers, int* stayed = nullptr);

}  // namespace ulvane
