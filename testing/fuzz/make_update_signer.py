#!/usr/bin/env python3
"""Writes update_anchor.pem (a root) and update_signer.pem (a code-signing
EC key and its certificate from that root): the update server's signer as
the fuzz targets of the update configuration and the trusted-site list
sign each input (update_signer.h), so that every input reaches the reader
behind the signature check."""
import os

from seeds import Pki

HERE = os.path.dirname(os.path.abspath(__file__))

pki = Pki()
pki.root("root")
pki.write("p256.pem", pki.sh("openssl", "ecparam", "-name", "prime256v1"))
pki.issue("signer", "root", "extendedKeyUsage=codeSigning", key="ec:" + pki.path("p256.pem"))
with open(os.path.join(HERE, "update_anchor.pem"), "wb") as f:
    f.write(pki.read("root.pem"))
with open(os.path.join(HERE, "update_signer.pem"), "wb") as f:
    f.write(pki.read("signer.key") + pki.read("signer.pem"))
