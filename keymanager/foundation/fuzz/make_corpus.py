#!/usr/bin/env python3
"""Writes the seed corpora of the foundation's fuzz targets into corpus/.

Run from anywhere; it replaces corpus/<target>/ with small well-formed and
borderline inputs of each decoder. Fixed random seed: the output is stable.
"""
import base64
import os
import random
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
rng = random.Random(17)


def rand(n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def der(tag, content):
    n = len(content)
    if n < 0x80:
        head = bytes([n])
    elif n < 0x100:
        head = bytes([0x81, n])
    else:
        head = bytes([0x82, n >> 8, n & 0xFF])
    return bytes([tag]) + head + content


def der_uint(value):
    v = value.lstrip(b"\0") or b"\0"
    if v[0] & 0x80:
        v = b"\0" + v
    return der(0x02, v)


def sm2_blob(cipher):
    x, y, h = rand(32), rand(32), rand(32)
    return bytes(32) + x + bytes(32) + y + h + struct.pack("<I", len(cipher)) + cipher


def sm2_cipher_der(cipher, xlen=32):
    return der(0x30, der_uint(rand(xlen)) + der_uint(rand(32)) + der(0x04, rand(32)) + der(0x04, cipher))


def capacity(n):
    return struct.pack(">H", n)


def base64_seeds():
    t = "foundation_base64"
    for i, raw in enumerate([b"", b"a", b"ab", b"abc", rand(20), rand(100)]):
        text = base64.b64encode(raw)
        write(t, f"plain{i}", bytes([len(raw) + 1]) + text)
    write(t, "lines", bytes([64]) + b"QUJD\r\nREVG\nR0g=")
    write(t, "blanks", bytes([64]) + b"QU JD\tREVG")
    write(t, "foreign", bytes([64]) + b"QUJD*REVG")
    write(t, "padding_inside", bytes([64]) + b"QQ==QUJD")
    write(t, "small_capacity", bytes([2]) + base64.b64encode(rand(30)))
    write(t, "high_bytes", bytes([64]) + b"QUJD\xc3\xa9\xff")


def code_page_seeds():
    t = "foundation_code_page"
    samples = {
        "ascii": "plain text".encode(),
        "utf8": "证书 Zertifikat ключ".encode(),
        "gbk": "证书管理".encode("gbk"),
        "invalid_utf8": b"\xc3\x28\xa0\xa1\xe2\x28\xa1\xf0\x28\x8c\xbc\xff",
        "truncated": "证".encode()[:2],
        "surrogates": "\ud83d".encode("utf-16-le", "surrogatepass") + "a\U0001F600".encode("utf-16-le"),
    }
    for name, data in samples.items():
        for cp in range(3):
            write(t, f"{name}_{cp}", bytes([cp]) + data)


def sm2_seeds():
    t = "foundation_sm2_forms"
    for n in (1, 16, 17, 18, 32, 100):
        blob = sm2_blob(rand(n))
        write(t, f"raw_{n}", b"\0" + capacity(97 + n) + blob)
        write(t, f"raw_{n}_short", b"\0" + capacity(97 + n - 1) + blob)
        normal = b"\x04" + blob[32:64] + blob[96:128] + blob[128:160] + blob[164:]
        write(t, f"normal_{n}", b"\1" + capacity(164 + n) + normal)
        write(t, f"der_{n}", b"\2" + capacity(164 + n) + sm2_cipher_der(rand(n)))
    write(t, "raw_zero_len", b"\0" + capacity(200) + sm2_blob(b"")[:164])
    write(t, "raw_len_too_big", b"\0" + capacity(200) + sm2_blob(rand(4))[:160] + struct.pack("<I", 0xFFFFFFFF) + rand(4))
    # Peers' forms with a sign byte before a coordinate.
    write(t, "normal_115", b"\1" + capacity(300) + b"\x04" + b"\0" + rand(32) + b"\0" + rand(32) + rand(32) + rand(16))
    write(t, "normal_114", b"\1" + capacity(300) + b"\x04" + b"\0" + b"\x80" + rand(31) + rand(32) + rand(32) + rand(17))
    write(t, "der_x64", b"\2" + capacity(300) + sm2_cipher_der(rand(16), xlen=64))
    write(t, "der_x65", b"\2" + capacity(300) + sm2_cipher_der(rand(16), xlen=65))
    write(t, "der_long_form", b"\2" + capacity(600) + sm2_cipher_der(rand(300)))
    write(t, "der_trailing", b"\2" + capacity(300) + sm2_cipher_der(rand(16)) + b"\0")
    for name, r, s in (("sig", rand(32), rand(32)), ("sig_high", b"\x80" + rand(31), b"\xff" * 32),
                       ("sig_short", b"\1", b"\0"), ("sig_64", rand(64), rand(64))):
        write(t, name, b"\3\0\0" + der(0x30, der_uint(r) + der_uint(s)))
    write(t, "sig_indefinite", b"\3\0\0" + b"\x30\x80\x02\x01\x01\x02\x01\x01\0\0")


def envelope_seeds():
    t = "foundation_envelope"
    for length in (0, 3, 4, 97, 98, 113, 128, 140, 145, 166, 196, 256, 268, 300):
        key = (b"\x04" if length in (113,) else b"\x30") + rand(max(length - 1, 0)) if length else b""
        write(t, f"len_{length}", struct.pack("<I", length) + key[:length] + rand(24))
    wrapped = sm2_cipher_der(rand(16))
    write(t, "sm2_der_key", struct.pack("<I", len(wrapped)) + wrapped + rand(32))
    write(t, "short_key", struct.pack("<I", 200) + rand(50))
    write(t, "short_header", b"\x80\0")


if __name__ == "__main__":
    shutil.rmtree(os.path.join(HERE, "corpus"), ignore_errors=True)
    base64_seeds()
    code_page_seeds()
    sm2_seeds()
    envelope_seeds()
