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
"""

import argparse
import json
import os
import random
import struct
import sys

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
        lines = [
            "; ulvane benchmark workload",
            "Address %s" % addr(OWN),
            "App Ulvane Outbound out/",
            "App Ulvane WorldRoute %s" % addr(FEED),
            "NetArea NETMAIL areas/netmail%s" % flag,
        ]
        links = " ".join(addr(x) for x in [FEED] + self.links)
        for i, tag in enumerate(self.tags):
            lines.append("EchoArea %s areas/area%03d%s %s" % (tag, i + 1, flag, links))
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
    a = p.parse_args(argv)
    problems = []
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


def main(argv):
    a = parse_args(argv)
    w = Workload(a)
    if a.one_packet_mb > 0:
        a.packets = 1
        per_message = len(w.echomail(0))
        a.messages = max(1, int(a.one_packet_mb * 1024 * 1024 // per_message) - a.netmail)
    if not a.squish:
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

    routed = sum(1 for j in range(a.netmail) if w.netmail_destination(j) != OWN)
    manifest = {
        "area_type": "squish" if a.squish else "msg",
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
        "expected_outbound_messages": a.messages * a.links + routed,
        "expected_stored_messages": total,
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
