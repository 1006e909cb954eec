#!/usr/bin/env python3
"""PyKCS11 signing and digesting: signs DATA-FILE with the RSA key of the
given id (one byte) on the slot, writes and verifies the signature, and
digests with SHA-256 in a read-write session.
Usage: pykcs11_sign.py LIBHALVEX SLOT USER-PIN KEY-ID DATA-FILE SIGNATURE-FILE"""
import hashlib
import sys

import PyKCS11

module, slot, pin, key_id, path, out = sys.argv[1:7]
slot, key_id = int(slot), int(key_id, 16)
data = open(path, "rb").read()
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
session.login(pin)
key = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_ID, (key_id,))])[0]
public = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_ID, (key_id,))])[0]
mechanism = PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS, None)
signature = bytes(session.sign(key, data, mechanism))
print("signature", len(signature), "bytes")
open(out, "wb").write(signature)
if session.verify(public, data, signature, mechanism):
    print("signature verified")
forged = bytearray(signature)
forged[-1] ^= 1
try:
    if session.verify(public, data, bytes(forged), mechanism):
        print("a forged signature verified")
except PyKCS11.PyKCS11Error as error:
    print("forged signature refused:", error)
digest = bytes(session.digest(data, PyKCS11.Mechanism(PyKCS11.CKM_SHA256, None)))
if digest == hashlib.sha256(data).digest():
    print("digest matches")
session.logout()
session.closeSession()
print("done")
