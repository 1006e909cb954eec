#!/usr/bin/python3
"""PyKCS11 on the software token (slot 1, always present, listed first among
the slots with a token): log in, create a data object, find it, read it
back, destroy it.
Usage: pykcs11_soft_token.py LIBHALVEX USER-PIN
Prints one line per step; exits nonzero on the first failure."""
import sys

import PyKCS11
from PyKCS11.LowLevel import CKA_CLASS, CKA_LABEL, CKA_TOKEN, CKA_VALUE, CKO_DATA

library, pin = sys.argv[1], sys.argv[2]
pkcs11 = PyKCS11.PyKCS11Lib()
pkcs11.load(library)

slots = pkcs11.getSlotList(tokenPresent=False)
print("slots:", " ".join(str(s) for s in slots))
assert 1 in slots, "the software token's slot is not listed"
assert pkcs11.getSlotList(tokenPresent=True)[0] == 1, "slot 1 not listed first with a token"

session = pkcs11.openSession(1, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
session.login(pin)
print("logged in")

value = bytes(range(200))
template = [
    (CKA_CLASS, CKO_DATA),
    (CKA_TOKEN, True),
    (CKA_LABEL, "pykcs11 data"),
    (CKA_VALUE, value),
]
created = session.createObject(template)
print("created", created.value())

found = session.findObjects([(CKA_CLASS, CKO_DATA), (CKA_LABEL, "pykcs11 data")])
assert len(found) == 1, f"found {len(found)} objects"
assert found[0].value() == created.value(), "the search found another handle"
print("found", found[0].value())

read = bytes(session.getAttributeValue(found[0], [CKA_VALUE])[0])
assert read == value, "the value read back differs"
label = session.getAttributeValue(found[0], [CKA_LABEL])[0]
assert label == "pykcs11 data", f"label {label!r}"
print("read", len(read), "bytes")

session.destroyObject(found[0])
assert not session.findObjects([(CKA_LABEL, "pykcs11 data")]), "still found after destroy"
print("destroyed")

session.logout()
session.closeSession()
print("done")
