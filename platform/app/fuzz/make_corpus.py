#!/usr/bin/env python3
"""Writes the trust anchor (anchor.pem) and the seed corpus of the
detached-signature target (corpus/detached_signature/): signatures as an
update server makes them, over content and over no content, and the ones
each verdict answers (another digest, another usage, another root, no
certificate, a changed content).

Run from anywhere; keys are fresh each time, so anchor.pem and the corpus
are replaced together.
"""
import os
import shutil
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "testing", "fuzz"))
from seeds import Pki, fresh_folder, write_seed  # noqa: E402

CORPUS = os.path.join(HERE, "corpus", "detached_signature")


def main():
    pki = Pki()
    pki.root("root")
    pki.root("other", key="ec:" + pki.write("p256.pem", pki.sh("openssl", "ecparam", "-name", "prime256v1")))
    pki.issue("code", "root", "extendedKeyUsage=codeSigning")
    pki.issue("ec-code", "root", "extendedKeyUsage=codeSigning",
              key="ec:" + pki.path("p256.pem"))
    pki.issue("mail", "root", "extendedKeyUsage=emailProtection")
    pki.issue("stranger", "other", "extendedKeyUsage=codeSigning")
    shutil.copy(pki.path("root.pem"), os.path.join(HERE, "anchor.pem"))

    fresh_folder(CORPUS)
    contents = {"config": b"<Root><Updater><MainVersion>1.2.3.4</MainVersion></Updater></Root>\n",
                "empty": b""}
    for content_name, content in contents.items():
        pki.write(content_name, content)
        for signer, digest, extra in (("code", "sha256", []), ("ec-code", "sha256", []),
                                      ("code", "sha1", []), ("mail", "sha256", []),
                                      ("stranger", "sha256", []), ("code", "sha256", ["-nocerts"]),
                                      ("code", "sha256", ["-noattr"])):
            out = pki.sh("openssl", "cms", "-sign", "-binary", "-md", digest, "-in", content_name,
                         "-signer", signer + ".pem", "-inkey", signer + ".key", "-outform", "DER",
                         *extra)
            name = "%s_%s_%s%s" % (content_name, signer, digest, "".join(extra).replace("-", "_"))
            write_seed(CORPUS, name, struct.pack(">H", len(content)) + content + out)
            if content and not extra and signer == "code":
                changed = bytes([content[0] ^ 1]) + content[1:]
                write_seed(CORPUS, name + "_changed", struct.pack(">H", len(changed)) + changed + out)
    write_seed(CORPUS, "no_signature", struct.pack(">H", 3) + b"abc")
    # The message's digest set names an unknown algorithm, the signer's own
    # digest is still SHA-256: OpenSSL fails before it reads the content.
    content = contents["config"]
    good = bytearray(pki.sh("openssl", "cms", "-sign", "-binary", "-md", "sha256", "-in", "config", "-signer",
                            "code.pem", "-inkey", "code.key", "-outform", "DER"))
    at = good.find(bytes.fromhex("608648016503040201"))
    good[at + 8] = 0x7F
    write_seed(CORPUS, "unknown_digest_in_set", struct.pack(">H", len(content)) + content + bytes(good))


if __name__ == "__main__":
    main()
