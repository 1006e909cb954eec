#!/usr/bin/env python3
"""Writes the seed corpus of the trusted-site list target
(corpus/trusted_sites/): lists as the update server publishes them, one
naming the domain the user keeps an entry for, hostile and malformed
entries, a deep document and a document type. The target signs each input
itself."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "testing", "fuzz"))
from seeds import fresh_folder, write_seed  # noqa: E402

CORPUS = os.path.join(HERE, "corpus", "trusted_sites")


def dn(urls, ips, head='<?xml version="1.0" encoding="UTF-8"?>\n'):
    text = head + "<TrustedsiteList><TrustedsiteListURL>"
    text += "".join("<URL>%s</URL>" % u for u in urls)
    text += "</TrustedsiteListURL><TrustedsiteListIP>"
    text += "".join("<IP>%s</IP>" % i for i in ips)
    return text + "</TrustedsiteListIP></TrustedsiteList>\n"


SEEDS = {
    "plain": dn(["ra.example.cn", "*.velk.example.com"], ["10.1.2.3", "192.168.1.1-100"]),
    "users_domain": dn(["ra.example.cn", "user.example.cn", "USER.EXAMPLE.CN"], ["10.0.0.1"]),
    "hostile": dn(["bad\\name.cn", "..", "*.cn", "a" * 120 + ".cn", "x.cn\x01"], ["*.1.2.3", "10.1.2.300", "1.2.3"]),
    "duplicates": dn(["a.example.cn", "A.example.cn", "a.example.cn"], ["10.1.1.1", "10.1.1.1"]),
    "empty": dn([], []),
    "no_lists": '<?xml version="1.0"?><TrustedsiteList/>',
    "nested_text": dn(["ra.<b>exam</b>ple.cn"], ["10.<i>2</i>.3.4"]),
    "doctype": '<!DOCTYPE a [<!ENTITY x "ra.example.cn">]><TrustedsiteList><TrustedsiteListURL><URL>&x;</URL>'
               '</TrustedsiteListURL></TrustedsiteList>',
    "deep": "<a>" * 300 + "</a>" * 300,
    "bom": "\ufeff" + dn(["bom.example.cn"], []),
}


def main():
    fresh_folder(CORPUS)
    for name, text in SEEDS.items():
        write_seed(CORPUS, name, text.encode("utf-8"))


if __name__ == "__main__":
    main()
