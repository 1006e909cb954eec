#!/usr/bin/env python3
"""Writes the seed corpora of the bridge's targets:
  corpus/bridge_request_head/  request heads as browsers send them to the
      bridge, from the page, trusted and foreign sites, with forged Host
      and Origin fields, and malformed ones
  corpus/bridge_frames/        sessions of frames: every class created, each
      member of its interface called with arguments of several types, the
      objects released, and malformed requests
usage: make_corpus.py [BUILD_DIR]   (default: build; the type library JSON
      tessmoor_typelib writes there names the members)
"""
import glob
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "testing", "fuzz"))
from seeds import fresh_folder, write_seed  # noqa: E402

HEADS = os.path.join(HERE, "corpus", "bridge_request_head")
FRAMES = os.path.join(HERE, "corpus", "bridge_frames")


def write(folder, name, text):
    write_seed(folder, name, text.encode("utf-8"))


def head(fields, method="GET", path="/", upgrade=True):
    text = "%s %s HTTP/1.1\r\n" % (method, path)
    text += "".join(f + "\r\n" for f in fields)
    if upgrade:
        text += ("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")
    return text + "\r\n"


def heads():
    fresh_folder(HEADS)
    host = "Host: 127.0.0.1:21113"
    seeds = {
        "page": head([host, "Origin: http://velk.test:11113"]),
        "trusted_subdomain": head(["Host: localhost:21113", "Origin: https://a.trusted.example.cn"]),
        "secure_http": head([host, "Origin: http://secure.example.cn"]),
        "secure_https": head(["Host: [::1]:21113", "Origin: https://secure.example.cn:8443"]),
        "range": head([host, "Origin: http://10.1.2.3:8080"]),
        "range_octal": head([host, "Origin: http://010.1.2.3:8080"]),
        "range_hex_short": head([host, "Origin: http://0xa.0x10102"]),
        "address_invalid": head([host, "Origin: http://trusted.example.cn.1x.10"]),
        "restricted": head([host, "Origin: http://restricted.example.cn"]),
        "foreign": head([host, "Origin: https://evil.example.com"]),
        "null_origin": head([host, "Origin: null"]),
        "no_origin": head([host]),
        "two_origins": head([host, "Origin: http://velk.test:11113", "Origin: https://evil.example.com"]),
        "origin_with_path": head([host, "Origin: http://velk.test:11113/x"]),
        "user_info": head([host, "Origin: http://trusted.example.cn@evil.example.com"]),
        "forged_host": head(["Host: evil.example.com:21113", "Origin: http://velk.test:11113"]),
        "wrong_port": head(["Host: 127.0.0.1:21114", "Origin: http://velk.test:11113"]),
        "ipv6_origin": head([host, "Origin: http://[::1]:11113"]),
        "shim": head([host], path="/velk-bridge.js?v=1", upgrade=False),
        "post": head([host, "Content-Length: 0"], method="POST", upgrade=False),
        "folded": head([host, "Origin:http://velk.test:11113 ", "X: a\tb"]),
        "bad_line": "GET\r\n\r\n",
        "no_end": head([host])[:-2],
    }
    for name, text in seeds.items():
        write(HEADS, name, text)


def arguments(params):
    """Values for the inputs of a member, of the types it takes."""
    samples = {"BSTR": "QUJD", "VARIANT": "abc", "UI4": 2, "INT": -1, "I4": 1, "VARIANT_BOOL": True}
    values = []
    for p in params:
        if p.get("direction", "in") == "in":
            t = p.get("type", "VARIANT")
            values.append(samples[t] if t in samples else {"object": "$0"})
    return values


def frames(build):
    fresh_folder(FRAMES)
    candidates = glob.glob(os.path.join(build, "**", "TessmoorLib.json"), recursive=True)
    if not candidates:
        sys.exit("make_corpus.py: no type library JSON under %s (build tessmoor_typelib_json)" % build)
    library = json.load(open(candidates[0]))
    interfaces = {i["name"]: i for i in library["interfaces"]}
    frame = lambda value: json.dumps(value, separators=(",", ":")).replace('"$0"', "$0").replace('"$1"', "$1")
    for coclass in library["coclasses"]:
        name = coclass["name"]
        iface = interfaces.get(coclass["defaultInterface"], {})
        lines = [frame({"id": 1, "op": "create", "progId": coclass["versionIndependentProgId"]})]
        for n, member in enumerate(iface.get("members", [])):
            kind = {"propget": "get", "propput": "put"}.get(member.get("kind"), "method")
            lines.append(frame({"id": 2 + n, "op": "invoke", "object": "$0", "dispid": member["dispid"],
                                "kind": kind, "args": arguments(member.get("params", []))}))
            if len(lines) >= 14:
                break
        lines.append(frame({"id": 98, "op": "release", "object": "$0"}))
        lines.append(frame({"id": 99, "op": "invoke", "object": "$0", "dispid": 1, "kind": "get", "args": []}))
        write(FRAMES, "class_" + name, "\n".join(lines))
    write(FRAMES, "typelib", frame({"id": 1, "op": "typelib"}))
    write(FRAMES, "handler", "\n".join([
        frame({"id": 1, "op": "create", "progId": "Tessmoor.VELKDeviceEnum"}),
        frame({"id": 2, "op": "handler"}),
        frame({"id": 3, "op": "invoke", "object": "$0", "dispid": 1, "kind": "method", "args": [{"handler": "$1"}]}),
        frame({"id": 4, "op": "release", "object": "$1"}),
        frame({"id": 5, "op": "release", "object": "$1"})]).replace('"$1"', "$1"))
    write(FRAMES, "objects_as_arguments", "\n".join([
        frame({"id": 1, "op": "create", "progId": "Tessmoor.VELKSignedData"}),
        frame({"id": 2, "op": "create", "progId": "Tessmoor.VELKCertificate"}),
        frame({"id": 3, "op": "invoke", "object": "$1", "dispid": 1, "kind": "method",
               "args": [{"object": "$0"}, [1, 2], None, {"x": 1}]})]))
    write(FRAMES, "malformed", "\n".join(["{", "[]", "\"text\"", "{\"id\":\"1\",\"op\":\"typelib\"}",
                                          "{\"id\":1.5,\"op\":\"nothing\"}", "{\"id\":1e300,\"op\":\"release\","
                                          "\"object\":-1}", "", "{\"id\":2,\"op\":\"invoke\",\"object\":4294967296,"
                                          "\"dispid\":1,\"kind\":\"get\"}"]))


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(SOURCE, "build")
    heads()
    frames(build)


if __name__ == "__main__":
    main()
