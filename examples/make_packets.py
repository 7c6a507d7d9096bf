#!/usr/bin/env python3
"""Writes the example's inbound packets: echomail and netmail from 2:250/100
to this system, 2:250/300, in the FTS-0001 type 2+ layout."""
import struct
import sys
from pathlib import Path


def header(orig, dest):
    (oz, onet, onode, op), (dz, dnet, dnode, dp) = orig, dest
    h = struct.pack("<12H", onode, dnode, 2026, 11, 16, 8, 30, 0, 0, 2, onet, dnet)
    h += bytes([0, 0]) + b"\0" * 8 + struct.pack("<HH", oz, dz)
    h += struct.pack("<H", dnet) + bytes([0, 1, 0, 0]) + struct.pack("<H", 1)
    h += struct.pack("<HHHH", oz, dz, op, dp) + b"XPKT"
    assert len(h) == 58
    return h


def message(orig, dest, date, to, frm, subject, text, attribute=0):
    m = struct.pack("<7H", 2, orig[2], dest[2], orig[1], dest[1], attribute, 0)
    for field in (date, to, frm, subject):
        m += field.encode("latin-1") + b"\0"
    return m + text.encode("latin-1") + b"\0"


def echomail(area, subject, body, origin="2:250/100"):
    return ("AREA:%s\r\x01MSGID: %s 1a2b3c4d\r%s\r--- example\r"
            " * Origin: An example node (%s)\r"
            "SEEN-BY: 250/100 300\r\x01PATH: 250/100\r") % (area, origin, body, origin)


def local_message(directory):
    """A message written on this system by an editor: a *.MSG file with the
    Local attribute, which the run's local scan exports to the area's links."""
    d = Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    def text(s, n):
        return s.encode("latin-1").ljust(n, b"\0")
    h = text("Sysop", 36) + text("All", 36) + text("Written here", 72) + text("16 Dec 26  09:00:00", 20)
    h += struct.pack("<8H", 0, 0, 300, 0, 250, 0, 0, 0) + struct.pack("<HH", 0, 0)
    h += struct.pack("<HHH", 0, 0x0100, 0)
    assert len(h) == 190
    body = "\x01MSGID: 2:250/300 0c0ffee0\rHello from the sysop of 2:250/300.\r--- example\r" \
           " * Origin: The example system (2:250/300)\r"
    (d / "2.msg").write_bytes(h + body.encode("latin-1"))


def main(directory):
    out = Path(directory)
    out.mkdir(parents=True, exist_ok=True)
    link, me = (2, 250, 100, 0), (2, 250, 300, 0)
    date = "16 Dec 26  08:30:00"
    echo = header(link, me)
    echo += message(link, me, date, "All", "Joe Example", "Hello Fido",
                    echomail("FIDO.TEST", "Hello", "Greetings to everyone in FIDO.TEST."))
    echo += message(link, me, date, "All", "Joe Example", "Relay",
                    echomail("BIG.RELAY", "Relay", "This area is passed through, not stored."))
    echo += message(link, me, date, "All", "Joe Example", "Chat",
                    echomail("LOCAL.CHAT", "Chat", "A message for the chat area."))
    # The first message once more (a loop in the network): a duplicate.
    echo += message(link, me, date, "All", "Joe Example", "Hello Fido",
                    echomail("FIDO.TEST", "Hello", "Greetings to everyone in FIDO.TEST."))
    # An area this system does not carry: bad mail.
    echo += message(link, me, date, "All", "Joe Example", "Elsewhere",
                    echomail("NO.SUCH.AREA", "Elsewhere", "Nobody here reads this area."))
    echo += b"\0\0"
    (out / "0000ec01.pkt").write_bytes(echo)

    net = header(link, me)
    net += message(link, me, date, "Sysop", "Joe Example", "For the sysop",
                   "\x01MSGID: 2:250/100 5e6f7a8b\rHello sysop, this netmail is for you.\r", 1)
    net += message(link, (2, 250, 200, 0), date, "Ann Other", "Joe Example", "Routed",
                   "\x01MSGID: 2:250/100 5e6f7a8c\rThis one goes on to 2:250/200.\r", 1)
    net += b"\0\0"
    (out / "0000ae01.pkt").write_bytes(net)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "in")
    if len(sys.argv) > 2:
        local_message(sys.argv[2])
