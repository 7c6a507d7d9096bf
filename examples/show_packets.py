#!/usr/bin/env python3
"""Lists the messages of packet files: addresses, names, subject and text,
with control bytes shown as ^A and line ends as line breaks."""
import struct
import sys


def show(path):
    b = open(path, "rb").read()
    onode, dnode = struct.unpack_from("<HH", b, 0)
    onet, dnet = struct.unpack_from("<HH", b, 20)
    oz, dz = struct.unpack_from("<HH", b, 34)
    op, dp = struct.unpack_from("<HH", b, 50)
    print("%s: packet from %d:%d/%d.%d to %d:%d/%d.%d" % (path, oz, onet, onode, op, dz, dnet, dnode, dp))
    at = 58
    while at + 2 <= len(b) and struct.unpack_from("<H", b, at)[0] == 2:
        on, dn, onet_, dnet_, attr, cost = struct.unpack_from("<6H", b, at + 2)
        at += 14
        fields = []
        for _ in range(5):
            end = b.index(b"\0", at)
            fields.append(b[at:end].decode("latin-1"))
            at = end + 1
        date, to, frm, subject, text = fields
        print("  message %d/%d -> %d/%d, attribute %#x, %s" % (onet_, on, dnet_, dn, attr, date))
        print("    from %s to %s: %s" % (frm, to, subject))
        for line in text.replace("\x01", "^A").split("\r"):
            print("    | " + line)
    end = "terminator" if b[at:at + 2] == b"\0\0" else "no terminator"
    print("  (%s)" % end)


for p in sys.argv[1:]:
    show(p)
