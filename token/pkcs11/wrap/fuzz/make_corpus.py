#!/usr/bin/env python3
"""Writes the seed corpus of the wrapped-key record fuzz target into
corpus/p11_wrap_record.

Each seed is a deciphered wrap record as C_WrapKey builds it: the
attribute count, then type, length and value of each attribute (32-bit
little-endian). The first is the 69-byte record of a generated DES3 key
(CLASS, KEY_TYPE, LOCAL, a 24-byte VALUE); then a token secret key with a
label, the forgeries the module must refuse (a count or a length past the
data) and borderline records. Fixed random seed: the output is stable.
"""
import os
import random
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "p11_wrap_record")
rng = random.Random(17)

CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_LABEL = 0x0, 0x1, 0x2, 0x3
CKA_VALUE, CKA_KEY_TYPE, CKA_ID, CKA_SENSITIVE = 0x11, 0x100, 0x102, 0x103
CKA_ENCRYPT, CKA_DECRYPT, CKA_WRAP, CKA_UNWRAP = 0x104, 0x105, 0x106, 0x107
CKA_VALUE_LEN, CKA_EXTRACTABLE, CKA_LOCAL = 0x161, 0x162, 0x163
CKO_SECRET_KEY, CKK_DES3, CKK_AES = 4, 0x15, 0x1F


def u32(v):
    return struct.pack("<I", v)


def record(attrs, count=None):
    out = u32(len(attrs) if count is None else count)
    for t, v in attrs:
        out += u32(t) + u32(len(v)) + v
    return out


def rand(n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def main():
    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(OUT)
    des3 = record([(CKA_CLASS, u32(CKO_SECRET_KEY)), (CKA_KEY_TYPE, u32(CKK_DES3)),
                   (CKA_LOCAL, b"\1"), (CKA_VALUE, rand(24))])
    assert len(des3) == 69
    count_past_end = bytearray(des3)
    count_past_end[0] = 9
    value_past_end = bytearray(des3)
    value_past_end[42] = 0xFF  # CKA_VALUE's length
    aes = record([(CKA_CLASS, u32(CKO_SECRET_KEY)), (CKA_KEY_TYPE, u32(CKK_AES)),
                  (CKA_TOKEN, b"\1"), (CKA_PRIVATE, b"\1"), (CKA_LABEL, "会话密钥".encode()),
                  (CKA_ID, rand(20)), (CKA_SENSITIVE, b"\0"), (CKA_EXTRACTABLE, b"\1"),
                  (CKA_ENCRYPT, b"\1"), (CKA_DECRYPT, b"\1"), (CKA_WRAP, b"\0"),
                  (CKA_UNWRAP, b"\0"), (CKA_VALUE_LEN, u32(32)), (CKA_VALUE, rand(32))])
    seeds = {
        "des3_key": des3,
        "des3_count_past_end": bytes(count_past_end),
        "des3_value_past_end": bytes(value_past_end),
        "des3_cut": des3[:-1],
        "des3_trailing": des3 + b"\x05" * 3,
        "aes_token_key": aes,
        "no_attributes": record([]),
        "empty_values": record([(CKA_LABEL, b""), (CKA_VALUE, b"")]),
        "huge_count": u32(0xFFFFFFFF) + u32(CKA_VALUE) + u32(0),
        "huge_length": record([(CKA_VALUE, b"")])[:-4] + u32(0xFFFFFFF8),
        "cut_count": b"\4\0",
        "empty": b"",
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
