#!/usr/bin/env python3
"""Writes the seed corpus of the software provider's key blob target
(corpus/softcsp_key_blobs/): the fixed recipient's public key and fresh key
pairs as PUBLICKEYBLOB and PRIVATEKEYBLOB, and session keys of each
algorithm wrapped for the recipient as SIMPLEBLOB, with blobs cut short or
of the wrong length beside them.

Run from anywhere, after testing/fuzz/make_soft_recipient.py (the wrapped
keys are made for its key).
"""
import os
import struct
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

HERE = os.path.dirname(os.path.abspath(__file__))
SHARED = os.path.join(HERE, "..", "..", "..", "testing", "fuzz")
sys.path.insert(0, SHARED)
from seeds import fresh_folder, write_seed  # noqa: E402

CORPUS = os.path.join(HERE, "corpus", "softcsp_key_blobs")
PUBLICKEYBLOB, PRIVATEKEYBLOB, SIMPLEBLOB = 6, 7, 1
CALG_RSA_KEYX, CALG_RSA_SIGN = 0xA400, 0x2400
SESSION = {"des": (0x6601, 8), "3des112": (0x6609, 16), "3des": (0x6603, 24),
           "aes128": (0x660E, 16), "aes192": (0x660F, 24), "aes256": (0x6610, 32)}
VERIFY, UNWRAP, EXPORTABLE = 1, 2, 1


def le(value, size):
    return value.to_bytes(size, "little")


def header(kind, algorithm):
    return bytes([kind, 2, 0, 0]) + struct.pack("<I", algorithm)


def public_blob(numbers, bits, algorithm=CALG_RSA_KEYX):
    return (header(PUBLICKEYBLOB, algorithm) + b"RSA1" + struct.pack("<II", bits, numbers.e) +
            le(numbers.n, bits // 8))


def private_blob(key, algorithm=CALG_RSA_KEYX):
    p = key.private_numbers()
    bits = key.key_size
    half = bits // 16
    return (header(PRIVATEKEYBLOB, algorithm) + b"RSA2" + struct.pack("<II", bits, p.public_numbers.e) +
            le(p.public_numbers.n, bits // 8) + le(p.p, half) + le(p.q, half) + le(p.dmp1, half) +
            le(p.dmq1, half) + le(p.iqmp, half) + le(p.d, bits // 8))


def seed(name, where, flags, blob):
    write_seed(CORPUS, name, bytes([where, flags]) + blob)


def main():
    with open(os.path.join(SHARED, "soft_recipient.pem"), "rb") as f:
        pem = f.read()
    recipient = serialization.load_pem_private_key(pem, password=None).public_key()
    bits = recipient.key_size
    fresh_folder(CORPUS)
    seed("public_recipient", 0, 0, public_blob(recipient.public_numbers(), bits))
    seed("public_recipient_verify", VERIFY, 0, public_blob(recipient.public_numbers(), bits, CALG_RSA_SIGN))
    seed("public_short", 0, 0, public_blob(recipient.public_numbers(), bits)[:-1])
    for size in (1024, 2048):
        pair = rsa.generate_private_key(public_exponent=65537, key_size=size)
        seed("private_%d" % size, 0, EXPORTABLE, private_blob(pair))
        seed("private_%d_sign_verify" % size, VERIFY, 0, private_blob(pair, CALG_RSA_SIGN))
        seed("private_%d_cut" % size, 0, EXPORTABLE, private_blob(pair)[:-2])
    for name, (algorithm, length) in SESSION.items():
        secret = bytes((7 * i + 3) & 0xFF for i in range(length))
        wrapped = recipient.encrypt(secret, padding.PKCS1v15())[::-1]
        blob = header(SIMPLEBLOB, algorithm) + struct.pack("<I", CALG_RSA_KEYX) + wrapped
        seed("simple_" + name, UNWRAP, EXPORTABLE, blob)
        seed("simple_" + name + "_fixed", UNWRAP, 0, blob)
        seed("simple_" + name + "_no_key", 0, EXPORTABLE, blob)
    wrong = recipient.encrypt(b"\1" * 20, padding.PKCS1v15())[::-1]
    seed("simple_wrong_length", UNWRAP, EXPORTABLE,
         header(SIMPLEBLOB, 0x6603) + struct.pack("<I", CALG_RSA_KEYX) + wrong)
    seed("version_1", 0, 0, bytes([PUBLICKEYBLOB, 1, 0, 0]) + struct.pack("<I", CALG_RSA_KEYX) + b"RSA1")


if __name__ == "__main__":
    main()
