#!/usr/bin/env python3
"""Writes the seed corpus of the object-store fuzz target into corpus/p11_store.

Each seed is one byte (0 the software token's file, 1 the USB token's
"tokendb") and the store's bytes: P11Data records of typical token objects,
borderline records, and their LZO1X-1 forms as the card holds them (the
compressed stream, then zeros to the file's 8192 bytes). LZO comes from the
system's liblzo2. Fixed random seed: the output is stable.
"""
import ctypes
import ctypes.util
import os
import random
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "p11_store")
FILE_SIZE = 8192
rng = random.Random(17)
lzo = ctypes.CDLL(ctypes.util.find_library("lzo2") or "liblzo2.so.2")

CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_LABEL = 0x0, 0x1, 0x2, 0x3
CKA_VALUE, CKA_CERTIFICATE_TYPE, CKA_KEY_TYPE, CKA_ID = 0x11, 0x80, 0x100, 0x102
CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_VENDOR = 0x120, 0x122, 0x80000000


def u32(v):
    return struct.pack("<I", v)


def ulong(v):
    return struct.pack("<Q", v)


def obj(attrs):
    out = u32(len(attrs))
    for t, v in attrs:
        out += u32(t) + u32(len(v)) + v
    return out


def store(objs, count=None):
    return u32(len(objs) if count is None else count) + b"".join(objs)


def compress(data):
    dst = ctypes.create_string_buffer(len(data) + len(data) // 16 + 67)
    n = ctypes.c_size_t(len(dst))
    work = ctypes.create_string_buffer(16384 * 8)
    if lzo.lzo1x_1_compress(data, ctypes.c_size_t(len(data)), dst, ctypes.byref(n), work) != 0:
        raise RuntimeError("lzo1x_1_compress failed")
    return dst.raw[: n.value]


def card_file(record):
    packed = compress(record)
    return packed + bytes(max(0, FILE_SIZE - len(packed)))


def rand(n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def main():
    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(OUT)
    certificate = obj([(CKA_CLASS, ulong(1)), (CKA_TOKEN, b"\1"), (CKA_PRIVATE, b"\0"),
                       (CKA_LABEL, b"signing certificate"), (CKA_CERTIFICATE_TYPE, ulong(0)),
                       (CKA_ID, rand(20)), (CKA_VALUE, rand(600))])
    public_key = obj([(CKA_CLASS, ulong(2)), (CKA_TOKEN, b"\1"), (CKA_KEY_TYPE, ulong(0)),
                      (CKA_MODULUS, rand(256)), (CKA_PUBLIC_EXPONENT, b"\1\0\1"), (CKA_ID, rand(20))])
    secret = obj([(CKA_CLASS, ulong(4)), (CKA_TOKEN, b"\1"), (CKA_PRIVATE, b"\1"),
                  (CKA_LABEL, "会话密钥".encode()), (CKA_VALUE, rand(16)), (CKA_VENDOR, b"")])
    data_object = obj([(CKA_CLASS, ulong(0)), (CKA_TOKEN, b"\1"), (CKA_LABEL, b""), (CKA_VALUE, b"")])
    records = {
        "empty_store": b"",
        "no_objects": store([]),
        "one_certificate": store([certificate]),
        "key_pair_and_cert": store([public_key, certificate, secret]),
        "data_object": store([data_object]),
        "many_small": store([obj([(CKA_CLASS, ulong(0)), (CKA_TOKEN, b"\1")])] * 40),
        "object_without_attributes": store([obj([])] * 3),
        "trailing_bytes": store([data_object]) + b"\x09\x09\x09",
        "count_past_end": store([data_object], count=2),
        "value_past_end": store([obj([(CKA_LABEL, b"abc")])])[:-1],
        "huge_attribute_count": u32(1) + u32(0xFFFFFFFF),
        "huge_value_length": u32(1) + u32(1) + u32(CKA_LABEL) + u32(0xFFFFFFF0),
        "cut_count": b"\1\0",
        # The generation of the token a software store belongs to, after
        # its last record; and one cut short, which names none.
        "generation": store([data_object]) + b"VGEN" + u32(32) + rand(16).hex().encode(),
        "generation_cut": store([data_object]) + b"VGEN" + u32(40) + b"ab",
    }
    for name, record in records.items():
        with open(os.path.join(OUT, "soft_" + name), "wb") as f:
            f.write(b"\0" + record)
        if record:
            with open(os.path.join(OUT, "usb_" + name), "wb") as f:
                f.write(b"\1" + card_file(record))
    # The card's special files: cleared (zeros), never written, a stream
    # without its fill, a damaged stream, one larger than the file.
    specials = {
        "usb_zeros": bytes(FILE_SIZE),
        "usb_no_file_bytes": b"",
        "usb_unfilled": compress(store([certificate])),
        "usb_damaged": bytearray(card_file(store([public_key, certificate]))),
        "usb_oversized": card_file(store([certificate])) + b"\x01" * 16,
        # As many objects as the card's store can hold once decompressed
        # (256000 bytes): restored in linear time.
        "usb_most_objects": card_file(store([obj([])] * 63999)),
        "usb_literal_only": bytes([17 + 8]) + store([obj([])]) + b"\x11\0\0",
    }
    specials["usb_damaged"][7] ^= 0x5A
    for name, data in specials.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(b"\1" + bytes(data))


if __name__ == "__main__":
    main()
