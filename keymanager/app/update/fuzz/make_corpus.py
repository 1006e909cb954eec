#!/usr/bin/env python3
"""Writes the seed corpus of the update configuration target
(corpus/update_config/): configurations as the update server publishes
them, each after a byte choosing the running version, with files of every
install kind, forced and test builds, texts at and past their limits, and
malformed ones. The target signs each input itself."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "testing", "fuzz"))
from seeds import fresh_folder, write_seed  # noqa: E402

CORPUS = os.path.join(HERE, "corpus", "update_config")


def config(version="1.2.4.0", force="1", url="http://127.0.0.1:10086/up/", files=()):
    text = '<?xml version="1.0" encoding="UTF-8"?>\n<Root><Updater>'
    text += "<MainVersion>%s</MainVersion><ForceUpdate>%s</ForceUpdate><UpdateUrl>%s</UpdateUrl>" % (
        version, force, url)
    text += "</Updater><UpdateFileList>"
    for name, attrs in files:
        text += '<UpdateFile Name="%s" %s/>' % (name, attrs)
    return text + "</UpdateFileList></Root>\n"


FILES = [("tessmoor", 'Version="1.2.4.0" Size="10" InstallDir="0"'),
         ("libpemberx.so", 'Version="1.0" Size="20" InstallDir="1"'),
         ("pkg.zip", 'Version="1.0" Size="30" InstallDir="2"'),
         ("setup.run", 'Version="1.0" Size="40" InstallDir="255"')]

SEEDS = {
    "all_kinds": (1, config(files=FILES)),
    "not_forced": (0, config(force="0", files=FILES[:1])),
    "test_build": (1, config(version="1.2.4.7", files=FILES[:2])),
    "alpha": (3, config(version="1.0.0.\u03b1", files=FILES[:1])),
    "older": (2, config(files=FILES)),
    "long_texts": (0, config(version="1" * 31, url="http://h/" + "u" * 246,
                             files=[("n" * 127, 'Version="%s" Size="1" InstallDir="0"' % ("v" * 31))])),
    "too_long": (0, config(version="1" * 32, url="http://h/" + "u" * 247,
                           files=[("n" * 128, 'Version="1" Size="1" InstallDir="0"')])),
    "hostile_names": (1, config(files=[("../x", 'Version="1" Size="1" InstallDir="0"'),
                                       ("a/b", 'Version="1" Size="1" InstallDir="0"'),
                                       ("..", 'Version="1" Size="1" InstallDir="0"')])),
    "bad_numbers": (1, config(force=" +1 ", files=[("f", 'Version="1" Size="-0x10" InstallDir="99999999999"')])),
    "missing_attributes": (1, config(files=[("f", 'Version="1"')])),
    "no_updater": (0, '<?xml version="1.0"?><Root/>'),
    "doctype": (0, '<!DOCTYPE Root [<!ENTITY v "9.9.9.9">]><Root><Updater><MainVersion>&v;</MainVersion>'
                   '</Updater></Root>'),
    "deep": (0, "<Root>" + "<Updater>" * 300 + "</Updater>" * 300 + "</Root>"),
    "empty_version": (6, config(files=FILES[:1])),
}


def main():
    fresh_folder(CORPUS)
    for name, (current, text) in SEEDS.items():
        write_seed(CORPUS, name, bytes([current]) + text.encode("utf-8"))


if __name__ == "__main__":
    main()
