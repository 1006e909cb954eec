#!/usr/bin/env python3
"""Writes the seed corpus of the unzip target (corpus/unzip/): packages
as an update server builds them, and archives with the names, attributes
and sizes that try to leave the target folder or fill the disk."""
import io
import os
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "testing", "fuzz"))
from seeds import fresh_folder, write_seed  # noqa: E402

CORPUS = os.path.join(HERE, "corpus", "unzip")
FILE = 0o100644 << 16


def entry(name, attr=FILE, system=3):
    info = zipfile.ZipInfo(name, date_time=(2020, 1, 2, 3, 4, 6))
    info.external_attr = attr
    info.create_system = system
    return info


def archive(entries, stored=False):
    method = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", method) as z:
        for info, data in entries:
            info.compress_type = method
            z.writestr(info, data)
    return out.getvalue()


SEEDS = {
    "package": archive([(entry("bin/", 0x10, 0), b""), (entry("bin/tessmoor", 0o100755 << 16), b"\x7fELF" * 40),
                        (entry("UpdateConfig.xml"), b"<Root/>"), (entry("UpdateConfig.xml.sig"), b"\x30\x00")]),
    "dot_dot": archive([(entry("../x"), b"x"), (entry("..\\..\\y"), b"y"), (entry("a/../../z"), b"z")]),
    "absolute": archive([(entry("/tmp/escaped"), b"e"), (entry("C:\\evil.txt", 0x20, 0), b"d")]),
    "through_link": archive([(entry("link/", 0x10, 0), b""), (entry("link/x"), b"x"), (entry("link"), b"plain")]),
    "symlink": archive([(entry("ln", 0o120777 << 16), b"/etc"), (entry("ln/passwd"), b"p")]),
    "bomb": archive([(entry("zeros"), bytes(2 << 20))]),
    "many": archive([(entry("f%d" % i), b"m") for i in range(70)]),
    "stored": archive([(entry("plain.txt"), b"stored content")], stored=True),
    "empty": archive([]),
    "folders_only": archive([(entry("a/", 0x10, 0), b""), (entry("a/b/", 0o40755 << 16), b"")]),
}


def main():
    fresh_folder(CORPUS)
    for name, data in SEEDS.items():
        write_seed(CORPUS, name, data)
    # An entry whose sizes say 10 bytes and whose data holds 100.
    data = bytearray(archive([(entry("lies"), b"a" * 100)], stored=True))
    data[22:26] = (10).to_bytes(4, "little")
    central = data.find(b"PK\x01\x02")
    data[central + 24:central + 28] = (10).to_bytes(4, "little")
    write_seed(CORPUS, "lying_size", bytes(data))


if __name__ == "__main__":
    main()
