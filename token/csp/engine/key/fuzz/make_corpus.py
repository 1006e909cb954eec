#!/usr/bin/env python3
"""Writes the seed corpus of the key-blob fuzz target into corpus/csp_key_blobs.

Each seed is: the unwrapping-key choice (1 byte: 0 none, 1 the container's
RSA key, 2 its SM2 key, 3 an imported public key), a flags choice (1 byte),
the token's answer (2-byte big-endian length, then the bytes) and the blob:
RSA and SM2 PUBLICKEYBLOBs, RSA PRIVATEKEYBLOBs of 1024 and 2048 bits, and
SIMPLEBLOBs wrapped under RSA (the answer a PKCS#1 type 2 block) and SM2
(the answer the session key), with borderline lengths. Fixed random seed:
the output is stable.
"""
import os
import random
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "csp_key_blobs")
rng = random.Random(17)

SIMPLEBLOB, PUBLICKEYBLOB, PRIVATEKEYBLOB = 1, 6, 7
CALG_RSA_SIGN, CALG_RSA_KEYX = 0x2400, 0xA400
CALG_SM2_SIGN, CALG_SM2_KEYX = 0xAD00, 0xAE00
CALG_DES, CALG_3DES, CALG_SM1, CALG_SM4 = 0x6601, 0x6603, 0x6621, 0x6622


def rand(n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def header(kind, alg, version=2):
    return struct.pack("<BBHI", kind, version, 0, alg)


def rsa_public(bits, alg=CALG_RSA_KEYX, exponent=65537):
    return header(PUBLICKEYBLOB, alg) + b"RSA1" + struct.pack("<II", bits, exponent) + rand(bits // 8)


def sm2_public(alg=CALG_SM2_KEYX):
    return header(PUBLICKEYBLOB, alg) + b"ECC1" + struct.pack("<II", 32, 0) + rand(64)


def rsa_private(bits, alg=CALG_RSA_KEYX):
    n = bits // 8
    return (header(PRIVATEKEYBLOB, alg) + b"RSA2" + struct.pack("<II", bits, 65537) + rand(n) +
            rand(n // 2) * 1 + rand(n // 2) + rand(n // 2) + rand(n // 2) + rand(n // 2) + rand(n))


def simple(session_alg, wrapping_alg, body):
    return header(SIMPLEBLOB, session_alg) + struct.pack("<I", wrapping_alg) + body


def pkcs1_type2(k, key):
    padding = bytes(rng.randrange(1, 256) for _ in range(k - 3 - len(key)))
    return b"\0\2" + padding + b"\0" + key


def sm2_cipher(length):
    return rand(32) + rand(32) + rand(32) + rand(32) + rand(32) + struct.pack("<I", length) + rand(length)


def seed(name, key, flags, answer, blob):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(bytes([key, flags]) + struct.pack(">H", len(answer)) + answer + blob)


def main():
    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(OUT)
    for bits in (1024, 2048):
        seed(f"rsa_public_{bits}", 0, 1, b"", rsa_public(bits))
        seed(f"rsa_private_{bits}", 0, 1, b"", rsa_private(bits))
    seed("rsa_public_sign", 0, 0, b"", rsa_public(2048, CALG_RSA_SIGN, 3))
    seed("rsa_public_512", 0, 0, b"", rsa_public(512))
    seed("rsa_public_cut", 0, 0, b"", rsa_public(2048)[:-1])
    seed("sm2_public", 0, 0, b"", sm2_public())
    seed("sm2_public_sign", 0, 1, b"", sm2_public(CALG_SM2_SIGN))
    seed("sm2_public_long", 0, 0, b"", sm2_public() + b"\0")
    seed("rsa_private_cut", 0, 0, b"", rsa_private(2048)[:-1])
    seed("bad_version", 0, 0, b"", header(PUBLICKEYBLOB, CALG_RSA_KEYX, version=3) + rand(40))
    seed("bad_type", 0, 0, b"", header(9, CALG_RSA_KEYX) + rand(40))
    seed("bad_flags", 0, 4, b"", rsa_public(1024))
    for alg, length in ((CALG_SM4, 16), (CALG_SM1, 16), (CALG_3DES, 24), (CALG_DES, 8)):
        key = rand(length)
        seed(f"simple_rsa_{alg:x}", 1, 0, pkcs1_type2(256, key), simple(alg, CALG_RSA_KEYX, rand(256)))
        seed(f"simple_sm2_{alg:x}", 2, 1, key, simple(alg, CALG_SM2_KEYX, sm2_cipher(length)))
    seed("simple_rsa_bad_padding", 1, 0, b"\0\1" + rand(254), simple(CALG_SM4, CALG_RSA_KEYX, rand(256)))
    seed("simple_rsa_long_answer", 1, 0, pkcs1_type2(256, rand(16)) + rand(8), simple(CALG_SM4, CALG_RSA_KEYX, rand(256)))
    seed("simple_rsa_key_17", 1, 0, pkcs1_type2(256, rand(17)), simple(CALG_SM4, CALG_RSA_KEYX, rand(256)))
    seed("simple_rsa_short_body", 1, 0, pkcs1_type2(256, rand(16)), simple(CALG_SM4, CALG_RSA_KEYX, rand(128)))
    seed("simple_rsa_no_container", 3, 0, pkcs1_type2(256, rand(16)), simple(CALG_SM4, CALG_RSA_KEYX, rand(256)))
    seed("simple_sm2_long_answer", 2, 0, rand(40), simple(CALG_SM4, CALG_SM2_KEYX, sm2_cipher(16)))
    seed("simple_sm2_cipher_len", 2, 0, rand(16), simple(CALG_SM4, CALG_SM2_KEYX, sm2_cipher(16)[:-1]))
    seed("simple_sm2_empty_answer", 2, 2, b"", simple(CALG_SM4, CALG_SM2_SIGN, sm2_cipher(16)))
    seed("simple_no_key", 0, 0, rand(16), simple(CALG_SM4, CALG_SM2_KEYX, sm2_cipher(16)))
    seed("simple_bad_session", 2, 0, rand(16), simple(CALG_RSA_KEYX, CALG_SM2_KEYX, sm2_cipher(16)))
    seed("short", 0, 0, b"", b"\6\2\0\0")


if __name__ == "__main__":
    main()
