#!/usr/bin/env python3
"""PyKCS11 generates an SM2 key pair in a container of the USB token, naming
the curve by its standard CKA_EC_PARAMS (the DER object identifier of the
SM2 curve, which pkcs11-tool cannot name): a signing pair, or with
"exchange" an exchange pair whose public key enciphers.
Usage: pykcs11_sm2_gen.py LIBHALVEX SLOT USER-PIN KEY-ID LABEL [exchange]"""
import sys

import PyKCS11

SM2_CURVE = bytes.fromhex("06082a811ccf5501822d")

module, slot, pin, key_id, label = sys.argv[1:6]
signing = len(sys.argv) < 7 or sys.argv[6] != "exchange"
lib = PyKCS11.PyKCS11Lib()
lib.load(module)
session = lib.openSession(int(slot), PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
session.login(pin)
ident = (int(key_id, 16),)
common = [(PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_LABEL, label), (PyKCS11.CKA_ID, ident)]
public = common + [(PyKCS11.CKA_EC_PARAMS, SM2_CURVE), (PyKCS11.CKA_VERIFY, signing),
                   (PyKCS11.CKA_ENCRYPT, not signing)]
private = common + [(PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_SIGN, signing),
                    (PyKCS11.CKA_DECRYPT, not signing)]
session.generateKeyPair(public, private, PyKCS11.Mechanism(PyKCS11.CKM_EC_KEY_PAIR_GEN))
session.logout()
session.closeSession()
print("generated")
