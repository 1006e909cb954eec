#!/usr/bin/env python3
"""Writes the seed corpus of the operation-state fuzz target into
corpus/p11_operation_state.

Usage: make_corpus.py [BUILD_DIR]   (default: build; its lib/libhalvex.so and
bin/velkreg are used)

The strings are the module's own: the script loads the module (no SKF
library, so the software token alone, its files under a private VELK_ROOT),
logs in to it with the target's PIN, makes the target's objects and keys
(the same fixed values), runs each of the target's operations as the target
does and saves them with C_GetOperationState. Each seed is the target's two
leading bytes (the operation, how far it went) and a string: the saved ones
as they are, in sessions that went further or not as far, and forgeries the
restore must refuse (a pending count past the block, a wrong digest length,
another mechanism, slot or session state, a cut string, an empty one, an
RSA cipher past its start, an unknown search handle, another key's
schedule, an RC4 table that is no permutation, a carried count past the
block).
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
CKM_RSA_PKCS, CKM_RSA_X_509, CKM_MD5_RSA_PKCS, CKM_SHA1_RSA_PKCS = 0x1, 0x3, 0x5, 0x6
CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS = 0x40, 0x41, 0x42
CKM_RC2_ECB, CKM_RC4 = 0x101, 0x111
CKM_DES_ECB, CKM_DES_CBC, CKM_DES_CBC_PAD = 0x121, 0x122, 0x125
CKM_DES3_ECB, CKM_DES3_CBC, CKM_DES3_CBC_PAD = 0x132, 0x133, 0x136
CKF_RW_SERIAL = 0x6
CKA_CLASS, CKA_TOKEN, CKA_LABEL, CKA_VALUE, CKA_KEY_TYPE = 0x0, 0x1, 0x3, 0x11, 0x100
CKA_SENSITIVE, CKA_ENCRYPT, CKA_DECRYPT, CKA_VERIFY, CKA_EXTRACTABLE = 0x103, 0x104, 0x105, 0x10A, 0x162
CKA_MODULUS, CKA_PUBLIC_EXPONENT = 0x120, 0x122
CKO_DATA, CKO_PUBLIC_KEY, CKO_SECRET_KEY = 0x0, 0x2, 0x4
CKK_RSA, CKK_RC2, CKK_RC4, CKK_DES, CKK_DES3 = 0x0, 0x11, 0x12, 0x13, 0x15
DATA_OBJECTS = 5
OBJECTS = DATA_OBJECTS + 6

# The target's fixed keys.
DES_KEY = bytes.fromhex("0123456789ABCDEF")
DES3_KEY = bytes.fromhex("0123456789ABCDEFFEDCBA987654321089ABCDEF01234567")
RC2_KEY = b"fuzz rc2 session"
RC4_KEY = b"fuzz rc4 session"
MODULUS = bytes.fromhex(
    "CAC9B85AE920E2288F103CC1744BFD3126FA09DF34B050F3AD0B1F9567BEAC7B"
    "A8317ACF1327974C742C3100542D56E6E68448C4166258AEBB62DD84171F6E60"
    "3BE99BEC9A2472727F89D34C5CEE7EA64402F6208BC7F834615ABE40A66091FA"
    "FAB5A81F0EEAEB91CE27297FCB191ED4C969DF740064D1217FBC0CB37DA8048B")
IV = bytes(range(1, 9))

# The target's scenarios, in its order: (operation, mechanism, key).
SCENARIOS = (
    [("digest", m, None) for m in (CKM_MD5, CKM_SHA_1, CKM_SHA256, CKM_SHA384, CKM_SHA512)] +
    [("search", 0, None), ("search_template", 0, None)] +
    [("encrypt", CKM_DES_ECB, "des"), ("encrypt", CKM_DES_CBC, "des"), ("encrypt", CKM_DES_CBC_PAD, "des"),
     ("encrypt", CKM_DES3_ECB, "des3"), ("encrypt", CKM_DES3_CBC, "des3"),
     ("encrypt", CKM_DES3_CBC_PAD, "des2"), ("encrypt", CKM_RC2_ECB, "rc2"), ("encrypt", CKM_RC4, "rc4"),
     ("encrypt", CKM_RSA_PKCS, "rsa"), ("encrypt", CKM_RSA_X_509, "rsa")] +
    [("decrypt", CKM_DES_ECB, "des"), ("decrypt", CKM_DES_CBC, "des"), ("decrypt", CKM_DES_CBC_PAD, "des"),
     ("decrypt", CKM_DES3_ECB, "des2"), ("decrypt", CKM_DES3_CBC, "des3"),
     ("decrypt", CKM_DES3_CBC_PAD, "des3"), ("decrypt", CKM_RC2_ECB, "rc2"), ("decrypt", CKM_RC4, "rc4")] +
    [("verify", m, "rsa") for m in (CKM_RSA_PKCS, CKM_MD5_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS,
                                    CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS)])
DIGESTS = [m for op, m, _ in SCENARIOS if op == "digest"]
SEARCH, SEARCH_TEMPLATE = len(DIGESTS), len(DIGESTS) + 1


def scenario_of(op, mechanism):
    return next(i for i, (o, m, _) in enumerate(SCENARIOS) if o == op and m == mechanism)


def pattern(n):
    return bytes(ord("a") + i % 26 for i in range(n))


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
        yes, no = b"\1", b"\0"

        def secret(key_type, value):
            return self.create([(CKA_CLASS, struct.pack("=L", CKO_SECRET_KEY)),
                                (CKA_KEY_TYPE, struct.pack("=L", key_type)), (CKA_TOKEN, no),
                                (CKA_ENCRYPT, yes), (CKA_DECRYPT, yes), (CKA_SENSITIVE, no),
                                (CKA_EXTRACTABLE, yes), (CKA_VALUE, value)])
        self.keys = {
            "des": secret(CKK_DES, DES_KEY),
            "des3": secret(CKK_DES3, DES3_KEY),
            "des2": secret(CKK_DES3, DES3_KEY[:16]),
            "rc2": secret(CKK_RC2, RC2_KEY),
            "rc4": secret(CKK_RC4, RC4_KEY),
            "rsa": self.create([(CKA_CLASS, struct.pack("=L", CKO_PUBLIC_KEY)),
                                (CKA_KEY_TYPE, struct.pack("=L", CKK_RSA)), (CKA_TOKEN, no),
                                (CKA_ENCRYPT, yes), (CKA_VERIFY, yes), (CKA_MODULUS, MODULUS),
                                (CKA_PUBLIC_EXPONENT, b"\1\0\1")]),
        }

    def create(self, pairs):
        arr, keep = attributes(pairs)
        h = ulong(0)
        self.call("C_CreateObject", self.session, arr, ulong(len(arr)), ctypes.byref(h))
        return h

    def call(self, name, *args):
        f = getattr(self.lib, name)
        f.restype = ulong
        rv = f(*args)
        if rv != 0:
            raise RuntimeError("%s: 0x%x" % (name, rv))

    def mechanism(self, mechanism):
        """The mechanism with the target's parameter; the parameter is kept."""
        if mechanism == CKM_RC2_ECB:
            self.parameter = ctypes.create_string_buffer(struct.pack("=L", 128), ctypes.sizeof(ulong))
        elif mechanism in (CKM_DES_CBC, CKM_DES_CBC_PAD, CKM_DES3_CBC, CKM_DES3_CBC_PAD):
            self.parameter = ctypes.create_string_buffer(IV, len(IV))
        else:
            return Mechanism(mechanism, None, 0)
        return Mechanism(mechanism, ctypes.cast(self.parameter, ctypes.c_void_p), len(self.parameter.raw))

    def run(self, scenario, progress):
        """Starts the target's operation, saves it, ends it; the string."""
        s = self.session
        op, mechanism, key = SCENARIOS[scenario]
        m = self.mechanism(mechanism)
        data = pattern(progress)
        out = ctypes.create_string_buffer(len(data) + 16)
        n = ulong(len(out))
        if op == "digest":
            self.call("C_DigestInit", s, ctypes.byref(m))
            if data:
                self.call("C_DigestUpdate", s, data, ulong(len(data)))
        elif op.startswith("search"):
            arr, keep = attributes([(CKA_CLASS, struct.pack("=L", CKO_DATA))])
            if op == "search_template":
                self.call("C_FindObjectsInit", s, arr, ulong(1))
            else:
                self.call("C_FindObjectsInit", s, None, ulong(0))
            take = progress % (OBJECTS + 2)
            if take:
                found = (ulong * OBJECTS)()
                count = ulong(0)
                self.call("C_FindObjects", s, found, ulong(take), ctypes.byref(count))
        elif op == "encrypt":
            self.call("C_EncryptInit", s, ctypes.byref(m), self.keys[key])
            if data and key != "rsa":
                self.call("C_EncryptUpdate", s, data, ulong(len(data)), out, ctypes.byref(n))
        elif op == "decrypt":
            self.call("C_DecryptInit", s, ctypes.byref(m), self.keys[key])
            if data:
                self.call("C_DecryptUpdate", s, data, ulong(len(data)), out, ctypes.byref(n))
        else:
            self.call("C_VerifyInit", s, ctypes.byref(m), self.keys[key])
            if mechanism == CKM_RSA_PKCS:  # at most k - 11 bytes, as the target feeds it
                data = data[:len(data) % (128 - 11 + 1)]
            if data:
                self.call("C_VerifyUpdate", s, data, ulong(len(data)))
        length = ulong(0)
        self.call("C_GetOperationState", s, None, ctypes.byref(length))
        state = ctypes.create_string_buffer(length.value)
        self.call("C_GetOperationState", s, state, ctypes.byref(length))
        self.end(op, key)
        return state.raw[: length.value]

    def end(self, op, key):
        """Ends the operation, whatever its result."""
        s = self.session
        out = ctypes.create_string_buffer(512)
        n = ulong(len(out))
        if op == "encrypt" and key == "rsa":
            call = ("C_Encrypt", (s, b"\0" * 16, ulong(16), out, ctypes.byref(n)))
        else:
            call = {
                "digest": ("C_DigestFinal", (s, out, ctypes.byref(n))),
                "search": ("C_FindObjectsFinal", (s,)),
                "search_template": ("C_FindObjectsFinal", (s,)),
                "encrypt": ("C_EncryptFinal", (s, out, ctypes.byref(n))),
                "decrypt": ("C_DecryptFinal", (s, out, ctypes.byref(n))),
                "verify": ("C_VerifyFinal", (s, out, ulong(128))),
            }[op]
        f = getattr(self.lib, call[0])
        f.restype = ulong
        f(*call[1])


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
        for scenario in range(SEARCH_TEMPLATE + 1, len(SCENARIOS)):
            op, mechanism, key = SCENARIOS[scenario]
            name = "%s_%x" % (op, mechanism)
            steps = (0,) if key == "rsa" and op == "encrypt" else (0, 5, 16, 130)
            for progress in steps:
                seeds["%s_%d" % (name, progress)] = (scenario, progress, module.run(scenario, progress))
            seeds[name + "_into_other"] = (scenario, 2, module.run(scenario, steps[-1]))
        des = scenario_of("encrypt", CKM_DES_CBC)
        des_state = module.run(des, 5)

        def patched(state, offset, value):
            b = bytearray(state)
            b[offset:offset + len(value)] = value
            return bytes(b)
        rc4 = scenario_of("encrypt", CKM_RC4)
        rc4_state = module.run(rc4, 5)
        verify = scenario_of("verify", CKM_RSA_PKCS)
        verify_state = module.run(verify, 5)
        rsa = scenario_of("encrypt", CKM_RSA_PKCS)
        rsa_state = module.run(rsa, 0)
        seeds.update({
            # Record: header (8), state (4), mechanism (4), then the payload.
            "des_other_key": (des, 5, patched(des_state, 16, b"\x10")),
            "des_other_schedule": (des, 5, patched(des_state, 30, b"\xff")),
            "des_carried_past_block": (des, 5, patched(des_state, 168, struct.pack("<I", 9))),
            "des_into_des3": (scenario_of("encrypt", CKM_DES3_CBC), 5, des_state),
            "des_into_digest": (0, 5, des_state),
            "des_encrypt_into_decrypt": (scenario_of("decrypt", CKM_DES_CBC), 5, des_state),
            "rc4_not_a_permutation": (rc4, 5, patched(rc4_state, 16, rc4_state[20:24])),
            "rc4_index_past_table": (rc4, 5, patched(rc4_state, 16 + 1024, struct.pack("<I", 256))),
            "rc4_reserved": (rc4, 5, patched(rc4_state, 16 + 1032, b"\1")),
            "verify_other_modulus": (verify, 5, patched(verify_state, 16 + 4 + 32 + 4 + 200, b"\0")),
            "verify_collected_past_modulus": (verify, 5, patched(
                verify_state, len(verify_state) - 8, struct.pack("<I", 129))),
            "verify_into_sha256_verify": (scenario_of("verify", CKM_SHA256_RSA_PKCS), 5, verify_state),
            # An RSA cipher said to be past its start, which one-part RSA
            # never is (found by the fuzzer).
            "rsa_encrypt_past_start": (rsa, 0, patched(rsa_state, 8, struct.pack("<I", 2))),
        })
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
            0, 1, struct.pack("<5I", 1, 3, 11, 0, 0) + bytes(7) + b"\x04\x2d" + bytes(4))
        # An empty string into a search with a template (found by the
        # fuzzer): refused as no saved state, and no string at all as a bad
        # argument.
        seeds["empty_state_found"] = (0x82, 0x13, b"")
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
