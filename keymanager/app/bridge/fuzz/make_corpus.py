#!/usr/bin/env python3
"""Writes the seed corpora of the bridge's targets:
  corpus/bridge_request_head/  request heads as browsers send them to the
      bridge, from the page, trusted and foreign sites, with forged Host
      and Origin fields, and malformed ones
  corpus/bridge_frames/        sessions of frames: every class created, each
      member of its interface called with arguments of several types, the
      objects released, and malformed requests
  corpus/bridge_frame_reader/  raw frames as a page's connection brings them
      (a first byte for the size of the pieces): texts whole and in
      fragments with control frames between, binary, pings, and every
      frame the reader refuses (1002, 1007, 1009, a message over the bound,
      close frames RFC 6455 forbids), and streams cut short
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
READER = os.path.join(HERE, "corpus", "bridge_frame_reader")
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


def ws_frame(opcode, payload=b"", fin=True, masked=True, length=None, rsv=0):
    """A page's frame; length: the length announced, when not the payload's."""
    if isinstance(payload, str):
        payload = payload.encode("utf-8")
    n = len(payload) if length is None else length
    out = bytes([(0x80 if fin else 0) | rsv | opcode])
    bit = 0x80 if masked else 0
    if n < 126:
        out += bytes([bit | n])
    elif n < 65536:
        out += bytes([bit | 126]) + n.to_bytes(2, "big")
    else:
        out += bytes([bit | 127]) + n.to_bytes(8, "big")
    if not masked:
        return out + payload
    mask = b"\x37\xfa\x21\x3d"
    return out + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def close_frame(code, reason=b""):
    return ws_frame(0x8, code.to_bytes(2, "big") + reason)


def reader():
    fresh_folder(READER)
    request = '{"id":1,"op":"typelib"}'
    big = '{"id":7,"op":"typelib","pad":"' + "x" * 370 + '"}'  # over the bound, under the cap
    seeds = {
        "text": ws_frame(0x1, request),
        "fragments_with_ping": ws_frame(0x1, '{"id":2,', fin=False) + ws_frame(0x9, "between") +
        ws_frame(0x0, '"op":', fin=False) + ws_frame(0xA, "unasked") + ws_frame(0x0, '"typelib"}'),
        "binary_and_text": ws_frame(0x2, b"\x00\x01", fin=False) + ws_frame(0x0, b"\x02") + ws_frame(0x1, request),
        "empty_text": ws_frame(0x1, ""),
        "text_126": ws_frame(0x1, '"' + "y" * 200 + '"'),
        "length_64bit": ws_frame(0x1, "", length=None)[:1] + bytes([0x80 | 127]) + (5).to_bytes(8, "big") +
        b"\0\0\0\0" + b"hello",
        "over_the_bound": ws_frame(0x1, big) + ws_frame(0x1, request),
        "over_the_bound_in_frames": ws_frame(0x1, big[:150], fin=False) + ws_frame(0x0, big[150:300], fin=False) +
        ws_frame(0x0, big[300:]) + ws_frame(0x1, request),
        "too_big": ws_frame(0x1, "x" * 10, length=600)[:8],
        "too_big_in_frames": ws_frame(0x1, "x" * 300, fin=False) + ws_frame(0x0, "x" * 300),
        "too_big_64bit": bytes([0x81, 0x80 | 127]) + bytes([0x80, 0, 0, 0, 0, 0, 0, 0]) + b"\0\0\0\0",
        "not_utf8": ws_frame(0x1, b'{"id":1,"op":"\xff\xfe"}'),
        "overlong_utf8": ws_frame(0x1, b"\xc0\x80"),
        "surrogate": ws_frame(0x1, b"\xed\xa0\x80"),
        "utf8_split_across_frames": ws_frame(0x1, b"caf\xc3", fin=False) + ws_frame(0x0, b"\xa9"),
        "unmasked": ws_frame(0x1, request, masked=False),
        "extension_bit": ws_frame(0x1, request, rsv=0x40),
        "unknown_opcode": ws_frame(0x3, "x"),
        "unknown_control": ws_frame(0xB, "x"),
        "control_in_pieces": ws_frame(0x9, "ping", fin=False),
        "control_too_long": ws_frame(0x9, "p" * 126),
        "continuation_of_nothing": ws_frame(0x0, request),
        "text_within_text": ws_frame(0x1, "a", fin=False) + ws_frame(0x1, "b"),
        "close_empty": ws_frame(0x8) + ws_frame(0x1, request),
        "close_code_echoed": close_frame(1001, b"going away") + ws_frame(0x9, "after"),
        "close_private_code": close_frame(4000, "caf\u00e9".encode("utf-8")),
        "close_one_byte": ws_frame(0x8, b"\x03"),
        "close_reason_not_utf8": close_frame(1000, b"\xff"),
        "cut_short_header": ws_frame(0x1, request)[:5],
        "cut_short_payload": ws_frame(0x1, request)[:12],
    }
    for code in (0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535):
        seeds["close_forbidden_%d" % code] = close_frame(code)
    for name, stream in seeds.items():
        # Pieces of up to 16 bytes, and of one byte for a few.
        write_seed(READER, name, bytes([15]) + stream)
    write_seed(READER, "fragments_one_byte_pieces", bytes([0]) + seeds["fragments_with_ping"])
    write_seed(READER, "over_the_bound_one_byte_pieces", bytes([0]) + seeds["over_the_bound_in_frames"])


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(SOURCE, "build")
    reader()
    heads()
    frames(build)


if __name__ == "__main__":
    main()
