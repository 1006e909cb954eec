#!/usr/bin/env python3
"""Writes the seed corpora of the message decoder and PFX import targets:
  corpus/crypt_msg_decoder/  envelopes for the fixed recipient
      (testing/fuzz/soft_recipient.pem) under each content cipher, signed
      data by it, attached and detached, and messages without their content
  corpus/pfx_import/         PFX files of the recipient's key and
      certificate (with and without a password, a chain, only the
      certificate, an EC key) as openssl writes them

Run from anywhere, after testing/fuzz/make_soft_recipient.py.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SHARED = os.path.join(HERE, "..", "..", "..", "testing", "fuzz")
sys.path.insert(0, SHARED)
from seeds import Pki, fresh_folder, write_seed  # noqa: E402

MSG = os.path.join(HERE, "corpus", "crypt_msg_decoder")
PFX = os.path.join(HERE, "corpus", "pfx_import")
DETACHED, SIGNED, ENVELOPED, TWO_UPDATES = 1, 1 << 1, 2 << 1, 8


def message_seed(name, flags, message, content=b""):
    write_seed(MSG, name, bytes([flags]) + struct.pack(">H", len(message)) + message + content)


def main():
    pki = Pki()
    with open(os.path.join(SHARED, "soft_recipient.pem"), "rb") as f:
        pem = f.read()
    cut = pem.index(b"-----BEGIN CERTIFICATE-----")
    pki.write("recipient.key", pem[:cut])
    pki.write("recipient.pem", pem[cut:])
    content = bytes(range(256)) * 3 + b"tail"
    pki.write("content.bin", content)

    fresh_folder(MSG)
    for cipher in ("-des3", "-aes128", "-aes256"):
        env = pki.sh("openssl", "cms", "-encrypt", "-binary", "-outform", "DER", cipher, "-in", "content.bin",
                     "recipient.pem")
        message_seed("enveloped" + cipher, 0, env)
        message_seed("enveloped_asked" + cipher, ENVELOPED | TWO_UPDATES, env)
    pki.write("empty.bin", b"")
    env = pki.sh("openssl", "cms", "-encrypt", "-binary", "-outform", "DER", "-des3", "-in", "empty.bin",
                 "recipient.pem")
    message_seed("enveloped_empty", ENVELOPED, env)
    for digest in ("sha1", "sha256"):
        attached = pki.sh("openssl", "cms", "-sign", "-binary", "-nodetach", "-md", digest, "-in", "content.bin",
                          "-signer", "recipient.pem", "-inkey", "recipient.key", "-outform", "DER")
        message_seed("signed_" + digest, 0, attached)
        detached = pki.sh("openssl", "cms", "-sign", "-binary", "-md", digest, "-in", "content.bin", "-signer",
                          "recipient.pem", "-inkey", "recipient.key", "-outform", "DER", "-noattr")
        message_seed("detached_" + digest, DETACHED | SIGNED, detached, content)
        message_seed("detached_changed_" + digest, DETACHED | TWO_UPDATES, detached, content[:-1] + b"!")
    detached_empty = pki.sh("openssl", "cms", "-sign", "-binary", "-md", "sha256", "-in", "empty.bin", "-signer",
                            "recipient.pem", "-inkey", "recipient.key", "-outform", "DER")
    message_seed("detached_empty", DETACHED, detached_empty)
    oid = bytes.fromhex("06092a864886f70d0107")
    for kind, number in (("data", 1), ("signed", 2), ("enveloped", 3)):
        message_seed("hollow_" + kind, 0, b"\x30\x0b" + oid + bytes([number]))
    # An envelope whose encrypted content is missing.
    message_seed("enveloped_no_cipher_text", ENVELOPED, bytes.fromhex(
        "302f06092a864886f70d010703a0223020020100310030190609"
        "2a864886f70d010701300c06082a864886f70d03070500"))

    fresh_folder(PFX)
    pki.root("ca")
    pki.issue("leaf", "ca", "extendedKeyUsage=clientAuth")
    pki.sh("openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "ec.key")
    pki.sh("openssl", "req", "-x509", "-new", "-key", "ec.key", "-subj", "/CN=ec", "-days", "3650", "-out", "ec.pem")
    cases = {
        "recipient_fuzz": (["-inkey", "recipient.key", "-in", "recipient.pem", "-passout", "pass:fuzz"], 2),
        "recipient_fast": (["-inkey", "recipient.key", "-in", "recipient.pem", "-passout", "pass:fuzz",
                            "-iter", "1", "-nomaciter"], 2),
        "recipient_empty_password": (["-inkey", "recipient.key", "-in", "recipient.pem", "-passout", "pass:"], 1),
        "recipient_no_password": (["-inkey", "recipient.key", "-in", "recipient.pem", "-passout", "pass:",
                                   "-keypbe", "NONE", "-certpbe", "NONE", "-nomac"], 0),
        "leaf_with_chain": (["-inkey", "leaf.key", "-in", "leaf.pem", "-certfile", "ca.pem", "-passout",
                             "pass:fuzz", "-iter", "1"], 2),
        "certificate_only": (["-in", "ca.pem", "-nokeys", "-passout", "pass:fuzz"], 2),
        "ec_key": (["-inkey", "ec.key", "-in", "ec.pem", "-passout", "pass:fuzz", "-iter", "1"], 2),
    }
    for name, (args, password) in cases.items():
        pfx = pki.sh("openssl", "pkcs12", "-export", *args)
        for flags in (0, 1):
            write_seed(PFX, "%s_%d" % (name, flags), bytes([password, flags]) + pfx)
    write_seed(PFX, "wrong_password", bytes([1, 0]) + pki.sh(
        "openssl", "pkcs12", "-export", "-inkey", "recipient.key", "-in", "recipient.pem", "-passout", "pass:fuzz"))


if __name__ == "__main__":
    main()
