#!/usr/bin/env python3
"""PyKCS11 reads the SM2 public key of the given id (one byte) on the slot
as outside clients do: CKA_EC_PARAMS must be the DER object identifier of
the SM2 curve and CKA_EC_POINT the DER OCTET STRING of the uncompressed
point. Writes the key as a DER SubjectPublicKeyInfo for OpenSSL, and turns
a token's SM2 signature (r and s in 64-byte fields) into the DER form
OpenSSL verifies.
Usage: pykcs11_sm2_key.py LIBHALVEX SLOT USER-PIN KEY-ID SPKI-FILE SIGNATURE-IN SIGNATURE-DER-OUT"""
import sys

import PyKCS11

SM2_CURVE = bytes.fromhex("06082a811ccf5501822d")
EC_PUBLIC_KEY = bytes.fromhex("06072a8648ce3d0201")


def der(tag, body):
    n = len(body)
    if n < 0x80:
        head = bytes([n])
    else:
        size = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(size)]) + size
    return bytes([tag]) + head + body


def der_integer(value):
    body = value.to_bytes(max(1, (value.bit_length() + 8) // 8), "big")
    return der(0x02, body)


module, slot, pin, key_id, spki_out, sig_in, sig_out = sys.argv[1:8]
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
session = lib.openSession(int(slot), PyKCS11.CKF_SERIAL_SESSION)
session.login(pin)
public = session.findObjects(
    [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_ID, (int(key_id, 16),))])[0]
params, point = (bytes(v) for v in session.getAttributeValue(
    public, [PyKCS11.CKA_EC_PARAMS, PyKCS11.CKA_EC_POINT]))
print("params sm2" if params == SM2_CURVE else "params other: " + params.hex())
if len(point) == 67 and point[:3] == bytes([0x04, 0x41, 0x04]):
    print("point der")
else:
    print("point other: " + point.hex())
raw = point[2:]
spki = der(0x30, der(0x30, EC_PUBLIC_KEY + SM2_CURVE) + der(0x03, b"\x00" + raw))
open(spki_out, "wb").write(spki)
signature = open(sig_in, "rb").read()
half = len(signature) // 2
r, s = int.from_bytes(signature[:half], "big"), int.from_bytes(signature[half:], "big")
open(sig_out, "wb").write(der(0x30, der_integer(r) + der_integer(s)))
session.logout()
session.closeSession()
print("done")
