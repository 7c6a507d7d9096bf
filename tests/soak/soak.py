#!/usr/bin/env python3
"""A year in an hour: the life of a hub, run by run, with faults in between.

A hub (an uplink, downlinks with packet passwords, bundles, crash, direct and
hold flavours, a point and a link in another zone; Squish, *.MSG and passthru
areas, a NetArea, DupeBase, DupeArea, BadArea, a Binkley-style outbound and an
Inbound for bundles) lives through simulated days under faketime. Before each
run, traffic arrives in the inbound as packets and ZIP bundles: echomail,
copies re-sent by a second link, mail for unknown areas and from unlinked
senders, netmail to and through the hub, damaged packets and packets with a
wrong password, and messages written locally for the scan. Some runs are
killed at a random moment, some meet a full disk, some links are busy; between
runs this script plays the mailer: it sends what each flow file lists, then
deletes, truncates or keeps the files as their marks say.

Every message the soak makes is in a ledger. After every run the areas (read
with ulvane-msgdump), the Binkley outbound, the staging directory and what the
links received are held against it: every message stored once in its area (or
kept once in the bad or dupe area, with the right reason), every link holding
each message it should exactly once and nothing else (a second copy only
after a run that was cut short), no flag of ours left, no temporary files
piling up, bases readable, the spool and the memory bounded, no run stuck.

  tests/soak/soak.py --short --bin build/ulvane --msgdump build/ulvane-msgdump
  tests/soak/soak.py --days 40 --seed 7 --bin build/ulvane --msgdump build/ulvane-msgdump

Exit status: 0 when every invariant held, 1 after a failure, 77 when faketime
is missing. The traffic and the kill moments follow the seed; what a kill hits
depends on the machine's timing, so a rerun with the same seed may differ
after the first kill.
"""

import argparse
import bisect
import ctypes
import datetime
import hashlib
import io
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
from collections import Counter, defaultdict
from dataclasses import dataclass, field
from typing import NamedTuple, Optional

SKIP = 77
FAKETIME_LIBS = ["/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1", "/usr/lib/faketime/libfaketime.so.1",
                 "/usr/local/lib/faketime/libfaketime.so.1"]
WEEKDAYS = ["mo", "tu", "we", "th", "fr", "sa", "su"]

HIDDEN_LIMIT = 3             # temporary files a clean run may leave around
HIDDEN_RUNS = 10             # clean runs a temporary file may outlive
GARBAGE_LIMIT = 1 << 20      # bytes of the spool that no one will ever send or toss
MEMORY_LIMIT_KB = 4096       # a run's own (anonymous) memory at its peak stays below this
MEMORY_SLACK_KB = 512        # and no higher than this over the first day's highest


# ---------------------------------------------------------------------------
# The hub
# ---------------------------------------------------------------------------

class Addr(NamedTuple):   # a tuple: the checks hash addresses millions of times
    zone: int
    net: int
    node: int
    point: int = 0

    def __str__(self):
        return f"{self.zone}:{self.net}/{self.node}" + (f".{self.point}" if self.point else "")

    @property
    def netnode(self):
        return (self.net, self.node)

    @staticmethod
    def parse(text):
        m = re.fullmatch(r"(\d+):(\d+)/(\d+)(?:\.(\d+))?", text)
        return Addr(int(m[1]), int(m[2]), int(m[3]), int(m[4] or 0)) if m else None


@dataclass(frozen=True)
class Link:
    name: str
    addr: Addr
    password: str = ""
    pack: str = "none"
    flavour: str = "normal"


HUB = Addr(2, 250, 300)
LINKS = {link.name: link for link in [
    Link("uplink", Addr(2, 250, 100), "UPPW", "zip", "normal"),
    Link("alpha", Addr(2, 250, 201), "APW", "none", "crash"),
    Link("bravo", Addr(2, 250, 202), "", "zip", "hold"),
    Link("charlie", Addr(2, 251, 10), "CPW", "zip", "direct"),
    Link("zulu", Addr(1, 100, 1), "", "none", "normal"),
    Link("point", Addr(2, 250, 300, 7), "", "none", "hold"),
]}
LINK_BY_ADDR = {link.addr: link for link in LINKS.values()}
STRANGER = Addr(2, 250, 999)   # sends echomail, is no link


@dataclass(frozen=True)
class Area:
    tag: str
    path: str
    kind: str      # "squish", "msg" or "passthru"
    links: tuple   # names of LINKS, in the order of the area line


AREAS = {area.tag: area for area in [
    Area("FIDO.SQ", "areas/fidosq", "squish", ("uplink", "alpha", "bravo", "charlie", "point")),
    Area("OTHER.MSG", "areas/other", "msg", ("uplink", "bravo", "charlie")),
    Area("LOCAL.MSG", "areas/local", "msg", ("uplink", "alpha", "point")),
    Area("RELAY", "areas/relay", "passthru", ("uplink", "alpha", "charlie", "zulu")),
]}
NETAREA = Area("NETMAIL", "areas/netmail", "squish", ())
DUPEAREA = Area("DUPES", "areas/dupes", "squish", ())
BADAREA = Area("BAD", "areas/bad", "msg", ())
STORED_AREAS = [a for a in AREAS.values() if a.kind != "passthru"] + [NETAREA, DUPEAREA, BADAREA]
LOCAL_AREA = AREAS["LOCAL.MSG"]
UNKNOWN_AREAS = ["GONE.AREA", "NO.SUCH.ECHO"]
POINT_NAME = "Sysop"   # netmail to this name at the hub goes on to point 7


def flag(area):
    return {"squish": " -$", "msg": "", "passthru": " -0"}[area.kind]


def config_text(binkley_root, sync):
    lines = [
        f"Address {HUB}",
        "App Ulvane Outbound out/",
        "App Ulvane Inbound in",
        f"App Ulvane BinkleyOutbound {binkley_root}",
        f"App Ulvane WorldRoute {LINKS['uplink'].addr}",
        f"App Ulvane Name {POINT_NAME}",
        "App Ulvane PointMap 7",
        "App Ulvane LockWait 5",
        "App Ulvane DupeBase dupes.dat",
        f"App Ulvane DupeArea {DUPEAREA.path}{flag(DUPEAREA)}",
        f"App Ulvane BadArea {BADAREA.path}{flag(BADAREA)}",
    ]
    if not sync:
        lines.append("App Ulvane Sync off")
    for link in LINKS.values():
        if link.password:
            lines.append(f"App Ulvane Password {link.addr} {link.password}")
        lines.append(f"App Ulvane Flavour {link.addr} {link.flavour}")
        lines.append(f"App Ulvane Pack {link.addr} {link.pack}")
    lines.append(f"NetArea {NETAREA.tag} {NETAREA.path}{flag(NETAREA)}")
    for area in AREAS.values():
        links = " ".join(str(LINKS[name].addr) for name in area.links)
        lines.append(f"EchoArea {area.tag} {area.path}{flag(area)} {links}")
    return "\n".join(lines) + "\n"


def echo_recipients(area, sender, seenby):
    """Who gets a copy: the area's links but the sender and those in SEEN-BY."""
    seen = set(seenby)
    out = set()
    for name in area.links:
        a = LINKS[name].addr
        if a.point:
            if a != sender:
                out.add(a)
        elif a.netnode not in seen:
            seen.add(a.netnode)
            out.add(a)
    return out


# ---------------------------------------------------------------------------
# FidoNet formats: packets, bundles, *.MSG files, the Binkley outbound
# ---------------------------------------------------------------------------

def le16(value):
    return struct.pack("<H", value & 0xFFFF)


def fts_date(when):
    return when.strftime("%d %b %y  %H:%M:%S")


def packet_header(orig, dest, when, password=""):
    """The 58-byte type 2+ header."""
    h = b"".join(le16(v) for v in (orig.node, dest.node, when.year, when.month - 1, when.day, when.hour,
                                   when.minute, when.second, 0, 2, orig.net, dest.net))
    h += b"\0\0" + password.encode().ljust(8, b"\0")[:8]
    h += le16(orig.zone) + le16(dest.zone) + le16(dest.net)
    h += b"\x00\x01" + b"\0\0" + le16(1)
    h += le16(orig.zone) + le16(dest.zone) + le16(orig.point) + le16(dest.point) + b"SOAK"
    return h


def packed_message(orig, dest, when, to, sender, subject, text, attr=0):
    b = le16(2) + b"".join(le16(v) for v in (orig.node, dest.node, orig.net, dest.net, attr, 0))
    b += fts_date(when).encode() + b"\0"
    for t in (to, sender, subject):
        b += t.encode("latin-1") + b"\0"
    return b + text + b"\0"


@dataclass
class ReadPacket:
    orig: Addr
    dest: Addr
    password: bytes
    texts: list
    problem: str = ""   # empty when the packet is whole


def cstring(data, at):
    end = data.find(b"\0", at)
    return (None, len(data)) if end < 0 else (data[at:end], end + 1)


def read_packet(data):
    """Reads a packet; stops at the first message that is not whole."""
    if len(data) < 58:
        return ReadPacket(Addr(0, 0, 0), Addr(0, 0, 0), b"", [], "shorter than its header")
    w = struct.unpack_from("<29H", data, 0)
    orig = Addr(w[23], w[10], w[0], w[25])
    dest = Addr(w[24], w[11], w[1], w[26])
    packet = ReadPacket(orig, dest, data[26:34], [])
    at = 58
    while True:
        if at + 2 > len(data):
            packet.problem = "no terminator"
            return packet
        kind = struct.unpack_from("<H", data, at)[0]
        if kind == 0:
            if at + 2 != len(data):
                packet.problem = f"{len(data) - at - 2} bytes after the terminator"
            return packet
        if kind != 2 or at + 14 > len(data):
            packet.problem = f"message type {kind} at {at}"
            return packet
        at += 14
        date, nxt = cstring(data, at)
        if date is not None and nxt - at < 20 and not data[nxt:at + 20].strip(b"\0"):
            nxt = at + 20   # a date padded with NULs to its 20 bytes
        at = nxt
        text = None
        for _ in range(4):
            text, at = cstring(data, at)
            if text is None:
                packet.problem = "a message that does not end"
                return packet
        packet.texts.append(text)


def zip_bundle(members):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            z.writestr(name, data)
    return buffer.getvalue()


def zip_members(data):
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            return [(info.filename, z.read(info)) for info in z.infolist() if not info.is_dir()]
    except (zipfile.BadZipFile, OSError, EOFError):
        return None


def dos_stamp(when):
    date = ((when.year - 1980) << 9) | (when.month << 5) | when.day
    stamp = (when.hour << 11) | (when.minute << 5) | (when.second // 2)
    return le16(date) + le16(stamp)


def msg_file(sender, to, subject, when, orig, dest, attr, text):
    """A *.MSG file: the 190-byte stored-message header, then the text."""
    def fixed(text, size):
        return text.encode("latin-1")[:size - 1].ljust(size, b"\0")
    h = fixed(sender, 36) + fixed(to, 36) + fixed(subject, 72) + fixed(fts_date(when), 20)
    h += b"".join(le16(v) for v in (0, dest.node, orig.node, 0, orig.net, dest.net))
    h += dos_stamp(when) + dos_stamp(when) + le16(0) + le16(attr) + le16(0)
    assert len(h) == 190
    return h + text + b"\0"


def link_place(root, addr):
    """The directory and the base name of a link's files in the Binkley outbound."""
    zone_dir = root if addr.zone == HUB.zone else f"{root}.{addr.zone:03x}"
    base = f"{addr.net:04x}{addr.node:04x}"
    if addr.point:
        return os.path.join(zone_dir, base + ".pnt"), f"{addr.point:08x}"
    return zone_dir, base


def outbound_dirs(root):
    parent, name = os.path.split(root)
    dirs = []
    for entry in sorted(os.listdir(parent)):
        path = os.path.join(parent, entry)
        if (entry == name or entry.startswith(name + ".")) and os.path.isdir(path):
            dirs.append(path)
            dirs += [os.path.join(path, e) for e in sorted(os.listdir(path))
                     if e.endswith(".pnt") and os.path.isdir(os.path.join(path, e))]
    return dirs


def link_of_flow(root, path):
    """The link whose flow file or flag this is, or None."""
    for link in LINKS.values():
        d, base = link_place(root, link.addr)
        if os.path.dirname(path) == d and os.path.basename(path).split(".")[0] == base:
            return link
    return None


FLOW_NAME = re.compile(r"^[0-9a-f]{8}\.[fcdhi]lo$")


def read_flow(path):
    """(action, file) of each line; action is ^, #, ~ or '' for a plain line."""
    entries = []
    with open(path, "rb") as f:
        for raw in f.read().decode("latin-1").splitlines():
            line = raw.strip()
            if not line:
                continue
            action = line[0] if line[0] in "^#~-!@" else ""
            entries.append((action, line[len(action):]))
    return entries


def become_subreaper():
    """Makes the hub runs that time(1) leaves behind when killed our children, so
    that they are reaped at once: a zombie would look like a live holder of its .bsy."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(36, 1, 0, 0, 0)   # PR_SET_CHILD_SUBREAPER
    except (OSError, AttributeError):
        pass


def reap_orphans(group):
    """Waits for what is left of a run's process group (not for binkd's servers)."""
    while True:
        try:
            os.waitpid(-group, 0)
        except ChildProcessError:
            return


def pid_alive(text):
    try:
        os.kill(int(text), 0)
        return True
    except (ValueError, ProcessLookupError, PermissionError):
        return False


FAKETIME_NAME = re.compile(r"(?:faketime_shm_|sem\.faketime_sem_)(\d+)")


def clear_faketime_leftovers():
    """libfaketime names shared memory after the process id and removes it at exit; a killed run leaves
    it, and a later run whose id comes round again cannot start. The names of gone processes go."""
    try:
        names = os.listdir("/dev/shm")
    except OSError:
        return
    for name in names:
        m = FAKETIME_NAME.fullmatch(name)
        if m and not pid_alive(m.group(1)):
            try:
                os.unlink(os.path.join("/dev/shm", name))
            except OSError:
                pass


def sha(data):
    return hashlib.sha1(data).hexdigest()


MARK = re.compile(rb"SOAKID=(\d+)")


def message_ids(texts):
    ids = []
    for t in texts:
        m = MARK.search(t)
        ids.append(int(m[1]) if m else None)
    return ids


# ---------------------------------------------------------------------------
# The ledger: every message the soak made, and each time it came in
# ---------------------------------------------------------------------------

ECHO, BAD, NET, LOCAL, REJECTED = "echo", "bad", "net", "local", "rejected"


@dataclass
class Arrival:
    """One copy of a message coming into the inbound."""
    link: Addr         # the packet's sender
    seenby: frozenset  # net/node pairs of its SEEN-BY lines
    run: int           # the run before which it was placed
    packet: str        # hash of the packet's bytes
    done: Optional[int] = None   # the run after which its packet was gone
    answer: bool = False         # sent in answer to a cut run (not part of the seed's plan)


@dataclass
class Message:
    id: int
    kind: str
    area: Optional[Area] = None
    arrivals: list = field(default_factory=list)
    reason: str = ""                 # bad mail: the BADMAIL reason
    route: Optional[Addr] = None     # netmail: the link that gets a copy
    origin: Optional[Addr] = None    # echomail: the system that wrote it
    msgid: str = ""
    number: int = 0                  # a local message: its file number
    written: int = 0                 # a local message: the run before which it was written
    evidence: Optional[int] = None   # the first run after which the hub had surely seen it

    def candidates(self):
        """The arrivals that may have been tossed first."""
        if self.evidence is None:
            return list(self.arrivals)
        return [a for a in self.arrivals if a.run <= self.evidence]


class Ledger:
    def __init__(self):
        self.messages = {}        # id -> Message
        self.next_id = 1
        self.names = {}           # packet hash -> its name in the inbound (bundle:member for a bundle's)
        self.refused = set()      # hashes of packets the hub must set aside (damaged, wrong password)
        self.given_back = set()   # hashes of good packets a failing run set aside, renamed back to .pkt

    def new(self, kind, **kw):
        m = Message(self.next_id, kind, **kw)
        self.messages[m.id] = m
        self.next_id += 1
        return m

    def of_kind(self, *kinds):
        return [m for m in self.messages.values() if m.kind in kinds]


# ---------------------------------------------------------------------------
# Observing the hub
# ---------------------------------------------------------------------------

@dataclass
class Dumped:
    number: int
    id: Optional[int]
    whole: bool
    dupe_from: Optional[Addr]
    bad: Optional[tuple]   # (reason, from)


@dataclass
class AreaDump:
    messages: list
    high_water: int
    status: int
    output_tail: str = ""


BLOCK = re.compile(r"^Message (\d+)\n", re.M)


def parse_dump(text):
    head = re.search(r"high-water mark (\d+)", text)
    starts = [(m.start(), int(m[1])) for m in BLOCK.finditer(text)]
    messages = []
    for i, (start, number) in enumerate(starts):
        block = text[start:starts[i + 1][0] if i + 1 < len(starts) else len(text)]
        mark = re.search(r"SOAKID=(\d+)", block)
        ident = int(mark[1]) if mark else None
        whole = ident is not None and f"SOAKEND={ident}" in block
        dupe = re.search(r"\^ADUPE: duplicate; FROM (\d+:\d+/\d+(?:\.\d+)?)", block)
        bad = re.search(r"\^ABADMAIL: ([^;^]+); FROM (\d+:\d+/\d+(?:\.\d+)?)", block)
        messages.append(Dumped(number, ident, whole, Addr.parse(dupe[1]) if dupe else None,
                               (bad[1].strip(), Addr.parse(bad[2])) if bad else None))
    return messages, int(head[1]) if head else 0


class AreaReader:
    """Reads areas with ulvane-msgdump, again only when their files changed."""

    def __init__(self, msgdump, spool):
        self.msgdump = msgdump
        self.spool = spool
        self.cache = {}

    def signature(self, area):
        path = os.path.join(self.spool, area.path)
        names = [path + ".sqd", path + ".sqi"] if area.kind == "squish" else \
            [os.path.join(path, n) for n in sorted(os.listdir(path))] if os.path.isdir(path) else []
        sig = []
        for n in names:
            try:
                st = os.stat(n)
                sig.append((n, st.st_size, st.st_mtime_ns, st.st_ino))
            except FileNotFoundError:
                pass
        return tuple(sig)

    def read(self, area):
        sig = self.signature(area)
        cached = self.cache.get(area.tag)
        if cached and cached[0] == sig:
            return cached[1]
        if not sig:
            dump = AreaDump([], 0, 0)
        else:
            args = [self.msgdump, area.path] + (["-$"] if area.kind == "squish" else [])
            r = subprocess.run(args, cwd=self.spool, capture_output=True)
            text = r.stdout.decode("latin-1")
            messages, high_water = parse_dump(text)
            dump = AreaDump(messages, high_water, r.returncode, (text + r.stderr.decode("latin-1"))[-400:])
        self.cache[area.tag] = (sig, dump)
        return dump


@dataclass
class Observation:
    stored: dict = field(default_factory=lambda: defaultdict(Counter))    # area tag -> id -> whole copies
    partial: Counter = field(default_factory=Counter)                      # id -> copies not whole
    dupes: dict = field(default_factory=lambda: defaultdict(list))         # id -> FROM of each kept copy
    bad: dict = field(default_factory=lambda: defaultdict(list))           # id -> (reason, FROM) of each
    numbers: dict = field(default_factory=dict)                            # (area tag, file number) -> id
    high_water: dict = field(default_factory=dict)                         # area tag -> mark
    unreadable: list = field(default_factory=list)
    queued: dict = field(default_factory=lambda: defaultdict(Counter))     # link addr -> id -> copies
    staged: list = field(default_factory=list)                             # (name, dest) in out/
    staged_inodes: set = field(default_factory=set)
    pending: dict = field(default_factory=dict)                            # packet hash -> inbound name
    set_aside: list = field(default_factory=list)                          # (name, hash) of in/*.bad
    hidden: list = field(default_factory=list)
    flags: list = field(default_factory=list)                              # (path, text)
    listed_missing: list = field(default_factory=list)
    unlisted: list = field(default_factory=list)
    packet_problems: list = field(default_factory=list)
    unknown_ids: Counter = field(default_factory=Counter)
    counted: set = field(default_factory=set)                              # hashes of queued packets counted
    empty_bundles: int = 0
    spool_bytes: int = 0
    garbage_bytes: int = 0


# ---------------------------------------------------------------------------
# Failures
# ---------------------------------------------------------------------------

class Failure(Exception):
    pass


class Report:
    """Failures, each printed once with the seed, the day, the run and the message."""

    def __init__(self, seed, keep_going):
        self.seed = seed
        self.keep_going = keep_going
        self.failures = []
        self.reported = set()
        self.day = 0
        self.run = None        # the RunResult the checks are about
        self.log = ""

    def fail(self, check, text, ident=None, key=None, history=""):
        if (check, ident, key) in self.reported:
            return
        self.reported.add((check, ident, key))
        where = f"day {self.day + 1}"
        if self.run:
            where += f" run {self.run.number} ({self.run.when:%Y-%m-%d %H:%M %a})"
        line = f"FAIL seed={self.seed} {where} [{check}]" + (f" message {ident}" if ident else "") + f": {text}"
        line += history
        if self.run:
            line += f"\n     log of the run: {self.log}"
        self.failures.append(line)
        print(line, flush=True)
        if not self.keep_going:
            raise Failure(line)


# ---------------------------------------------------------------------------
# The hub's spool and its runs
# ---------------------------------------------------------------------------

@dataclass
class RunResult:
    number: int
    when: datetime.datetime
    status: int           # exit status, or -signal
    killed: bool
    full_disk: bool
    seconds: float
    own_kb: int           # peak anonymous memory (memwatch), 0 when not measured
    rss_kb: int           # peak resident size, shared library pages included, 0 when not measured
    log: str
    busy: list            # links whose .bsy the soak held during the run

    @property
    def interrupted(self):
        """Killed, out of disk space, or failed: a rerun may send or keep things again."""
        return self.killed or self.full_disk or self.status != 0

    def last_code(self):
        codes = re.findall(r"^([A-Z]{3}\d{3})", self.log, re.M)
        return codes[-1] if codes else ""


class Hub:
    """The spool (a small tmpfs where mount is allowed), its configuration, and runs of ulvane in it."""

    def __init__(self, args, work):
        self.program = args.bin
        self.memwatch = args.memwatch
        self.faketime = args.faketime
        self.spool = os.path.join(work, "spool")
        self.logs = os.path.join(work, "logs")
        self.binkley = os.path.join(self.spool, "outb")
        self.spool_mib = args.spool_mib
        self.allow_mount = not args.no_mount
        self.sanitized = args.sanitized
        self.mounted = False
        os.makedirs(self.spool)
        os.makedirs(self.logs)

    def path(self, *parts):
        return os.path.join(self.spool, *parts)

    def set_up(self):
        if self.allow_mount and os.geteuid() == 0:
            r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={self.spool_mib}m", "tmpfs", self.spool],
                               capture_output=True)
            self.mounted = r.returncode == 0
        for d in ("in", "out", "outb", "areas"):
            os.makedirs(self.path(d), exist_ok=True)
        for area in STORED_AREAS:
            if area.kind == "msg":
                os.makedirs(self.path(area.path), exist_ok=True)
        with open(self.path("ULVANE.CFG"), "w") as f:
            # Syncing is cheap on a tmpfs; on a shared disk it would only slow the soak down.
            f.write(config_text(self.binkley, sync=self.mounted))

    def tear_down(self, keep_copy):
        if self.mounted:
            if keep_copy:
                shutil.copytree(self.spool, self.spool + "-copy", symlinks=True)
            subprocess.run(["umount", "-l", self.spool], capture_output=True)
            self.mounted = False

    def log_path(self, number):
        return os.path.join(self.logs, f"run{number:05d}.log")

    def run(self, number, when, kill_after=None, disk_left=None, busy=()):
        """One run at the simulated time when; killed after kill_after seconds, with disk_left
        bytes free, while the soak holds the .bsy flags of the busy links."""
        flags = [self.hold_flag(link) for link in busy]
        ballast = self.fill_disk(disk_left) if disk_left is not None else None
        # A sanitized build must not refuse to run behind the preloaded libfaketime.
        env = dict(os.environ, TZ="UTC", LD_PRELOAD=self.faketime, FAKETIME=when.strftime("@%Y-%m-%d %H:%M:%S"),
                   DONT_FAKE_MONOTONIC="1",
                   ASAN_OPTIONS="verify_asan_link_order=0:" + os.environ.get("ASAN_OPTIONS", ""))
        memory_path = os.path.join(self.logs, "memory")
        command = [self.program, "-cULVANE.CFG", "-pin/*.pkt", "-rin/*.bad"]
        if self.memwatch:
            command = [self.memwatch, memory_path] + command
        clear_faketime_leftovers()
        started = time.monotonic()
        with open(self.log_path(number), "wb") as log:
            proc = subprocess.Popen(command, cwd=self.spool, stdout=log, stderr=subprocess.STDOUT, env=env,
                                    start_new_session=True)
            if kill_after is not None:
                time.sleep(kill_after)
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            status = proc.wait()
            reap_orphans(proc.pid)
        seconds = time.monotonic() - started
        own_kb, rss_kb = self.read_memory(memory_path, status)
        if ballast:
            os.unlink(ballast)
        for flag_path in flags:
            os.unlink(flag_path)
        with open(self.log_path(number), "rb") as f:
            log_text = f.read().decode("latin-1")
        result = RunResult(number, when, status, status == -signal.SIGKILL, disk_left is not None, seconds, own_kb,
                           rss_kb, log_text, list(busy))
        with open(os.path.join(self.logs, "runs.tsv"), "a") as f:
            f.write(f"{number}\t{when:%Y-%m-%d %H:%M:%S}\t{status}\t{'killed' if result.killed else ''}"
                    f"{'full disk' if result.full_disk else ''}\t{own_kb}\t{rss_kb}\t{seconds:.3f}\t{result.last_code()}\n")
        return result

    @staticmethod
    def read_memory(path, status):
        """The run's peak anonymous memory and peak resident size in KiB, (0, 0) when not measured."""
        if not os.path.exists(path):
            return 0, 0
        with open(path) as f:
            report = dict(line.split() for line in f if len(line.split()) == 2)
        os.unlink(path)
        if status < 0:
            return 0, 0
        return int(report.get("anon_kib", 0)), int(report.get("hwm_kib", 0))

    def hold_flag(self, link):
        """The link is busy: a .bsy flag with a live process id, ours."""
        d, base = link_place(self.binkley, link.addr)
        os.makedirs(d, exist_ok=True)
        flag_path = os.path.join(d, base + ".bsy")
        with open(flag_path, "w") as f:
            f.write(f"{os.getpid()}\n")
        return flag_path

    def fill_disk(self, left):
        st = os.statvfs(self.spool)
        remaining = max(0, st.f_bavail * st.f_frsize - left)
        path = self.path("ballast")
        with open(path, "wb", buffering=0) as f:
            chunk = b"\0" * (1 << 20)
            try:
                while remaining > 0:
                    remaining -= f.write(chunk[:min(len(chunk), remaining)])
            except OSError:
                pass
        return path


# ---------------------------------------------------------------------------
# Traffic: what the links send, and what the sysop writes
# ---------------------------------------------------------------------------

class Traffic:
    """Makes messages into the ledger and puts them into the inbound as the links send them.

    Everything is drawn from plan, so that a seed gives the same mail whatever the kills hit;
    the copies sent in answer to a cut run come from a generator of their own."""

    WORDS = ["hub", "node", "echo", "tosser", "packet", "mail", "point", "zone", "net", "bundle", "link",
             "sysop", "binkley", "squish", "outbound", "inbound", "seen-by", "path", "origin", "tear"]

    def __init__(self, ledger, hub, seed):
        self.ledger = ledger
        self.hub = hub
        self.plan = random.Random(seed)
        self.answers = random.Random(seed * 1299709 + 3)
        self.pkt_serial = self.plan.randrange(0x10000000, 0x20000000)
        self.msg_serial = self.plan.randrange(0x100000, 0x200000)
        self.next_run = 1     # arrivals are placed before this run

    # ---- texts ----

    def packet_name(self):
        self.pkt_serial += 7   # not drawn: how many packets a run gets depends on what a kill hit
        return f"{self.pkt_serial:08x}.pkt"

    def new_msgid(self, addr):
        self.msg_serial += 1
        return f"{addr} {self.msg_serial:08x}"

    def body(self, ident, rng):
        lines = [f"SOAKID={ident}"]
        for _ in range(rng.randint(1, 5)):
            lines.append(" ".join(rng.choice(self.WORDS) for _ in range(rng.randint(3, 12))))
        lines.append(f"SOAKEND={ident}")
        return "\r".join(lines) + "\r"

    def echo_text(self, area_tag, msgid, ident, origin, seenby, path, rng):
        t = f"AREA:{area_tag}\r\x01MSGID: {msgid}\r" + self.body(ident, rng)
        t += f"--- soak\r * Origin: A soak system ({origin})\r"
        t += "SEEN-BY: " + " ".join(f"{n}/{f}" for n, f in sorted(seenby)) + "\r"
        t += "\x01PATH: " + " ".join(f"{n}/{f}" for n, f in path) + "\r"
        return t.encode("latin-1")

    @staticmethod
    def far_node(rng):
        return Addr(2, rng.choice([5020, 5030, 463, 280]), rng.randint(1, 999))

    @staticmethod
    def packed_echo(sender, when, ident, text):
        # A point packs its mail as its boss node.
        return packed_message(sender if not sender.point else HUB, HUB, when, "All", "Soak Sender",
                              f"Soak echo {ident}", text)

    # ---- messages ----

    def new_echo(self, sender, area_tag, when, kind=ECHO, reason=""):
        """A new echomail from sender (a link, or a stranger): (message, SEEN-BY, packed bytes)."""
        area = AREAS.get(area_tag)
        if sender == LINKS["uplink"].addr:
            origin = self.far_node(self.plan)
            seenby = {origin.netnode, sender.netnode}
            if area and self.plan.random() < 0.25:   # a downlink that has it already
                other = LINKS[self.plan.choice(area.links)].addr
                if not other.point:
                    seenby.add(other.netnode)
            path = [origin.netnode, sender.netnode]
        elif sender.point:
            origin, seenby, path = sender, {HUB.netnode}, [HUB.netnode]
        else:
            origin, seenby, path = sender, {sender.netnode}, [sender.netnode]
        m = self.ledger.new(kind, area=area, reason=reason, origin=origin, msgid=self.new_msgid(origin))
        text = self.echo_text(area_tag, m.msgid, m.id, origin, seenby, path, self.plan)
        return m, frozenset(seenby), self.packed_echo(sender, when, m.id, text)

    def resend(self, m, sender, when, rng):
        """A copy of m as a second link sends it: it came to that link another way."""
        far = self.far_node(rng)
        own = sender.netnode if not sender.point else HUB.netnode
        seenby = {m.origin.netnode, far.netnode, own}
        path = [m.origin.netnode, far.netnode, own]
        text = self.echo_text(m.area.tag, m.msgid, m.id, m.origin, seenby, path, rng)
        return frozenset(seenby), self.packed_echo(sender, when, m.id, text)

    NETMAIL_TARGETS = {   # name -> (destination, addressee, the link that gets a copy)
        "hub": (HUB, "Hub Admin", None),
        "sysop": (HUB, POINT_NAME, LINKS["point"].addr),
        "bravo": (LINKS["bravo"].addr, "Bravo Sysop", LINKS["bravo"].addr),
        "alpha": (LINKS["alpha"].addr, "Alpha Sysop", LINKS["alpha"].addr),
        "uplink": (LINKS["uplink"].addr, "Uplink Sysop", LINKS["uplink"].addr),
        "world": (Addr(2, 5020, 1), "Far Away", LINKS["uplink"].addr),
        "zulu": (LINKS["zulu"].addr, "Zulu Sysop", LINKS["zulu"].addr),
    }

    def new_netmail(self, sender, when):
        """Netmail to the hub, to the point behind it, or through it: (message, packed bytes)."""
        if sender == LINKS["uplink"].addr:
            choice = self.plan.choice(["hub", "sysop", "bravo", "alpha"])
        elif sender == LINKS["charlie"].addr:
            choice = self.plan.choice(["world", "zulu", "hub"])
        elif sender.point:
            choice = "uplink"
        else:
            choice = self.plan.choice(["bravo" if sender != LINKS["bravo"].addr else "alpha", "hub", "world"])
        target, to, route = self.NETMAIL_TARGETS[choice]
        origin = self.far_node(self.plan) if sender == LINKS["uplink"].addr else sender
        m = self.ledger.new(NET, route=route)
        kludges = ""
        if target.zone != origin.zone:
            kludges += f"\x01INTL {target.zone}:{target.net}/{target.node} {origin.zone}:{origin.net}/{origin.node}\r"
        if origin.point:
            kludges += f"\x01FMPT {origin.point}\r"
        kludges += f"\x01MSGID: {self.new_msgid(origin)}\r"
        text = (kludges + self.body(m.id, self.plan)).encode("latin-1")
        src = Addr(origin.zone, origin.net, origin.node) if not origin.point else HUB
        dest = target if target.zone == HUB.zone else HUB   # INTL names the other zone
        return m, packed_message(src, dest, when, to, "Soak Writer", f"Soak netmail {m.id}", text, attr=1)

    # ---- into the inbound ----

    def place(self, name, data):
        with open(self.hub.path("in", name), "xb") as f:
            f.write(data)
        self.ledger.names[sha(data)] = name

    @staticmethod
    def packet_bytes(sender, when, messages, password=None):
        link = LINK_BY_ADDR.get(sender)
        pw = password if password is not None else link.password if link else ""
        return packet_header(sender, HUB, when, pw) + b"".join(messages) + b"\0\0"

    def deliver(self, sender, when, packets, bundle):
        """Puts packets into the inbound, bare or as one bundle NNNNnnnn.<dd><n>."""
        if bundle and packets:
            base = f"{(sender.net - HUB.net) & 0xFFFF:04x}{(sender.node - HUB.node) & 0xFFFF:04x}"
            day = WEEKDAYS[when.weekday()]
            for letter in "0123456789abcdefghijklmnopqrstuvwxyz":
                name = f"{base}.{day}{letter}"
                if not os.path.exists(self.hub.path("in", name)):
                    members = [(self.packet_name(), p) for p in packets]
                    self.place(name, zip_bundle(members))
                    for member, p in members:
                        self.ledger.names[sha(p)] = f"{name}:{member}"
                    return
        for p in packets:
            self.place(self.packet_name(), p)

    def arrive(self, m, sender, seenby, packet, answer=False):
        m.arrivals.append(Arrival(sender, seenby, self.next_run, sha(packet), answer=answer))

    # ---- a run's mail ----

    def for_run(self, when, busy_day):
        """New mail before a run, from every link that called, and local mail for the scan."""
        scale = 1.0 if busy_day else 1.6
        recent = [m for m in self.ledger.of_kind(ECHO) if m.area and m.id > self.ledger.next_id - 400]
        for link in LINKS.values():
            chance = 0.85 if link.name == "uplink" else 0.3
            if self.plan.random() > chance * scale:
                continue
            count = self.plan.randint(1, 3) if link.name == "uplink" else 1
            packets = [self.link_packet(link, when, recent) for _ in range(count)]
            bundle = link.pack == "zip" and self.plan.random() < 0.8
            self.deliver(link.addr, when, [p for p in packets if p], bundle)
        if self.plan.random() < 0.08 * scale:
            self.stranger_packet(when)
        if self.plan.random() < 0.05 * scale:
            self.damaged_packet(when)
        if self.plan.random() < 0.03 * scale:
            self.wrong_password_packet(when)
        if self.plan.random() < 0.35 * scale:
            for _ in range(self.plan.randint(1, 2)):
                self.write_local(when)

    def link_packet(self, link, when, recent):
        """One packet from link: its own echomail, re-sent copies, netmail, now and then bad mail."""
        made = []   # (message, SEEN-BY, packed bytes)
        resent = set()
        areas = [a.tag for a in AREAS.values() if link.name in a.links]
        for _ in range(self.plan.randint(3, 10) if link.name == "uplink" else self.plan.randint(1, 4)):
            r = self.plan.random()
            if r < 0.12:
                m, data = self.new_netmail(link.addr, when)
                made.append((m, frozenset(), data))
            elif r < 0.22 and recent:
                m = self.plan.choice(recent)
                seenby, data = self.resend(m, link.addr, when, self.plan)
                if link.name in m.area.links and all(a.link != link.addr for a in m.arrivals) and m.id not in resent:
                    resent.add(m.id)
                    made.append((m, seenby, data))
            elif r < 0.25 and link.name == "uplink":
                made.append(self.new_echo(link.addr, self.plan.choice(UNKNOWN_AREAS), when, BAD, "unknown area"))
            elif r < 0.27 and link.name == "bravo":
                made.append(self.new_echo(link.addr, LOCAL_AREA.tag, when, BAD, "sender not linked"))
            else:
                made.append(self.new_echo(link.addr, self.plan.choice(areas), when))
        if not made:
            return None
        packet = self.packet_bytes(link.addr, when, [data for _, _, data in made])
        for m, seenby, _ in made:
            self.arrive(m, link.addr, seenby, packet)
        return packet

    def stranger_packet(self, when):
        m, seenby, data = self.new_echo(STRANGER, "FIDO.SQ", when, BAD, "sender not linked")
        packet = self.packet_bytes(STRANGER, when, [data])
        self.arrive(m, STRANGER, seenby, packet)
        self.place(self.packet_name(), packet)

    def damaged_packet(self, when):
        """Two good messages, then one whose text does not end in the file."""
        link = LINKS["alpha"]
        good = [self.new_echo(link.addr, "FIDO.SQ", when) for _ in range(2)]
        cut = self.ledger.new(REJECTED)
        whole = self.packed_echo(link.addr, when, cut.id, f"AREA:FIDO.SQ\rSOAKID={cut.id}\rcut short".encode())
        packet = packet_header(link.addr, HUB, when, link.password) + b"".join(d for _, _, d in good) + whole[:-1]
        for m, seenby, _ in good:
            self.arrive(m, link.addr, seenby, packet)
        self.arrive(cut, link.addr, frozenset(), packet)
        self.ledger.refused.add(sha(packet))
        self.place(self.packet_name(), packet)

    def wrong_password_packet(self, when):
        link = LINKS["charlie"]
        m, seenby, data = self.new_echo(link.addr, "OTHER.MSG", when, REJECTED)
        packet = self.packet_bytes(link.addr, when, [data], password="WRONG")
        self.arrive(m, link.addr, seenby, packet)
        self.ledger.refused.add(sha(packet))
        self.place(self.packet_name(), packet)

    def write_local(self, when):
        """A message written on the hub into a *.MSG echo area, with the Local attribute, for the scan."""
        d = self.hub.path(LOCAL_AREA.path)
        numbers = [int(n.split(".")[0]) for n in os.listdir(d) if re.fullmatch(r"\d+\.msg", n, re.I)]
        number = max(numbers + [1]) + 1
        m = self.ledger.new(LOCAL, area=LOCAL_AREA, number=number, written=self.next_run)
        text = f"\x01MSGID: {self.new_msgid(HUB)}\r" + self.body(m.id, self.plan)
        text += f"--- soak\r * Origin: The soak hub ({HUB})\r"
        data = msg_file("Hub Sysop", "All", f"Soak local {m.id}", when, HUB, HUB, 0x0100, text.encode())
        with open(os.path.join(d, f"{number}.msg"), "xb") as f:
            f.write(data)

    def answer_cut_run(self, when, pending):
        """After a run cut short: copies from a second link of echomail whose packet is still in
        the inbound, in packets whose names sort before it, so that the rerun tosses them first."""
        for packet_hash, name in sorted(pending.items(), key=lambda kv: kv[1]):
            waiting = [m for m in self.ledger.of_kind(ECHO)
                       if len(m.arrivals) == 1 and m.arrivals[0].packet == packet_hash]
            waiting.sort(key=lambda m: (m.evidence is None, m.id))   # what the hub has surely seen first
            by_sender = defaultdict(list)
            for m in waiting[:3]:
                others = [LINKS[n].addr for n in m.area.links if LINKS[n].addr != m.arrivals[0].link]
                if others:
                    by_sender[self.answers.choice(others)].append(m)
            for sender, copies in sorted(by_sender.items()):
                made = [(m,) + self.resend(m, sender, when, self.answers) for m in copies]
                packet = self.packet_bytes(sender, when, [data for _, _, data in made])
                for m, seenby, _ in made:
                    self.arrive(m, sender, seenby, packet, answer=True)
                self.place(self.name_before(name), packet)

    def name_before(self, name):
        """A free packet name that the toss takes before name."""
        stem = name.lower().rsplit(".", 1)[0]
        digits = "0123456789abcdefghijklmnopqrstuvwxyz"
        for i in range(len(stem) - 1, -1, -1):
            for c in digits[:digits.find(stem[i])] if stem[i] in digits else "":
                candidate = stem[:i] + c + stem[i + 1:] + ".pkt"
                if not os.path.exists(self.hub.path("in", candidate)):
                    return candidate
        return f"0{self.next_run:07d}.pkt"


# ---------------------------------------------------------------------------
# The mailer
# ---------------------------------------------------------------------------

class Mailer:
    """Plays binkd between runs: sends what a link's flow files list, then deletes (^),
    truncates (#) or keeps each file, and removes the flow file. A link with a .bsy is
    not served; hold links only when they call."""

    def __init__(self, binkley, seed, report):
        self.binkley = binkley
        self.rng = random.Random(seed * 104729 + 2)
        self.report = report
        self.received = defaultdict(Counter)   # link addr -> message id -> copies sent to it
        self.copies = 0
        self.binkd = None   # a RealBinkd on the days Debian's binkd is the mailer

    def round(self, when, hold_calls):
        for link in LINKS.values():
            if link.flavour == "hold":
                if link.name not in hold_calls:
                    continue
                hold_calls.discard(link.name)
            elif self.rng.random() < 0.15:
                continue   # the link did not answer this time
            self.session(link, when)

    def session(self, link, when):
        d, base = link_place(self.binkley, link.addr)
        if os.path.exists(os.path.join(d, base + ".bsy")):
            return
        if self.binkd:
            for name, data in self.binkd.call(link):
                self.receive(link, name, data)
            return
        for letter in "icdfh":
            flow = os.path.join(d, f"{base}.{letter}lo")
            if not os.path.exists(flow):
                continue
            for action, target in read_flow(flow):
                if action == "~" or not os.path.exists(target):
                    continue
                with open(target, "rb") as f:
                    self.receive(link, target, f.read())
                if action == "^":
                    os.unlink(target)
                elif action == "#":
                    os.truncate(target, 0)
                    os.utime(target, (when.timestamp(), when.timestamp()))
            os.unlink(flow)

    def receive(self, link, name, data):
        members = zip_members(data) if data[:4] == b"PK\x03\x04" else [(name, data)]
        if members is None:
            self.report.fail("packet", f"{link.name} got {name}, which does not read as a ZIP", key=name)
            return
        for member, packet_data in members:
            if not packet_data:
                continue
            where = f"{name}:{member}" if member != name else name
            p = read_packet(packet_data)
            self.check_packet(link, where, p)
            for ident in message_ids(p.texts):
                if ident is None:
                    self.report.fail("unknown", f"{link.name} got a message without a soak mark in {where}", key=where)
                    continue
                self.received[link.addr][ident] += 1
                self.copies += 1

    def check_packet(self, link, where, p):
        if p.problem:
            self.report.fail("packet", f"{where} sent to {link.name} is not whole: {p.problem}", key=where)
        if p.dest != link.addr:
            self.report.fail("packet", f"{where} sent to {link.name} is addressed to {p.dest}", key=where)
        if p.password.rstrip(b"\0") != link.password.encode():
            self.report.fail("packet", f"{where} sent to {link.name} carries the password {p.password!r}", key=where)


BINKD_PROGRAMS = ("/usr/sbin/binkd", "/usr/bin/binkd")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


class RealBinkd:
    """Debian's binkd as the mailer for a day: each link's binkd listens on loopback and
    receives into its own inbound; for a session the hub's binkd, knowing only that
    link, calls it once and carries over what the flow files list, marks and all."""

    def __init__(self, program, work, binkley, report):
        self.program = program
        self.work = os.path.join(work, "binkd")
        self.binkley = binkley
        self.report = report
        self.ports = {}
        self.servers = []

    @staticmethod
    def config(path, address, root, lines):
        for d in ("in", "tmp"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        with open(path, "w") as f:
            f.write(f"address {address}@fidonet\nsysname Soak\nsysop Sysop\nlocation Soak\n"
                    f"nodeinfo TCP,BINKP\nlog {root}/binkd.log\nloglevel 4\n"
                    f"inbound {root}/in\ntemp-inbound {root}/tmp\n" + lines)

    def start(self):
        for link in LINKS.values():
            root = os.path.join(self.work, link.name)
            port = self.ports[link.name] = free_port()
            cfg = os.path.join(root, "binkd.conf")
            os.makedirs(os.path.join(root, "outb"), exist_ok=True)
            self.config(cfg, link.addr, root, f"domain fidonet {root}/outb {link.addr.zone}\n"
                        f"iport {port}\nlisten 127.0.0.1\nnode {HUB}@fidonet - {link.password or '-'}\n")
            self.servers.append(subprocess.Popen([self.program, "-s", "-q", cfg], cwd=root, start_new_session=True,
                                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        deadline = time.monotonic() + 20
        while not all(accepts(p) for p in self.ports.values()):
            if time.monotonic() > deadline:
                raise RuntimeError("the links' binkd did not listen within 20 seconds")
            time.sleep(0.05)

    def stop(self):
        for server in self.servers:
            try:
                os.killpg(server.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            server.wait()
        self.servers = []

    def call(self, link):
        root = os.path.join(self.work, "hub")
        cfg = os.path.join(root, "binkd.conf")
        self.config(cfg, HUB, root, f"domain fidonet {self.binkley} {HUB.zone}\n"
                    f"node {link.addr}@fidonet 127.0.0.1:{self.ports[link.name]} {link.password or '-'}\n")
        try:
            subprocess.run([self.program, "-p", "-P", f"{link.addr}@fidonet", "-q", cfg], cwd=root, timeout=60,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        except subprocess.TimeoutExpired:
            self.report.fail("binkd", f"binkd's call to {link.name} did not end within 60 seconds", key=link.name)
        inbound = os.path.join(self.work, link.name, "in")
        got = []
        for name in sorted(os.listdir(inbound)):
            path = os.path.join(inbound, name)
            with open(path, "rb") as f:
                got.append((name, f.read()))
            os.unlink(path)
        return got


# ---------------------------------------------------------------------------
# Observing the hub after a run
# ---------------------------------------------------------------------------

class Observer:
    def __init__(self, hub, msgdump, ledger):
        self.hub = hub
        self.ledger = ledger
        self.areas = AreaReader(msgdump, hub.spool)

    def observe(self):
        o = Observation()
        self.read_areas(o)
        self.read_inbound(o)
        self.read_staging(o)
        self.read_binkley(o)
        self.measure_spool(o)
        return o

    def read_areas(self, o):
        for area in STORED_AREAS:
            dump = self.areas.read(area)
            if dump.status != 0:
                o.unreadable.append((area.tag, dump.output_tail))
            o.high_water[area.tag] = dump.high_water
            for d in dump.messages:
                if d.id is None:
                    continue
                if d.id not in self.ledger.messages:
                    o.unknown_ids[d.id] += 1
                o.numbers[(area.tag, d.number)] = d.id
                if not d.whole:
                    o.partial[d.id] += 1
                elif area is DUPEAREA:
                    o.dupes[d.id].append(d.dupe_from)
                elif area is BADAREA:
                    o.bad[d.id].append(d.bad)
                else:
                    o.stored[area.tag][d.id] += 1
            path = self.hub.path(area.path)
            if os.path.isdir(path):
                o.hidden += [os.path.join(path, n) for n in os.listdir(path) if n.startswith(".")]

    def read_inbound(self, o):
        """Packets still to toss (by hash), bundles still to unpack, packets set aside."""
        for name in sorted(os.listdir(self.hub.path("in"))):
            full = self.hub.path("in", name)
            if name.startswith("."):
                o.hidden.append(full)
                continue
            with open(full, "rb") as f:
                data = f.read()
            lower = name.lower()
            if lower.endswith(".pkt"):
                o.pending[sha(data)] = lower
            elif lower.endswith(".bad"):
                o.set_aside.append((name, sha(data)))
            elif re.fullmatch(r"[0-9a-f]{8}\.(mo|tu|we|th|fr|sa|su)[0-9a-z]", lower):
                for _, member in zip_members(data) or []:
                    o.pending[sha(member)] = lower

    def count_packet(self, o, link_addr, where, data):
        """Counts a queued packet's messages once, however many names it has."""
        h = sha(data)
        if h in o.counted:
            return
        o.counted.add(h)
        p = read_packet(data)
        if link_addr is None:
            link_addr = p.dest
        elif p.dest != link_addr:
            o.packet_problems.append(f"{where} lies with {link_addr} but is addressed to {p.dest}")
        for ident in message_ids(p.texts):
            if ident is None:
                o.packet_problems.append(f"{where} holds a message without a soak mark")
            else:
                o.queued[link_addr][ident] += 1

    def read_staging(self, o):
        for name in sorted(os.listdir(self.hub.path("out"))):
            full = self.hub.path("out", name)
            if name.startswith("."):
                o.hidden.append(full)
            elif name.lower().endswith(".pkt") and os.path.isfile(full):
                with open(full, "rb") as f:
                    data = f.read()
                o.staged.append((name, read_packet(data).dest))
                o.staged_inodes.add(os.stat(full).st_ino)
                self.count_packet(o, None, full, data)

    def read_binkley(self, o):
        listed = set()
        for d in outbound_dirs(self.hub.binkley):
            for name in sorted(os.listdir(d)):
                full = os.path.join(d, name)
                if name.startswith("."):
                    o.hidden.append(full)
                elif name.endswith(".bsy"):
                    with open(full) as f:
                        o.flags.append((full, f.read().strip()))
                elif FLOW_NAME.match(name):
                    listed |= self.read_flow_file(o, full)
        for d in outbound_dirs(self.hub.binkley):
            for name in sorted(os.listdir(d)):
                full = os.path.join(d, name)
                if name.startswith(".") or name.endswith(".bsy") or FLOW_NAME.match(name) or os.path.isdir(full):
                    continue
                if os.path.getsize(full) == 0:
                    o.empty_bundles += 1
                elif full not in listed and os.stat(full).st_ino not in o.staged_inodes:
                    o.unlisted.append(full)   # a second name of a staged packet is listed by the next run

    def read_flow_file(self, o, flow):
        link = link_of_flow(self.hub.binkley, flow)
        link_addr = link.addr if link else None
        listed = set()
        for action, target in read_flow(flow):
            if action == "~":
                continue
            listed.add(target)
            if not os.path.exists(target):
                o.listed_missing.append((flow, target))
                continue
            with open(target, "rb") as f:
                data = f.read()
            if data[:4] == b"PK\x03\x04":
                members = zip_members(data)
                if members is None:
                    o.packet_problems.append(f"{target} does not read as a ZIP")
                for member, packet_data in members or []:
                    self.count_packet(o, link_addr, f"{target}:{member}", packet_data)
            elif data:
                self.count_packet(o, link_addr, target, data)
        return listed

    def measure_spool(self, o):
        waste = set(o.hidden) | set(o.unlisted)
        tops = [self.hub.path("in"), self.hub.path("out")] + \
            [d for d in outbound_dirs(self.hub.binkley) if os.path.dirname(d) == self.hub.spool]
        for top in tops + [self.hub.path("areas")]:
            for dirpath, _, names in os.walk(top):
                for n in names:
                    full = os.path.join(dirpath, n)
                    size = os.path.getsize(full)
                    o.spool_bytes += size
                    if full in waste:
                        o.garbage_bytes += size
        if os.path.exists(self.hub.path("dupes.dat")):
            o.spool_bytes += os.path.getsize(self.hub.path("dupes.dat"))


# ---------------------------------------------------------------------------
# The invariants
# ---------------------------------------------------------------------------

class Checker:
    """Holds what the hub left after a run against the ledger."""

    def __init__(self, ledger, mailer, report, hub):
        self.ledger = ledger
        self.mailer = mailer
        self.report = report
        self.hub = hub
        self.runs = []
        self.cut_runs = []            # numbers of the runs cut short, in order
        self.first_held = {}          # (link, id) -> run after which the link first held a copy
        self.held_max = Counter()     # (link, id) -> most copies held at once
        self.window_copies = 0        # second copies after a run cut short, as the README allows
        self.kept_again = set()       # (id, link): kept in the dupe area again by a rerun
        self.again_stored = set()     # ids stored twice from a packet set aside and given back
        self.staged_since = {}        # staged name -> first seen at
        self.hidden_age = Counter()   # hidden file -> clean runs it has outlived
        self.own_baseline = 0

    def fail(self, check, text, m=None, key=None):
        self.report.fail(check, text, m.id if m else None, key, self.history(m) if m else "")

    def history(self, m):
        """How a message came in, for a failure's text."""
        lines = [f"from {a.link} in {self.ledger.names.get(a.packet, '?')} before run {a.run}, gone after run {a.done}"
                 + (" (sent in answer to a cut run)" if a.answer else "")
                 + (" (a packet the hub sets aside: damaged or refused)" if a.packet in self.ledger.refused else "")
                 for a in m.arrivals]
        if m.evidence:
            lines.append(f"first seen by the hub after run {m.evidence}")
        first = min((a.run for a in m.arrivals), default=0)
        cut = [f"{r.number} ({'killed' if r.killed else 'full disk' if r.full_disk else f'status {r.status}'})"
               for r in self.runs if r.number >= first and r.interrupted]
        if cut:
            lines.append("runs cut short since: " + ", ".join(cut))
        return "".join("\n       " + line for line in lines)

    # ---- after every run ----

    def after_run(self, result, o, first_day):
        self.runs.append(result)
        if result.interrupted:
            self.cut_runs.append(result.number)
        self.check(result, o, first_day)

    def check(self, result, o, first_day):
        self.count_holdings(o)
        self.note_progress(result.number, o)
        for ident in o.unknown_ids:
            self.report.fail("unknown", "an area holds a message the soak never made", ident)
        for m in self.ledger.messages.values():
            {ECHO: self.check_echo, BAD: self.check_bad, NET: self.check_net, LOCAL: self.check_local,
             REJECTED: self.check_rejected}[m.kind](m, o)
        self.check_copies(result.number, o)
        self.check_files(result, o)
        self.check_stuck(result, o)
        if not result.interrupted:
            self.check_clean_run(result, o)
            self.check_memory(result, first_day)

    def note_progress(self, run, o):
        """Which arrivals are tossed, and since when the hub has surely seen each echomail."""
        held = self.holding
        for m in self.ledger.messages.values():
            for a in m.arrivals:
                if a.done is None and a.packet not in o.pending and a.run <= run:
                    a.done = run
            if m.evidence is None and m.kind == ECHO:
                # A key goes into the dupe base before its message is stored or sent on.
                if (m.id in held or any(c[m.id] for c in o.stored.values()) or o.partial[m.id]
                        or o.dupes.get(m.id) or any(a.done for a in m.arrivals)):
                    m.evidence = run

    def count_holdings(self, o):
        """Copies each link has received or has waiting for it, by message."""
        self.holding = defaultdict(Counter)
        for counters in (self.mailer.received, o.queued):
            for link_addr, counter in counters.items():
                for ident, n in counter.items():
                    if n:
                        self.holding[ident][link_addr] += n

    def held(self, o, link_addr, ident):
        return self.holding[ident][link_addr] if ident in self.holding else 0

    def holders(self, o, ident):
        return self.holding.get(ident, {})

    def cut_short(self, a):
        """The arrival's packet lay in the inbound when a run was cut short."""
        i = bisect.bisect_left(self.cut_runs, a.run)
        return i < len(self.cut_runs) and (a.done is None or self.cut_runs[i] < a.done)

    # ---- messages ----

    def stored_elsewhere(self, m, o, allowed):
        for tag, counter in o.stored.items():
            if counter[m.id] and tag not in allowed:
                self.fail("stored", f"{m.kind} stored in {tag}", m)
        if m.kind != BAD and o.bad.get(m.id):
            self.fail("bad", f"{m.kind} kept in the bad area: {o.bad[m.id]}", m)
        if m.kind != ECHO and o.dupes.get(m.id):
            self.fail("dupe", f"{m.kind} kept in the dupe area", m)

    def check_echo(self, m, o):
        """Stored once; every copy after the first kept in the dupe area; sent on as the first said."""
        tag = m.area.tag
        stored = o.stored[tag][m.id]
        done = [a for a in m.arrivals if a.done]
        self.stored_elsewhere(m, o, {tag})
        if stored > 1:
            self.fail("stored-twice", f"stored {stored} times in {tag}", m)
        if done and m.area.kind != "passthru" and stored == 0:
            self.fail("lost", f"its packet is gone but it is not in {tag}", m)
        kept = self.check_dupes_kept(m, o)
        taken = [a for a in done if not kept[a.link]]
        if len(taken) > 1:
            self.fail("dupe-through", "copies from " + " and ".join(str(a.link) for a in taken)
                      + " were both taken as new (no dupe kept for either)", m)
        candidates = m.candidates()
        winner = taken[0] if len(taken) == 1 else None
        if winner and winner not in candidates:
            self.fail_dupe_through(m, o, winner, candidates[0])
            return
        if not taken and done:
            # A run cut short after recording its packet's keys but before removing it: the rerun
            # keeps that packet's own copy in the dupe area as well.
            again = [a for a in done if kept[a.link] == 1 and self.cut_short(a) and a in candidates]
            if len(again) == 1:
                winner = again[0]
                self.kept_again.add((m.id, winner.link))
            elif not again and len(done) == len(m.arrivals):
                self.fail("lost", "every copy went to the dupe area", m)
        self.check_recipients(m, o, winner, candidates)

    def check_dupes_kept(self, m, o):
        """The copies kept in the dupe area, per sending link."""
        kept = Counter(o.dupes.get(m.id, []))
        senders = {a.link: a for a in m.arrivals}
        for sender, n in kept.items():
            a = senders.get(sender)
            if a is None:
                self.fail("dupe", f"kept in the dupe area FROM {sender}, which never sent it", m)
            elif n == 2 and self.cut_short(a):
                self.kept_again.add((m.id, sender))   # by the cut run, and again by the rerun
            elif n > 1:
                self.fail("dupe-twice", f"the copy from {sender} kept {n} times in the dupe area", m)
        return kept

    def fail_dupe_through(self, m, o, winner, first):
        should = echo_recipients(m.area, first.link, first.seenby)
        wrong = sorted(str(a) for a in self.holders(o, m.id) if a not in should)
        self.fail("dupe-through",
                  f"the copy {winner.link} re-sent (run {winner.run}) was taken as new, though the hub had seen the "
                  f"one from {first.link} (run {first.run}) first; that one went to the dupe area"
                  + (f"; links that got it and should not: {', '.join(wrong)}" if wrong else ""), m)

    def check_recipients(self, m, o, winner, candidates):
        if winner:
            expected = echo_recipients(m.area, winner.link, winner.seenby)
        else:
            expected = set().union(set(), *(echo_recipients(m.area, a.link, a.seenby) for a in candidates))
        for link_addr, n in self.holders(o, m.id).items():
            if link_addr not in expected:
                self.fail("wrong-link", f"{LINK_BY_ADDR[link_addr].name} ({link_addr}) holds {n} copies; it should "
                          f"get none (taken from {winner.link if winner else '?'})", m, link_addr)
        if winner and winner.done:
            for link_addr in expected:
                if not self.held(o, link_addr, m.id):
                    self.fail("missing", f"{LINK_BY_ADDR[link_addr].name} ({link_addr}) never got it, though its "
                              f"packet was tossed in run {winner.done}", m, link_addr)

    def check_bad(self, m, o):
        self.stored_elsewhere(m, o, set())
        kept = o.bad.get(m.id, [])
        a = m.arrivals[0]
        if len(kept) > 1 and a.packet in self.ledger.given_back:
            self.again_stored.add(m.id)
        elif len(kept) > 1:
            self.fail("bad-twice", f"kept {len(kept)} times in the bad area", m)
        if a.done and not kept:
            self.fail("lost", "bad mail neither kept in the bad area nor anywhere else", m)
        for reason, sender in kept:
            if reason != m.reason or sender != a.link:
                self.fail("bad", f"kept with '{reason}; FROM {sender}', expected '{m.reason}; FROM {a.link}'", m)
        for link_addr in self.holders(o, m.id):
            self.fail("wrong-link", f"bad mail was sent to {link_addr}", m, link_addr)

    def check_net(self, m, o):
        self.stored_elsewhere(m, o, {NETAREA.tag})
        stored = o.stored[NETAREA.tag][m.id]
        a = m.arrivals[0]
        if stored > 1 and a.packet in self.ledger.given_back:
            self.again_stored.add(m.id)
        elif stored > 1:
            self.fail("net-twice", f"netmail stored {stored} times in the NetArea", m)
        if a.done and not stored:
            self.fail("lost", "netmail not stored", m)
        for link_addr in self.holders(o, m.id):
            if link_addr != m.route:
                self.fail("wrong-link", f"netmail for {m.route} sent to {link_addr}", m, link_addr)
        if a.done and m.route and not self.held(o, m.route, m.id):
            self.fail("missing", f"netmail never routed to {m.route}", m, m.route)

    def check_local(self, m, o):
        self.stored_elsewhere(m, o, {LOCAL_AREA.tag})
        if o.stored[LOCAL_AREA.tag][m.id] != 1 or o.numbers.get((LOCAL_AREA.tag, m.number)) != m.id:
            self.fail("local", f"the local message {m.number}.msg is no longer whole in its area", m)
        mark = o.high_water.get(LOCAL_AREA.tag, 0)
        expected = echo_recipients(m.area, HUB, ())
        for link_addr in self.holders(o, m.id):
            if link_addr not in expected:
                self.fail("wrong-link", f"local echomail sent to {link_addr}", m, link_addr)
        if mark >= m.number:   # a *.MSG area keeps no Scanned bit: the high-water mark tells
            for link_addr in expected:
                if not self.held(o, link_addr, m.id):
                    self.fail("missing", f"local echomail scanned but never sent to {link_addr}", m, link_addr)
        elif not self.runs[-1].interrupted and self.runs[-1].number >= m.written:
            self.fail("local", f"a clean run left the local message {m.number}.msg unscanned (high-water "
                      f"mark {mark})", m)

    def check_rejected(self, m, o):
        self.stored_elsewhere(m, o, set())
        for link_addr in self.holders(o, m.id):
            self.fail("rejected", f"a message of a refused packet was sent to {link_addr}", m, link_addr)

    def check_copies(self, run, o):
        """A link holds a second copy only when a run was cut short since it got the first."""
        for ident, links in self.holding.items():
            for link_addr, n in links.items():
                key = (link_addr, ident)
                if key not in self.first_held:
                    self.first_held[key] = run
                before = max(1, self.held_max[key])
                if n <= before:
                    continue
                self.held_max[key] = n
                first = self.first_held[key]
                if bisect.bisect_left(self.cut_runs, first) < bisect.bisect_left(self.cut_runs, run):
                    self.window_copies += n - before
                else:
                    self.fail("sent-twice", f"{LINK_BY_ADDR[link_addr].name} ({link_addr}) holds {n} copies, the "
                              f"first since run {first}, with no run cut short in between",
                              self.ledger.messages.get(ident), link_addr)

    # ---- the hub's files ----

    def check_files(self, result, o):
        for tag, tail in o.unreadable:
            self.fail("unreadable", f"ulvane-msgdump cannot read {tag}: ...{tail[-200:]}", key=tag)
        for problem in o.packet_problems:
            self.fail("packet", problem, key=problem)
        for flow, target in o.listed_missing:
            self.fail("flow", f"{flow} lists {target}, which is missing", key=target)

    def check_clean_run(self, result, o):
        rel = lambda p: os.path.relpath(p, self.hub.spool)
        for flag_path, text in o.flags:
            # The soak's own flags of busy links are gone by now: what is left is a run's.
            state = "alive" if pid_alive(text) else "gone"
            self.fail("flag-left", f"{rel(flag_path)} (pid {text}, {state}) is still there after a clean run",
                      key=flag_path)
        if len(o.hidden) > HIDDEN_LIMIT:
            names = ", ".join(rel(h) for h in o.hidden[:6])
            self.fail("temp-files", f"{len(o.hidden)} hidden files after a clean run: {names}", key=len(o.hidden))
        self.hidden_age = Counter({h: self.hidden_age[h] + 1 for h in o.hidden})
        for h, age in self.hidden_age.items():
            if age > HIDDEN_RUNS:
                self.fail("temp-files", f"{rel(h)} has outlived {HIDDEN_RUNS} clean runs", key=h)
        if o.pending:
            self.fail("pending", f"a clean run left {len(o.pending)} packets in the inbound: "
                      + ", ".join(sorted(set(o.pending.values()))[:4]), key=result.number)
        for name in o.unlisted:
            self.fail("unlisted", f"{rel(name)} lies in the Binkley outbound, listed in no flow file", key=name)
        if o.garbage_bytes > GARBAGE_LIMIT:
            self.fail("spool", f"{o.garbage_bytes} bytes of the spool are files no one will send", key=result.number)

    def check_stuck(self, result, o):
        """The same failure twice in a row, or staged mail of a link that is not busy waiting a day."""
        if not result.killed and not result.full_disk and result.status != 0:
            previous = [r for r in self.runs[:-1] if not r.killed and not r.full_disk]
            if previous and previous[-1].status != 0 and previous[-1].last_code() == result.last_code():
                self.fail("stuck", f"two runs in a row failed with {result.last_code()} (runs "
                          f"{previous[-1].number} and {result.number})", key=result.last_code())
        busy = {link.addr for link in result.busy}
        since = {}
        for name, dest in o.staged:
            since[name] = self.staged_since.get(name, result.when)
            if dest not in busy and not result.interrupted and result.when - since[name] > datetime.timedelta(days=1):
                self.fail("stuck", f"out/{name} for {dest} has waited since {since[name]:%Y-%m-%d %H:%M} to be "
                          "handed over", key=name)
        self.staged_since = since

    def check_memory(self, result, first_day):
        if self.hub.sanitized:
            return  # the sanitizer's shadow memory is no measure of the run's own
        if result.own_kb >= MEMORY_LIMIT_KB:
            self.fail("memory", f"own memory {result.own_kb} KiB at its peak, not under {MEMORY_LIMIT_KB} KiB",
                      key=result.number)
        if first_day:
            self.own_baseline = max(self.own_baseline, result.own_kb)
        elif result.own_kb > self.own_baseline + MEMORY_SLACK_KB:
            self.fail("memory", f"own memory {result.own_kb} KiB at its peak, the first day's highest "
                      f"{self.own_baseline} KiB", key=result.number)

    def after_quiet_end(self, o):
        for link_addr, counter in o.queued.items():
            for ident, n in counter.items():
                if n:
                    self.fail("stuck", f"{link_addr} still has it queued after the quiet end",
                              self.ledger.messages.get(ident), link_addr)


# ---------------------------------------------------------------------------
# The soak: days of runs
# ---------------------------------------------------------------------------

@dataclass
class DayStats:
    runs: int = 0
    kills: int = 0
    full_disks: int = 0
    failed_runs: int = 0
    messages: int = 0
    copies: int = 0
    duplicates: int = 0
    window_copies: int = 0
    peak_own_kb: int = 0
    peak_rss_kb: int = 0
    spool_bytes: int = 0
    hidden: int = 0
    sent_bundles: int = 0


class Soak:
    def __init__(self, args):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="ulvane-soak-")
        self.report = Report(args.seed, args.keep_going)
        self.ledger = Ledger()
        self.hub = Hub(args, self.work)
        self.traffic = Traffic(self.ledger, self.hub, args.seed)
        self.mailer = Mailer(self.hub.binkley, args.seed, self.report)
        binkd = next((b for b in BINKD_PROGRAMS if os.access(b, os.X_OK)), None)
        self.binkd = RealBinkd(binkd, self.work, self.hub.binkley, self.report) if binkd else None
        self.observer = Observer(self.hub, args.msgdump, self.ledger)
        self.checker = Checker(self.ledger, self.mailer, self.report, self.hub)
        self.faults = random.Random(args.seed * 7919 + 1)   # kills, full disks, busy links
        self.run_no = 0
        self.durations = []
        self.day = 0
        self.stats = DayStats()
        self.totals = Counter()

    # ---- one run ----

    def run(self, when, kill=False, full_disk=False, busy=()):
        """A run, then the sysop's look at the inbound, then the checks."""
        self.run_no += 1
        kill_after = self.typical_duration() * self.faults.uniform(0.05, 1.1) if kill else None
        disk_left = self.faults.randint(0, 96) * 1024 if full_disk else None
        result = self.hub.run(self.run_no, when, kill_after, disk_left, busy)
        self.traffic.next_run = self.run_no + 1
        self.report.run, self.report.log, self.report.day = result, self.hub.log_path(self.run_no), self.day
        if not result.interrupted:
            self.durations.append(result.seconds)
        window = self.checker.window_copies
        o = self.observer.observe()
        self.sysop(result, o)
        self.checker.after_run(result, o, self.day == 0)
        self.count_run(result, o, window)
        return o

    def typical_duration(self):
        recent = sorted(self.durations[-30:])
        return recent[len(recent) // 2] if recent else 0.05

    def sysop(self, result, o):
        """Removes the packets that were refused; gives those that a run on a full disk (or killed)
        set aside back to the toss, renamed to .pkt, as a sysop who reads MLP018 would: a damaged
        packet may have been set aside there before its good messages were handled."""
        met_fault = result.killed or result.full_disk
        for name, h in o.set_aside:
            path = self.hub.path("in", name)
            if h in self.ledger.refused and not met_fault:
                os.unlink(path)
                continue
            if not met_fault:
                self.report.fail("set-aside", f"in/{name} was set aside by a run that met no fault, though nothing "
                                 "is wrong with it", key=name)
            stem = name.rsplit(".", 1)[0]
            while os.path.exists(self.hub.path("in", stem + ".pkt")):
                stem += "0"
            os.rename(path, self.hub.path("in", stem + ".pkt"))
            o.pending[h] = stem + ".pkt"
            self.ledger.given_back.add(h)
        o.set_aside = []

    def count_run(self, result, o, window_before):
        s = self.stats
        s.runs += 1
        s.kills += result.killed
        s.full_disks += result.full_disk
        s.failed_runs += not result.killed and not result.full_disk and result.status != 0
        s.peak_own_kb = max(s.peak_own_kb, result.own_kb)
        s.peak_rss_kb = max(s.peak_rss_kb, result.rss_kb)
        s.window_copies += self.checker.window_copies - window_before
        s.spool_bytes, s.hidden, s.sent_bundles = o.spool_bytes, len(o.hidden), o.empty_bundles

    def slot(self, when, busy_day, hold_calls):
        """New mail, a run (and its reruns when it was cut short), then the mailer."""
        self.traffic.for_run(when, busy_day)
        for attempt in range(3):
            # Reruns follow what was meant, not what a kill hit, so that a seed's mail stays the same.
            kill = self.faults.random() < self.args.kill_rate and attempt < 2
            full = self.faults.random() < self.args.full_rate and attempt == 0 and not kill and self.hub.mounted
            busy = [link for link in LINKS.values() if self.faults.random() < 0.03]
            o = self.run(when, kill=kill, full_disk=full, busy=busy)
            if not (kill or full):
                break
            when += datetime.timedelta(minutes=self.faults.randint(1, 4))
            if self.mailer.rng.random() < 0.5:
                self.mailer.round(when, set())   # the mailer may send between the cut and the rerun
            self.traffic.answer_cut_run(when, o.pending)
            if self.faults.random() < 0.3:
                self.traffic.for_run(when, busy_day)
        self.mailer.round(when + datetime.timedelta(minutes=1), hold_calls)

    # ---- days ----

    def schedule(self, date, busy_day):
        plan = self.traffic.plan
        count = 50 if busy_day else plan.randint(self.args.runs_min, self.args.runs_max)
        minutes = sorted(plan.sample(range(0, 24 * 60 - 15, 10), count))
        midnight = datetime.datetime.combine(date, datetime.time())
        return [midnight + datetime.timedelta(minutes=m, seconds=plan.randint(0, 59)) for m in minutes]

    def one_day(self, date, busy_day):
        plan = self.traffic.plan
        self.stats = DayStats()
        first_id, first_run, copies = self.ledger.next_id, self.run_no, self.mailer.copies
        times = self.schedule(date, busy_day)
        calling = {link.name for link in LINKS.values() if link.flavour == "hold" and plan.random() < 0.4}
        call_slot = plan.randrange(len(times))
        for i, when in enumerate(times):
            self.slot(when, busy_day, calling if i == call_slot else set())
        self.stats.messages = self.ledger.next_id - first_id
        self.stats.copies = self.mailer.copies - copies
        self.stats.duplicates = sum(1 for m in self.ledger.of_kind(ECHO) for a in m.arrivals[1:] if a.run > first_run)
        self.day_line(date)
        for k, v in vars(self.stats).items():
            if k in ("peak_own_kb", "peak_rss_kb", "spool_bytes", "hidden", "sent_bundles"):
                self.totals[k] = max(self.totals[k], v) if k in ("peak_own_kb", "peak_rss_kb") else v
            else:
                self.totals[k] += v

    def day_line(self, date):
        s = self.stats
        print(f"day {self.day + 1:3d} {date:%Y-%m-%d %a}: runs {s.runs:3d}, kills {s.kills:2d}, full disks "
              f"{s.full_disks}, failed {s.failed_runs:2d}, messages {s.messages:4d}, copies {s.copies:5d}, "
              f"duplicates {s.duplicates:3d}, kill-window copies {s.window_copies:2d}, "
              f"spool {s.spool_bytes / 1048576:.1f} MiB, hidden files {s.hidden}, sent bundles {s.sent_bundles}, "
              f"own memory {s.peak_own_kb / 1024:.2f} MiB (peak RSS {s.peak_rss_kb / 1024:.1f} MiB)", flush=True)

    def quiet_end(self, date):
        """Two clean runs, every link served: then every message must have arrived."""
        self.day = self.args.days
        when = datetime.datetime.combine(date, datetime.time(6, 0))
        for _ in range(2):
            self.run(when)
            for link in LINKS.values():
                self.mailer.session(link, when)
            when += datetime.timedelta(minutes=30)
        o = self.observer.observe()
        self.checker.check(self.checker.runs[-1], o, False)
        self.checker.after_quiet_end(o)

    def summary(self):
        t = self.totals
        kinds = Counter(m.kind for m in self.ledger.messages.values())
        c = self.checker
        print(f"summary seed={self.args.seed}: {self.args.days} days, {self.run_no} runs, kills {t['kills']}, "
              f"full disks {t['full_disks']}, failed runs {t['failed_runs']}, messages {len(self.ledger.messages)} "
              f"({', '.join(f'{k} {v}' for k, v in sorted(kinds.items()))}), copies sent {self.mailer.copies}, "
              f"duplicates {t['duplicates']}, kill-window copies {c.window_copies}, kept again in the dupe area "
              f"after a cut {len(c.kept_again)}, good packets set aside {len(self.ledger.given_back)} (stored "
              f"twice from them {len(c.again_stored)}), own memory {t['peak_own_kb'] / 1024:.2f} MiB (peak RSS "
              f"{t['peak_rss_kb'] / 1024:.1f} MiB), spool "
              f"{t['spool_bytes'] / 1048576:.1f} MiB, failures {len(self.report.failures)}", flush=True)

    def go(self):
        # A timeout (ctest's) ends the soak through its finally: the tmpfs is unmounted.
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
        become_subreaper()
        self.hub.set_up()
        start = datetime.date.fromisoformat(self.args.start)
        try:
            for self.day in range(self.args.days):
                date = start + datetime.timedelta(days=self.day)
                if self.day in self.args.binkd_days and self.binkd:
                    self.mailer.binkd = self.binkd
                    self.binkd.start()
                try:
                    self.one_day(date, self.day in self.args.busy_days)
                finally:
                    if self.mailer.binkd:
                        self.binkd.stop()
                    self.mailer.binkd = None
            self.quiet_end(start + datetime.timedelta(days=self.args.days))
        except Failure:
            pass
        finally:
            self.summary()
            self.hub.tear_down(keep_copy=bool(self.report.failures) or self.args.keep)
        if self.report.failures:
            copy = " (the spool is in spool-copy)" if os.path.isdir(self.hub.spool + "-copy") else ""
            print(f"{len(self.report.failures)} failures; the work directory is {self.work}{copy}", flush=True)
            return 1
        if not self.args.keep:
            shutil.rmtree(self.work, ignore_errors=True)
        return 0


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--bin", required=True, help="the ulvane binary")
    p.add_argument("--msgdump", help="the ulvane-msgdump binary (default: beside --bin)")
    p.add_argument("--memwatch", help="the memwatch binary that measures each run's memory (default: beside "
                   "--bin, where it is; without it memory is not checked)")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--days", type=int, default=40)
    p.add_argument("--start", default="2026-12-10", help="the first simulated day")
    p.add_argument("--busy-days", type=int, nargs="*", help="days (from 0) with 50 runs")
    p.add_argument("--binkd-days", type=int, nargs="*",
                   help="days (from 0) when Debian's binkd is the mailer, when installed (default: every seventh)")
    p.add_argument("--runs-min", type=int, default=3)
    p.add_argument("--runs-max", type=int, default=8)
    p.add_argument("--kill-rate", type=float, help="share of runs killed (0.1; 0.15 with --short)")
    p.add_argument("--full-rate", type=float, help="share of runs on a full disk (0.02; 0.05 with --short)")
    p.add_argument("--spool-mib", type=int, help="size of the tmpfs of the spool (256; 64 with --short)")
    p.add_argument("--short", action="store_true", help="the ctest form: four days across a new year, one busy")
    p.add_argument("--keep-going", action="store_true", help="collect every failure instead of stopping")
    p.add_argument("--keep", action="store_true", help="keep the work directory after a pass")
    p.add_argument("--no-mount", action="store_true", help="no tmpfs for the spool (and no full disks)")
    p.add_argument("--sanitized", action="store_true", help="a sanitized build: memory is not checked")
    args = p.parse_args(argv)
    defaults = {"kill_rate": (0.15, 0.1), "full_rate": (0.05, 0.02), "spool_mib": (64, 256)}
    for name, (short, long) in defaults.items():
        if getattr(args, name) is None:
            setattr(args, name, short if args.short else long)
    if args.short:
        args.days, args.start = 4, "2026-12-30"
        if args.busy_days is None:
            args.busy_days = [1]
    if args.busy_days is None:
        args.busy_days = sorted(random.Random(args.seed).sample(range(args.days), max(1, args.days // 12)))
    if args.binkd_days is None:
        args.binkd_days = [2] if args.short else list(range(3, args.days, 7))
    if not args.msgdump:
        args.msgdump = os.path.join(os.path.dirname(args.bin), "ulvane-msgdump")
    if not args.memwatch:
        beside = os.path.join(os.path.dirname(args.bin), "memwatch")
        args.memwatch = beside if os.access(beside, os.X_OK) else None
    return args


def main(argv):
    args = parse_args(argv)
    args.faketime = next((lib for lib in FAKETIME_LIBS if os.path.exists(lib)), None)
    if not args.faketime:
        print("SKIP: libfaketime is missing (Debian package faketime)")
        return SKIP
    for program in (args.bin, args.msgdump):
        if not os.access(program, os.X_OK):
            print(f"no such program: {program}", file=sys.stderr)
            return 2
    args.bin = os.path.abspath(args.bin)
    args.msgdump = os.path.abspath(args.msgdump)
    if args.memwatch:
        args.memwatch = os.path.abspath(args.memwatch)
    print(f"soak seed={args.seed}: {args.days} days from {args.start}, busy days {args.busy_days}, "
          f"binkd days {args.binkd_days if any(os.access(b, os.X_OK) for b in BINKD_PROGRAMS) else 'none'}, "
          f"kill rate {args.kill_rate}, full disks {args.full_rate}", flush=True)
    return Soak(args).go()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
