#!/usr/bin/env python3
"""Generates a whole-run workload for ulvane into a directory.

The directory gets:
  ULVANE.CFG       own address 2:250/300, outbound out/, a NetArea and the
                   echo areas, each linked to the feed 2:250/100 and to the
                   links 2:250/1..L
  in/*.pkt         type 2+ packets from 2:250/100 to 2:250/300 holding the
                   echomail (spread round-robin over the areas) and netmail
  areas/, out/     empty; the run fills them
  workload.json    what was generated and what a correct run must produce

Run the toss from inside the directory:
  ulvane -cULVANE.CFG '-pin/*.pkt'

Every message text is exactly --size bytes (without its NUL) when the size
leaves room for the kludges, the tear, origin, SEEN-BY and PATH lines.

With --passthru the echo areas are passthru areas (flag -0): echomail is read,
dispatched and tossed but not stored; with --links 0 the feed is the only link,
stands in every SEEN-BY and so gets no copy: nothing is stored or forwarded.

With --bso the packets arrive as one ARCmail bundle in in/ (an Inbound
directory) and the run hands every link's packets over to a Binkley outbound
bso/, packed into ARCmail bundles listed in .hlo flow files.

With --local-scan there are no packets: the directory gets Squish and *.MSG
echo areas that already hold --per-area messages each, written here in the
area layouts, of which one in --local-every was entered on this system (the
Local attribute, not yet Scanned) and the rest were tossed in from the feed.
Every high-water mark is 0, so a run scans every message and exports the Local
ones to the area's links 2:250/1..L:
  ulvane -cULVANE.CFG '-pin/*.pkt'
"""

import argparse
import json
import os
import random
import struct
import sys
import zipfile

OWN = (2, 250, 300)
FEED = (2, 250, 100)
LINK_NET = 250
MAX_LINKS = 48          # 49 distinct links in all, the feed being one of them
MSG_AREA_LIMIT = 65533  # *.MSG numbers end at 65535; echomail starts at 2.MSG
CONFIG_NAME = "ULVANE.CFG"
DATE_TEXT = "16 Dec 26  08:30:00"
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun",
          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]

WORDS = ("the packet mail node net zone echo area link system message text "
         "route point sysop origin tosser squish bundle poll hub region "
         "outbound inbound scan toss store forward reply quote conference "
         "moderator rules topic thread weekend modem baud session nodelist "
         "of to and in on for with by from at as is was be it this that").split()


def packet_header(packet_index):
    """58-byte type 2+ header, little-endian, from FEED to OWN."""
    year, month0, day = 2026, 11, 16
    hour, minute, second = 8, 30, packet_index % 60
    password = b"\0" * 8
    head = struct.pack(
        "<12H", FEED[2], OWN[2], year, month0, day, hour, minute, second,
        0, 2, FEED[1], OWN[1])
    head += bytes([0xFE, 0])              # product code low, revision major
    head += password
    head += struct.pack("<3H", FEED[0], OWN[0], OWN[1])  # zones, aux net
    head += bytes([0x00, 0x01])           # capability validation copy
    head += bytes([0x00, 0x00])           # product code high, revision minor
    head += struct.pack("<5H", 0x0001, FEED[0], OWN[0], 0, 0)
    head += b"XPKT"
    assert len(head) == 58
    return head


def message_date(i):
    """FTS-0001 date text, moving on a second per message within one day."""
    s = i % 86400
    return "%02d %s %02d  %02d:%02d:%02d" % (
        16, MONTHS[11], 26, s // 3600, (s // 60) % 60, s % 60)


def packed_message(orig, dest, attribute, date, to_name, from_name, subject, text):
    """Message type 2, the six words, four texts and the message text."""
    out = bytearray(struct.pack("<7H", 2, orig[2], dest[2], orig[1], dest[1],
                                attribute, 0))
    for field in (date, to_name, from_name, subject):
        out += field.encode("latin-1") + b"\0"
    out += text + b"\0"
    return bytes(out)


class BodyPool:
    """Lines of filler text, cut to the exact length a message needs."""

    def __init__(self, seed):
        rng = random.Random(seed)
        self.lines = []
        for _ in range(997):
            words = []
            length = 0
            target = rng.randint(30, 76)
            while length < target:
                w = rng.choice(WORDS)
                words.append(w)
                length += len(w) + 1
            self.lines.append((" ".join(words)[:76] + "\r").encode("ascii"))

    def body(self, start, size):
        if size <= 0:
            return b""
        parts = []
        have = 0
        k = start % len(self.lines)
        while have < size:
            line = self.lines[k]
            k = (k + 1) % len(self.lines)
            if have + len(line) > size:
                room = size - have
                line = line[:room - 1] + b"\r" if room > 1 else b"\r"
            parts.append(line)
            have += len(line)
        return b"".join(parts)


def addr(a):
    return "%d:%d/%d" % a


class Workload:
    def __init__(self, args):
        self.args = args
        self.pool = BodyPool(args.seed)
        self.tags = ["BENCH.AREA%03d" % (i + 1) for i in range(args.areas)]
        self.links = [(2, LINK_NET, n) for n in range(1, args.links + 1)]

    def echomail(self, i):
        tag = self.tags[i % len(self.tags)]
        head = ("AREA:%s\r\x01MSGID: %s %08x\r" % (tag, addr(FEED), 0x10000000 + i)).encode()
        tail = ("--- ulvane bench\r * Origin: Benchmark feed (%s)\r"
                "SEEN-BY: %d/%d %d\r\x01PATH: %d/%d\r" % (
                    addr(FEED), FEED[1], FEED[2], OWN[2], FEED[1], FEED[2])).encode()
        text = head + self.pool.body(i * 7, self.args.size - len(head) - len(tail)) + tail
        return packed_message(FEED, OWN, 0, message_date(i), "All",
                              "Bench Writer %d" % (i % 100),
                              "Benchmark message %d" % i, text)

    def netmail_destination(self, j):
        """Even netmails are for this system, odd ones for a direct link."""
        if j % 2 == 0 or not self.links:
            return OWN
        return self.links[(j // 2) % len(self.links)]

    def netmail(self, j):
        dest = self.netmail_destination(j)
        head = ("\x01INTL %s %s\r\x01MSGID: %s %08x\r" % (
            addr(dest), addr(FEED), addr(FEED), 0x20000000 + j)).encode()
        tail = b"--- ulvane bench\r"
        text = head + self.pool.body(j * 11, self.args.size - len(head) - len(tail)) + tail
        return packed_message(FEED, dest, 0x0001, message_date(j), "Sysop",
                              "Bench Netmailer", "Benchmark netmail %d" % j, text)

    def config(self):
        a = self.args
        flag = " -$" if a.squish else ""
        echo_flag = " -0" if a.passthru else flag
        lines = [
            "; ulvane benchmark workload",
            "Address %s" % addr(OWN),
            "App Ulvane Outbound out/",
            "App Ulvane WorldRoute %s" % addr(FEED),
            "NetArea NETMAIL areas/netmail%s" % flag,
        ]
        links = " ".join(addr(x) for x in [FEED] + self.links)
        if a.bso:
            lines += ["App Ulvane BinkleyOutbound bso", "App Ulvane Inbound in"]
            for link in self.links:
                lines += ["App Ulvane Pack %s zip" % addr(link), "App Ulvane Flavour %s hold" % addr(link)]
        for i, tag in enumerate(self.tags):
            lines.append("EchoArea %s areas/area%03d%s %s" % (tag, i + 1, echo_flag, links))
        return "\n".join(lines) + "\n"

    def items(self):
        """Echomail and netmail interleaved evenly: ('e', i) and ('n', j)."""
        n, k = self.args.messages, self.args.netmail
        total = n + k
        j = 0
        for pos in range(total):
            # Netmail j goes at the position where its share is due.
            if j < k and (pos + 1) * k >= (j + 1) * total:
                yield ("n", j)
                j += 1
            else:
                yield ("e", pos - j)

# ---------------------------------------------------------------------------
# Areas that are already full, for the local scan. Written here straight in
# the area layouts, not through the program, so that the scan meets files that
# any other program of the system could have made.

SQUISH_FRAME_ID = 0xAFAE4453
SQUISH_FRAME_HEADER = 28
MSG_HEADER = 238
LOCAL = 0x0100
RECEIVED = 0x0004


def dos_stamp(i):
    """The DOS date and time words of message_date(i)."""
    s = i % 86400
    date = 16 | (12 << 5) | ((2026 - 1980) << 9)
    time = (s % 60) // 2 | ((s // 60) % 60) << 5 | (s // 3600) << 11
    return date, time


def name_hash(name):
    h = 0
    for c in name:
        if 65 <= c <= 90:
            c += 32
        h = ((h << 4) + c) & 0xFFFFFFFF
        g = h & 0xF0000000
        if g:
            h = h | (g >> 24) | g
    return h & 0x7FFFFFFF


def fixed(text, width):
    """A NUL-terminated, zero-filled text field."""
    data = text.encode("latin-1")[:width - 1]
    return data + b"\0" * (width - len(data))


class StoredMessage:
    """One message as an area holds it: header fields, control information
    (kludges, each led by 0x01) and text (no AREA line, no NUL)."""

    def __init__(self, pool, tag, i, local, size):
        self.local = local
        self.date_text = message_date(i)
        self.stamp = dos_stamp(i)
        self.to_name = "All"
        self.subject = "Scan bench %s %d" % (tag, i)
        if local:
            self.from_name = "Local Writer %d" % (i % 10)
            self.orig, self.dest = OWN, (0, 0, 0)
            self.attr = LOCAL
            self.control = "\x01MSGID: %s %08x\x01PID: bench" % (addr(OWN), 0x30000000 + i)
            tail = "--- ulvane bench\r * Origin: Benchmark node (%s)\r" % addr(OWN)
        else:
            self.from_name = "Bench Writer %d" % (i % 100)
            self.orig, self.dest = FEED, OWN
            self.attr = 0
            self.control = "\x01MSGID: %s %08x" % (addr(FEED), 0x10000000 + i)
            tail = ("--- ulvane bench\r * Origin: Benchmark feed (%s)\r"
                    "SEEN-BY: %d/%d %d\r\x01PATH: %d/%d\r" % (
                        addr(FEED), FEED[1], FEED[2], OWN[2], FEED[1], FEED[2]))
        tail = tail.encode()
        self.text = pool.body(i * 13, size - len(tail)) + tail

    def squish_header(self):
        h = struct.pack("<I", self.attr)
        h += fixed(self.from_name, 36) + fixed(self.to_name, 36) + fixed(self.subject, 72)
        h += struct.pack("<4H", self.orig[0], self.orig[1], self.orig[2], 0)
        h += struct.pack("<4H", self.dest[0], self.dest[1], self.dest[2], 0)
        h += struct.pack("<2H2H", self.stamp[0], self.stamp[1], self.stamp[0], self.stamp[1])
        h += struct.pack("<hI", 0, 0) + b"\0" * 40
        h += fixed(self.date_text, 20)
        assert len(h) == MSG_HEADER
        return h

    def msg_file(self):
        h = fixed(self.from_name, 36) + fixed(self.to_name, 36) + fixed(self.subject, 72)
        h += fixed(self.date_text, 20)
        # timesRead, destNode, origNode, cost, origNet, destNet
        h += struct.pack("<6H", 0, self.dest[2], self.orig[2], 0, self.orig[1], self.dest[1])
        h += struct.pack("<4H", self.stamp[0], self.stamp[1], self.stamp[0], self.stamp[1])
        h += struct.pack("<3H", 0, self.attr & 0xFFFF, 0)  # replyTo, Attribute, nextReply
        assert len(h) == 190
        kludges = b"".join(b"\x01" + k.encode() + b"\r" for k in self.control.split("\x01") if k)
        return h + kludges + self.text


def write_squish(path, base_name, messages):
    """path.sqd and path.sqi: base header, one frame per message, index;
    base_name is the area path as the configuration gives it."""
    frames = []
    index = []
    offset = 256
    count = len(messages)
    for n, m in enumerate(messages, 1):
        control = m.control.encode() + b"\0"
        space = MSG_HEADER + len(control) + len(m.text)
        prev = offset - frames[-1][1] if frames else 0
        nxt = offset + SQUISH_FRAME_HEADER + space if n < count else 0
        head = struct.pack("<6I2H", SQUISH_FRAME_ID, nxt, prev, space, space, len(control), 0, 0)
        data = head + m.squish_header() + control + m.text
        frames.append((data, len(data)))
        received = 0x80000000 if m.attr & RECEIVED else 0
        index.append(struct.pack("<3I", offset, n, name_hash(m.to_name.encode("latin-1")) | received))
        offset += len(data)
    first = 256 if count else 0
    last = offset - frames[-1][1] if count else 0
    base = struct.pack("<2H5I", 256, 0, count, count, 0, 0, count + 1)
    base += fixed(base_name, 80)
    base += struct.pack("<6IHH", first, last, 0, 0, offset, 0, 0, SQUISH_FRAME_HEADER)
    base += b"\0" * (256 - len(base))
    assert len(base) == 256
    with open(path + ".sqd", "wb") as f:
        f.write(base)
        f.write(b"".join(d for d, _ in frames))
    with open(path + ".sqi", "wb") as f:
        f.write(b"".join(index))
    return offset + 12 * count


def write_msg_directory(path, messages):
    """One file per message from 2.msg on: 1.msg is kept for the high-water
    message, which the run writes when it closes the area."""
    os.makedirs(path)
    size = 0
    for n, m in enumerate(messages, 2):
        data = m.msg_file()
        with open(os.path.join(path, "%d.msg" % n), "wb") as f:
            f.write(data)
        size += len(data)
    return size


def scan_main(a):
    d = a.directory
    os.makedirs(d, exist_ok=True)
    if os.listdir(d):
        sys.exit("make_workload: %s is not empty" % d)
    for sub in ("in", "out", "areas"):
        os.makedirs(os.path.join(d, sub))
    pool = BodyPool(a.seed)
    links = [(2, LINK_NET, n) for n in range(1, a.links + 1)]
    areas = [("BENCH.SQ%03d" % (k + 1), "areas/sq%03d" % (k + 1), True) for k in range(a.squish_areas)]
    areas += [("BENCH.MSG%03d" % (k + 1), "areas/msg%03d" % (k + 1), False) for k in range(a.msg_areas)]
    lines = [
        "; ulvane benchmark workload: local scan",
        "Address %s" % addr(OWN),
        "App Ulvane Outbound out/",
        "NetArea NETMAIL areas/netmail",
    ]
    area_bytes = 0
    local = 0
    for tag, path, squish in areas:
        lines.append("EchoArea %s %s%s %s" % (tag, path, " -$" if squish else "",
                                              " ".join(addr(x) for x in links)))
        # Local ones spread evenly, the first half-way into the first stretch.
        messages = [StoredMessage(pool, tag, i, i % a.local_every == a.local_every // 2, a.size)
                    for i in range(a.per_area)]
        local += sum(1 for m in messages if m.local)
        full = os.path.join(d, path)
        area_bytes += write_squish(full, path, messages) if squish else write_msg_directory(full, messages)
    with open(os.path.join(d, CONFIG_NAME), "w", newline="\n") as f:
        f.write("\n".join(lines) + "\n")

    total = len(areas) * a.per_area
    manifest = {
        "area_type": "scan",
        "squish_areas": a.squish_areas,
        "msg_areas": a.msg_areas,
        "per_area": a.per_area,
        "links": a.links,
        "messages": total,
        "local_messages": local,
        "size": a.size,
        "packets": 0,
        "packet_messages": 0,
        "inbound_bytes": 0,
        "area_bytes": area_bytes,
        # Each Local echomail goes once to every link of its area.
        "expected_outbound_messages": local * a.links,
        "expected_stored_messages": total,
        "command": "ulvane -c%s '-pin/*.pkt'" % CONFIG_NAME,
    }
    with open(os.path.join(d, "workload.json"), "w") as f:
        json.dump(manifest, f, indent=1)
        f.write("\n")
    print("%s: %d Squish + %d *.MSG areas of %d messages, %d Local, %.1f MiB, %d links"
          % (d, a.squish_areas, a.msg_areas, a.per_area, local, area_bytes / 1048576.0, a.links))


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("directory", help="where to create the workload (made if missing; must be empty)")
    kind = p.add_mutually_exclusive_group()
    kind.add_argument("--squish", action="store_true", help="Squish bases for all areas")
    kind.add_argument("--msg", action="store_true", help="*.MSG directories for all areas (default)")
    p.add_argument("--areas", type=int, default=20, help="echo areas (default 20)")
    p.add_argument("--links", type=int, default=5,
                   help="links per area besides the feed, 2:250/1..L (default 5, at most %d)" % MAX_LINKS)
    p.add_argument("--messages", type=int, default=20000, help="echomail messages (default 20000)")
    p.add_argument("--size", type=int, default=1024, help="bytes of each message text (default 1024)")
    p.add_argument("--packets", type=int, default=1, help="inbound packets (default 1)")
    p.add_argument("--one-packet-mb", type=float, default=0,
                   help="one packet of about this many MiB; sets --messages from --size")
    p.add_argument("--netmail", type=int, default=0, help="netmail messages (default 0)")
    p.add_argument("--seed", type=int, default=1, help="seed of the filler text")
    p.add_argument("--bso", action="store_true",
                   help="packets in an inbound ARCmail bundle; links packed into bundles in a Binkley outbound")
    p.add_argument("--passthru", action="store_true",
                   help="passthru echo areas (-0): nothing is stored; with --links 0 nothing is forwarded")
    scan = p.add_argument_group("local scan (no packets; --areas, --messages, --packets are not used)")
    scan.add_argument("--local-scan", action="store_true",
                      help="areas full of messages, one in --local-every of them Local")
    scan.add_argument("--squish-areas", type=int, default=20, help="Squish areas (default 20)")
    scan.add_argument("--msg-areas", type=int, default=20, help="*.MSG areas (default 20)")
    scan.add_argument("--per-area", type=int, default=5000, help="messages in each area (default 5000)")
    scan.add_argument("--local-every", type=int, default=100,
                      help="one message in this many is Local (default 100, that is 1%%)")
    a = p.parse_args(argv)
    problems = []
    if a.local_scan:
        if a.squish_areas < 0 or a.msg_areas < 0 or a.squish_areas + a.msg_areas < 1:
            problems.append("--squish-areas and --msg-areas must not be negative, nor both 0")
        if not 0 <= a.per_area <= MSG_AREA_LIMIT:
            problems.append("--per-area must be 0..%d" % MSG_AREA_LIMIT)
        if a.local_every < 1:
            problems.append("--local-every must be at least 1")
        if a.passthru or a.bso:
            problems.append("--passthru and --bso exclude --local-scan")
    if a.areas < 1:
        problems.append("--areas must be at least 1")
    if not 0 <= a.links <= MAX_LINKS:
        problems.append("--links must be 0..%d" % MAX_LINKS)
    if a.messages < 0 or a.netmail < 0:
        problems.append("--messages and --netmail must not be negative")
    if a.size < 1:
        problems.append("--size must be at least 1")
    if a.packets < 1:
        problems.append("--packets must be at least 1")
    if a.one_packet_mb < 0:
        problems.append("--one-packet-mb must not be negative")
    if problems:
        p.error("; ".join(problems))
    return a


def bundle_inbound(inbound, names):
    """Moves the packets into one deflated ARCmail bundle from the feed."""
    # Net and node of the feed minus ours, as the feed would name it.
    bundle = "%04x%04x.we0" % ((FEED[1] - OWN[1]) & 0xFFFF, (FEED[2] - OWN[2]) & 0xFFFF)
    with zipfile.ZipFile(os.path.join(inbound, bundle), "w", zipfile.ZIP_DEFLATED) as z:
        for name in names:
            z.write(os.path.join(inbound, name), name)
            os.remove(os.path.join(inbound, name))


def main(argv):
    a = parse_args(argv)
    if a.local_scan:
        return scan_main(a)
    w = Workload(a)
    if a.one_packet_mb > 0:
        a.packets = 1
        per_message = len(w.echomail(0))
        a.messages = max(1, int(a.one_packet_mb * 1024 * 1024 // per_message) - a.netmail)
    if not a.squish and not a.passthru:
        per_area = -(-a.messages // a.areas)
        if per_area > MSG_AREA_LIMIT or a.netmail > MSG_AREA_LIMIT + 1:
            sys.exit("make_workload: *.MSG areas hold at most %d messages; use more --areas or --squish"
                     % MSG_AREA_LIMIT)

    d = a.directory
    os.makedirs(d, exist_ok=True)
    if os.listdir(d):
        sys.exit("make_workload: %s is not empty" % d)
    for sub in ("in", "out", "areas"):
        os.makedirs(os.path.join(d, sub))
    with open(os.path.join(d, CONFIG_NAME), "w", newline="\n") as f:
        f.write(w.config())

    total = a.messages + a.netmail
    inbound_bytes = 0
    packet_names = []
    items = w.items()
    for p in range(a.packets):
        count = total * (p + 1) // a.packets - total * p // a.packets
        name = "%08x.pkt" % (p + 1)
        packet_names.append(name)
        with open(os.path.join(d, "in", name), "wb") as f:
            f.write(packet_header(p))
            size = 58
            chunk = []
            chunk_bytes = 0
            for _ in range(count):
                kind, index = next(items)
                data = w.echomail(index) if kind == "e" else w.netmail(index)
                chunk.append(data)
                chunk_bytes += len(data)
                if chunk_bytes >= 1 << 20:
                    f.write(b"".join(chunk))
                    size += chunk_bytes
                    chunk, chunk_bytes = [], 0
            f.write(b"".join(chunk))
            f.write(b"\0\0")
            size += chunk_bytes + 2
        inbound_bytes += size
    if a.bso:
        bundle_inbound(os.path.join(d, "in"), packet_names)

    routed = sum(1 for j in range(a.netmail) if w.netmail_destination(j) != OWN)
    manifest = {
        "area_type": "passthru" if a.passthru else "squish" if a.squish else "msg",
        "areas": a.areas,
        "links": a.links,
        "echomail": a.messages,
        "netmail": a.netmail,
        "netmail_routed": routed,
        "messages": total,
        "size": a.size,
        "packets": a.packets,
        "packet_names": packet_names if len(packet_names) <= 20 else packet_names[:20] + ["..."],
        "inbound_bytes": inbound_bytes,
        # Every echomail goes to each of the L links (none is in its SEEN-BY)
        # and back to nobody else; routed netmail goes to one link each.
        # Passthru areas store no echomail; netmail is stored all the same.
        "expected_outbound_messages": a.messages * a.links + routed,
        "expected_stored_messages": (0 if a.passthru else a.messages) + a.netmail,
        "packet_messages": total,
        "bso": a.bso,
        "command": "ulvane -c%s '-pin/*.pkt'" % CONFIG_NAME,
    }
    with open(os.path.join(d, "workload.json"), "w") as f:
        json.dump(manifest, f, indent=1)
        f.write("\n")
    print("%s: %d echomail + %d netmail in %d packet(s), %.1f MiB, %d %s areas x %d links"
          % (d, a.messages, a.netmail, a.packets, inbound_bytes / 1048576.0, a.areas,
             manifest["area_type"], a.links))


if __name__ == "__main__":
    main(sys.argv[1:])
