#!/usr/bin/env python3
"""Writes the time-stamping authority the timestamp target trusts
(tsa_root.der, and tsa.der, the authority's own certificate) and its seed
corpus (corpus/timestamp/): responses of "openssl ts -reply" over a data
file with each digest, with and without the authority's certificate, each
under every check (see timestamp_fuzz.cpp), and a rejection.

Run from anywhere; keys are fresh each time, so the certificates and the
corpus are replaced together.
"""
import hashlib
import os
import shutil
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "testing", "fuzz"))
from seeds import Pki, fresh_folder, write_seed  # noqa: E402

CORPUS = os.path.join(HERE, "corpus", "timestamp")
CONFIG = """[ tsa ]
default_tsa = fuzz
[ fuzz ]
dir = .
serial = ./tsaserial
crypto_device = builtin
signer_cert = ./tsa.pem
certs = ./root.pem
signer_key = ./tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_alg = sha1
"""
ALGORITHM = {"md5": 0, "sha1": 1, "sha256": 2}


def seed(name, check, algorithm, other, response):
    write_seed(CORPUS, name, bytes([check, algorithm]) + struct.pack(">H", len(other)) + other + response)


def main():
    pki = Pki()
    pki.root("root")
    pki.issue("tsa", "root", "extendedKeyUsage=critical,timeStamping\nkeyUsage=critical,digitalSignature")
    shutil.copy(pki.path("root.der"), os.path.join(HERE, "tsa_root.der"))
    shutil.copy(pki.path("tsa.der"), os.path.join(HERE, "tsa.der"))
    pki.write("tsa.cnf", CONFIG.encode())
    pki.write("tsaserial", b"01\n")
    data = b"a page's document to be stamped\n"
    pki.write("data.bin", data)

    fresh_folder(CORPUS)
    for digest in ("sha1", "sha256"):
        for with_cert in (True, False):
            pki.sh("openssl", "ts", "-query", "-data", "data.bin", "-" + digest, *(["-cert"] if with_cert else []),
                   "-out", "q.tsq")
            pki.sh("openssl", "ts", "-reply", "-queryfile", "q.tsq", "-config", "tsa.cnf", "-out", "r.tsr")
            response = pki.read("r.tsr")
            name = "%s_%s" % (digest, "cert" if with_cert else "nocert")
            value = hashlib.new(digest, data).digest()
            seed(name + "_token", 0, 0, b"", response)
            seed(name + "_digest", 1, 0, value, response)
            seed(name + "_wrong_digest", 1, 0, value[:-1] + b"\0", response)
            seed(name + "_message", 2, ALGORITHM[digest], data, response)
            seed(name + "_server_cert", 3, 0, b"", response)
    # A rejection: the status alone.
    seed("rejection", 0, 0, b"", bytes.fromhex("3005300302 0102".replace(" ", "")))


if __name__ == "__main__":
    main()
