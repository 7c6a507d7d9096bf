#!/usr/bin/env python3
"""Reads type 2/2+ packets and message areas on its own, to check workloads and runs.

  pktcheck.py packets FILE...      layout check and summary of packets (a ZIP
                                   file counts with the packets it holds); with
                                   --expect N the total message count must be N
  pktcheck.py stored DIR           counts the messages stored in the Squish
                                   bases (*.sqd) and *.MSG directories in DIR;
                                   with --expect N the count must be N

Exits 1 when a packet is damaged or a count differs.
"""

import argparse
import os
import re
import struct
import sys
import zipfile


class Damaged(Exception):
    pass


def word(b, off):
    return b[off] | (b[off + 1] << 8)


def read_header(data):
    if len(data) < 58:
        raise Damaged("shorter than a packet header")
    h = {
        "orig_node": word(data, 0), "dest_node": word(data, 2),
        "year": word(data, 4), "month": word(data, 6), "day": word(data, 8),
        "type": word(data, 18), "orig_net": word(data, 20), "dest_net": word(data, 22),
        "orig_zone": word(data, 34), "dest_zone": word(data, 36),
    }
    cap_ok = data[44] == data[41] and data[45] == data[40]
    h["capability"] = (word(data, 44) & 0x7FFF) if cap_ok else 0
    if h["capability"] & 1:
        h["orig_point"], h["dest_point"] = word(data, 50), word(data, 52)
        if h["orig_point"] and h["orig_net"] == 0xFFFF:
            h["orig_net"] = word(data, 38)
    else:
        h["orig_point"] = h["dest_point"] = 0
    if h["type"] != 2:
        raise Damaged("packet type %d" % h["type"])
    if not 0 <= h["month"] <= 11 or not 1 <= h["day"] <= 31:
        raise Damaged("header date %d-%d" % (h["month"], h["day"]))
    return h


def cstring(data, off, limit, what):
    end = data.find(b"\0", off)
    if end < 0:
        raise Damaged("%s at %d has no NUL" % (what, off))
    if limit and end - off + 1 > limit:
        raise Damaged("%s at %d is %d bytes with its NUL, more than %d"
                      % (what, off, end - off + 1, limit))
    return data[off:end], end + 1


def date_field(data, off):
    """The date is a fixed field of 20 bytes: at most 19 characters, then NULs."""
    field = data[off:off + 20]
    date = field.split(b"\0", 1)[0]
    if len(field) < 20 or len(date) > 19 or field[len(date):].strip(b"\0"):
        raise Damaged("date field at %d is not 20 bytes of text and NULs" % off)
    return date, off + 20


def read_messages(data):
    """Yields (words, date, to, from, subject, text) and checks the terminator."""
    off = 58
    while True:
        if off == len(data):
            raise Damaged("no terminator")
        if off + 2 > len(data):
            raise Damaged("a lone byte after the last message")
        kind = word(data, off)
        if kind == 0:
            if off + 2 != len(data):
                raise Damaged("%d bytes after the terminator" % (len(data) - off - 2))
            return
        if kind != 2:
            raise Damaged("message type %d at %d" % (kind, off))
        if off + 14 > len(data):
            raise Damaged("message header cut at %d" % off)
        words = struct.unpack_from("<6H", data, off + 2)
        p = off + 14
        date, p = date_field(data, p)
        to, p = cstring(data, p, 36, "to name")
        frm, p = cstring(data, p, 36, "from name")
        subj, p = cstring(data, p, 72, "subject")
        text, p = cstring(data, p, 0, "text")
        yield words, date, to, frm, subj, text
        off = p


def check_text(text, words, header):
    """Echomail must carry its area line, origin, SEEN-BY and PATH; lines end in CR."""
    if b"\n" in text:
        raise Damaged("line feed in a message text")
    if not text.startswith(b"AREA:"):
        return None
    tag = text[5:text.index(b"\r")].strip()
    for needed in (b"\r * Origin: ", b"\rSEEN-BY: ", b"\r\x01PATH: "):
        if needed not in text:
            raise Damaged("echomail in %s lacks %r" % (tag.decode("latin-1"), needed))
    orig_node, dest_node, orig_net, dest_net = words[:4]
    if (orig_net, orig_node) != (header["orig_net"], header["orig_node"]) or \
            (dest_net, dest_node) != (header["dest_net"], header["dest_node"]):
        raise Damaged("echomail header %d/%d->%d/%d in a packet %d/%d->%d/%d" % (
            orig_net, orig_node, dest_net, dest_node, header["orig_net"],
            header["orig_node"], header["dest_net"], header["dest_node"]))
    return tag


def packet_files(files):
    """(name, bytes) of each packet; an ARCmail bundle gives its members."""
    for name in files:
        if zipfile.is_zipfile(name):
            with zipfile.ZipFile(name) as z:
                for member in z.namelist():
                    yield "%s:%s" % (name, member), z.read(member)
        else:
            with open(name, "rb") as f:
                yield name, f.read()


def packets(args):
    total = echo = net = 0
    size = 0
    areas = {}
    bad = 0
    count_packets = 0
    for name, data in packet_files(args.files):
        count_packets += 1
        size += len(data)
        try:
            h = read_header(data)
            count = 0
            for words, _date, _to, _frm, _subj, text in read_messages(data):
                count += 1
                tag = check_text(text, words, h)
                if tag is None:
                    net += 1
                else:
                    echo += 1
                    areas[tag] = areas.get(tag, 0) + 1
            total += count
            if args.verbose:
                print("%s: %d:%d/%d.%d -> %d:%d/%d.%d, %d messages, %d bytes" % (
                    name, h["orig_zone"], h["orig_net"], h["orig_node"], h["orig_point"],
                    h["dest_zone"], h["dest_net"], h["dest_node"], h["dest_point"],
                    count, len(data)))
        except Damaged as e:
            bad += 1
            print("%s: damaged: %s" % (name, e))
    print("packets %d  bytes %d  messages %d  echomail %d  netmail %d  areas %d" % (
        count_packets, size, total, echo, net, len(areas)))
    if bad:
        return 1
    if args.expect is not None and total != args.expect:
        print("expected %d messages, found %d" % (args.expect, total))
        return 1
    return 0


HIGH_WATER_FROM = b"-=|\xffSquishMail\xff|=-"


def msg_directory_count(path):
    count = 0
    for entry in os.listdir(path):
        m = re.fullmatch(r"([0-9]+)\.msg", entry, re.IGNORECASE)
        if not m or int(m.group(1)) == 0:
            continue
        full = os.path.join(path, entry)
        if not os.path.isfile(full) or os.path.getsize(full) < 190:
            continue
        if int(m.group(1)) == 1:
            with open(full, "rb") as f:
                if f.read(36).startswith(HIGH_WATER_FROM):
                    continue
        count += 1
    return count


def squish_count(path):
    with open(path, "rb") as f:
        head = f.read(256)
    if len(head) < 256 or word(head, 0) != 256:
        raise Damaged("%s: no Squish base header" % path)
    return struct.unpack_from("<I", head, 4)[0]


def stored(args):
    total = 0
    per_area = []
    try:
        for entry in sorted(os.listdir(args.directory)):
            full = os.path.join(args.directory, entry)
            if entry.lower().endswith(".sqd") and os.path.isfile(full):
                n = squish_count(full)
            elif os.path.isdir(full):
                n = msg_directory_count(full)
            else:
                continue
            per_area.append((entry, n))
            total += n
    except (Damaged, OSError) as e:
        print("stored: %s" % e)
        return 1
    if args.verbose:
        for entry, n in per_area:
            print("%s %d" % (entry, n))
    print("areas %d  stored messages %d" % (len(per_area), total))
    if args.expect is not None and total != args.expect:
        print("expected %d stored messages, found %d" % (args.expect, total))
        return 1
    return 0


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = p.add_subparsers(dest="command", required=True)
    pk = sub.add_parser("packets")
    pk.add_argument("files", nargs="*")
    pk.add_argument("--expect", type=int)
    pk.add_argument("-v", "--verbose", action="store_true")
    st = sub.add_parser("stored")
    st.add_argument("directory")
    st.add_argument("--expect", type=int)
    st.add_argument("-v", "--verbose", action="store_true")
    a = p.parse_args(argv)
    return packets(a) if a.command == "packets" else stored(a)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
