#!/usr/bin/env python3
"""Writes the seed corpora of Pemberx's fuzz targets into corpus/ from the
exchange trace of a real skfdemo run against the emulated token
(trace/skfdemo.trace, made by testing/tokensim/fuzz/make_corpus.py)."""
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def read_trace():
    pairs = []
    command = None
    with open(os.path.join(HERE, "trace", "skfdemo.trace")) as f:
        for line in f:
            kind, hexes = line[0], line[2:].strip()
            if kind == ">":
                command = bytes.fromhex(hexes)
            elif kind == "<" and command is not None:
                pairs.append((command, bytes.fromhex(hexes)))
                command = None
    return pairs


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def answer(data):
    return struct.pack(">H", len(data)) + data


def transport_seeds(pairs):
    t = "skf_transport"
    seen = set()
    for i, (command, reply) in enumerate(pairs):
        if command[:2] in seen:
            continue
        seen.add(command[:2])
        data_len = len(reply) - 2
        head = b"\x00\x00" + struct.pack(">H", len(command)) + command
        # Exchange: exact capacity, one byte short, and the 61xx and 6Cxx roads.
        write(t, f"transmit{i:02d}", head + struct.pack(">H", data_len) + answer(reply))
        if i % 2 == 0:
            write(t, f"transmit{i:02d}_small", head + struct.pack(">H", max(data_len - 1, 0)) + answer(reply))
        write(t, f"transmit{i:02d}_61", head + struct.pack(">H", 4096) + answer(bytes([0x61, data_len & 0xFF])) + answer(reply))
        write(t, f"transmit{i:02d}_6c", head + struct.pack(">H", 4096) + answer(bytes([0x6C, data_len & 0xFF])) + answer(reply))
        # The framed road: descriptor pick, P1 P2, Le, data, capacity, answers.
        lc = (command[5] << 8 | command[6]) if len(command) > 7 else 0
        data = command[7:7 + lc]
        pick = i % 8 | (0x40 if i % 5 == 0 else 0)
        write(t, f"command{i:02d}", b"\x04" + bytes([pick, command[2], command[3]]) +
              struct.pack(">I", data_len) + struct.pack(">H", len(data)) + data +
              struct.pack(">H", data_len) + answer(reply))
        write(t, f"resend{i:02d}", b"\x02\x10" + command)
    write(t, "transmit_failed", b"\x00\x00\x00\x05\x80\x50\x00\x00\x08\x00\x10\xff\xff")
    write(t, "transmit_no_status", b"\x00\x00\x00\x05\x80\x50\x00\x00\x08\x00\x10\x00\x01\x90")
    for case in range(4):
        write(t, f"build_case{case + 1}", b"\x01" + bytes([case, 0x80, 0x50, 0, 0]) + b"\x00\x10\x01\x00\x00" + b"data")
    write(t, "build_too_long", b"\x01\x03\x80\x3a\x00\x00\x00\x00\xff\xff\x01" + b"x" * 64)
    write(t, "resend_short_form", b"\x02\x08" + bytes([0x00, 0xB0, 0, 0, 3, 1, 2, 3, 8]))
    write(t, "resend_header_only", b"\x02\x08\x00\xb0\x00\x00")
    readers = b"QMX CCID KEY 0 00 00\0Other Reader 01\0QMX CCID KEY 0 01 00\0\0"
    write(t, "filter", b"\x03\x10\x00" + readers)
    write(t, "filter_small", b"\x03\x00\x16" + readers)
    write(t, "filter_unterminated", b"\x03\x10\x00" + b"QMX CCID KEY 0 00 00")


if __name__ == "__main__":
    shutil.rmtree(os.path.join(HERE, "corpus"), ignore_errors=True)
    pairs = read_trace()
    transport_seeds(pairs)
