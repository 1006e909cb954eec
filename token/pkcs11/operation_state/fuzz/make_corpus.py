#!/usr/bin/env python3
"""Writes the seed corpus of the operation-state fuzz target into
corpus/p11_operation_state.

Usage: make_corpus.py [BUILD_DIR]   (default: build; its lib/libhalvex.so and
bin/velkreg are used)

The strings are the module's own: the script loads the module (no SKF
library, so the software token alone, its files under a private VELK_ROOT),
logs in to it with the target's PIN, runs each of the target's operations as the target does and saves them with
C_GetOperationState. Each seed is the target's two leading bytes (the
operation, how far it went) and a string: the saved ones as they are, in
sessions that went further or not as far, and forgeries the restore must
refuse (a pending count past the block, a wrong digest length, another
mechanism, slot or session state, a cut string, an unknown search handle).
"""
import ctypes
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", "..", ".."))
OUT = os.path.join(HERE, "corpus", "p11_operation_state")

CKM_MD5, CKM_SHA_1, CKM_SHA256, CKM_SHA384, CKM_SHA512 = 0x210, 0x220, 0x250, 0x260, 0x270
DIGESTS = [CKM_MD5, CKM_SHA_1, CKM_SHA256, CKM_SHA384, CKM_SHA512]
SEARCH, SEARCH_TEMPLATE = len(DIGESTS), len(DIGESTS) + 1
CKF_RW_SERIAL = 0x6
CKA_CLASS, CKA_TOKEN, CKA_LABEL, CKO_DATA = 0x0, 0x1, 0x3, 0x0
DATA_OBJECTS = 5

ulong = ctypes.c_ulong


class Mechanism(ctypes.Structure):
    _fields_ = [("mechanism", ulong), ("parameter", ctypes.c_void_p), ("length", ulong)]


class Attribute(ctypes.Structure):
    _fields_ = [("type", ulong), ("value", ctypes.c_void_p), ("length", ulong)]


def attributes(pairs):
    keep = [ctypes.create_string_buffer(v, len(v)) for _, v in pairs]
    arr = (Attribute * len(pairs))(*[Attribute(t, ctypes.cast(b, ctypes.c_void_p), len(v))
                                     for (t, v), b in zip(pairs, keep)])
    return arr, keep


class Module:
    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        self.call("C_Initialize", None)
        self.session = ulong(0)
        self.call("C_OpenSession", ulong(1), ulong(CKF_RW_SERIAL), None, None, ctypes.byref(self.session))
        self.call("C_Login", self.session, ulong(1), b"1234", ulong(4))
        # The target's session data objects, in its order.
        for i in range(DATA_OBJECTS):
            arr, keep = attributes([(CKA_CLASS, struct.pack("=L", CKO_DATA)), (CKA_TOKEN, b"\0"),
                                    (CKA_LABEL, b"fuzz data %d" % i)])
            h = ulong(0)
            self.call("C_CreateObject", self.session, arr, ulong(len(arr)), ctypes.byref(h))

    def call(self, name, *args):
        f = getattr(self.lib, name)
        f.restype = ulong
        rv = f(*args)
        if rv != 0:
            raise RuntimeError("%s: 0x%x" % (name, rv))

    def run(self, scenario, progress):
        """Starts the target's operation, saves it, ends it; the string."""
        s = self.session
        if scenario < len(DIGESTS):
            m = Mechanism(DIGESTS[scenario], None, 0)
            self.call("C_DigestInit", s, ctypes.byref(m))
            data = bytes(ord("a") + i % 26 for i in range(progress))
            if data:
                self.call("C_DigestUpdate", s, data, ulong(len(data)))
        else:
            arr, keep = attributes([(CKA_CLASS, struct.pack("=L", CKO_DATA))])
            if scenario == SEARCH_TEMPLATE:
                self.call("C_FindObjectsInit", s, arr, ulong(1))
            else:
                self.call("C_FindObjectsInit", s, None, ulong(0))
            take = progress % (DATA_OBJECTS + 2)
            if take:
                found = (ulong * DATA_OBJECTS)()
                count = ulong(0)
                self.call("C_FindObjects", s, found, ulong(take), ctypes.byref(count))
        length = ulong(0)
        self.call("C_GetOperationState", s, None, ctypes.byref(length))
        state = ctypes.create_string_buffer(length.value)
        self.call("C_GetOperationState", s, state, ctypes.byref(length))
        if scenario < len(DIGESTS):
            out = ctypes.create_string_buffer(64)
            n = ulong(64)
            self.call("C_DigestFinal", s, out, ctypes.byref(n))
        else:
            self.call("C_FindObjectsFinal", s)
        return state.raw[: length.value]


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    root = tempfile.mkdtemp(prefix="halvex-corpus-")
    os.environ["VELK_ROOT"] = root
    try:
        # The software token's user PIN setting: PBKDF2-SHA256 of "1234".
        salt = os.urandom(16)
        digest = hashlib.pbkdf2_hmac("sha256", b"1234", salt, 1000)
        setting = "pbkdf2-sha256$1000$%s$%s" % (salt.hex(), digest.hex())
        subprocess.run([os.path.join(build, "bin", "velkreg"), "set", "HKLM\\SOFTWARE\\VELK\\Halvex",
                        "SoftTokenUserPin", "sz", setting], check=True)
        module = Module(os.path.join(build, "lib", "libhalvex.so"))
        seeds = {}
        for scenario, mechanism in enumerate(DIGESTS):
            for progress in (0, 3, 64, 200):
                state = module.run(scenario, progress)
                seeds["digest_%x_%d" % (mechanism, progress)] = (scenario, progress, state)
            # Restored into a session that went another way.
            seeds["digest_%x_into_other" % mechanism] = (scenario, 7, module.run(scenario, 130))
        for scenario, name in ((SEARCH, "search"), (SEARCH_TEMPLATE, "search_template")):
            for progress in (0, 2, 5):
                seeds["%s_%d" % (name, progress)] = (scenario, progress, module.run(scenario, progress))
        sha256 = module.run(DIGESTS.index(CKM_SHA256), 3)
        assert len(sha256) == 132
        s = DIGESTS.index(CKM_SHA256)

        def forged(offset, value):
            b = bytearray(sha256)
            b[offset:offset + 4] = struct.pack("<I", value)
            return bytes(b)
        seeds.update({
            "sha256_num_past_block": (s, 3, forged(8 + 4 + 4 + 32 + 8 + 64, 64)),
            "sha256_num_not_length": (s, 3, forged(8 + 4 + 4 + 32 + 8 + 64, 5)),
            "sha256_md_len": (s, 3, forged(8 + 4 + 4 + 32 + 8 + 64 + 4, 28)),
            "sha256_other_mechanism": (s, 3, forged(12, CKM_SHA384)),
            "sha256_other_slot": (s, 3, forged(0, 2)),
            "sha256_other_session_state": (s, 3, forged(4, 4)),
            "sha256_cut": (s, 3, sha256[:-1]),
            "sha256_header_only": (s, 3, sha256[:12]),
            "sha256_trailing": (s, 3, sha256 + b"\1\2\3\4"),
            "sha256_into_sha1": (DIGESTS.index(CKM_SHA_1), 3, sha256),
            "sha256_into_search": (SEARCH, 1, sha256),
        })
        search = module.run(SEARCH, 1)
        b = bytearray(search)
        b[12:16] = struct.pack("<I", 0xFFFFFF)
        seeds["search_unknown_handle"] = (SEARCH, 1, bytes(b))
        b = bytearray(search)
        b[16:20] = struct.pack("<I", 1)
        seeds["search_reserved"] = (SEARCH, 1, bytes(b))
        seeds["search_template_claimed"] = (SEARCH, 1, search[:20] + struct.pack("<I", 1))
        # A search saved without a template, restored into one with a
        # template (found by the fuzzer: saved again with the template's 1).
        seeds["search_without_template_into_template"] = (SEARCH_TEMPLATE, 0, module.run(SEARCH, 0))
        seeds["search_without_template_found"] = (
            SEARCH_TEMPLATE, 5, struct.pack("<5I", 1, 3, 11, 0, 0) + bytes(40) + struct.pack("<I", 1))
        # A search record into a session running a digest: a search starts
        # beside it (found by the fuzzer, kept as it came).
        seeds["search_into_digest_found"] = (
            21, 1, struct.pack("<5I", 1, 3, 11, 0, 0) + bytes(7) + b"\x04\x2d" + bytes(4))
        module.call("C_Finalize", None)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(OUT)
    for name, (scenario, progress, state) in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(bytes([scenario, progress]) + state)


if __name__ == "__main__":
    main()
