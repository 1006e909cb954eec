#!/usr/bin/env python3
"""Writes soft_recipient.pem: an RSA key (2048 bits) and its self-signed
certificate, the recipient and signer whose key the software provider's
fuzz targets hold in a container (soft_provider.h). The seed corpora of
those targets are made for it: after a new recipient, run their
make_corpus.py scripts again."""
import os

from seeds import Pki

HERE = os.path.dirname(os.path.abspath(__file__))

pki = Pki()
pki.sh("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-out",
       "cert.pem", "-subj", "/CN=Fuzz recipient/O=Velk Fuzz", "-days", "7300",
       "-addext", "keyUsage=digitalSignature,keyEncipherment")
with open(os.path.join(HERE, "soft_recipient.pem"), "wb") as f:
    f.write(pki.read("key.pem") + pki.read("cert.pem"))
