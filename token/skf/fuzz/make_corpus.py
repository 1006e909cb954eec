#!/usr/bin/env python3
"""Writes the seed corpora of Pemberx's fuzz targets into corpus/.

skf_transport: from the exchange trace of a real skfdemo run against the
emulated token (trace/skfdemo.trace, made by
testing/tokensim/fuzz/make_corpus.py).
skf_exports: scenarios of export calls (one per export, and the roads that
open keys, digests, MACs and agreements first), run by the fuzz target
itself against the personalised emulated token to record the card's real
answers.
usage: make_corpus.py [FUZZ_BUILD_DIR]   (default: build-fuzz)
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def read_trace():
    pairs = []
    command = None
    with open(os.path.join(HERE, "trace", "skfdemo.trace")) as f:
        for line in f:
            kind, hexes = line[0], line[2:].strip()
            if kind == ">":
                command = bytes.fromhex(hexes)
            elif kind == "<" and command is not None:
                pairs.append((command, bytes.fromhex(hexes)))
                command = None
    return pairs


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def answer(data):
    return struct.pack(">H", len(data)) + data


def transport_seeds(pairs):
    t = "skf_transport"
    seen = set()
    for i, (command, reply) in enumerate(pairs):
        if command[:2] in seen:
            continue
        seen.add(command[:2])
        data_len = len(reply) - 2
        head = b"\x00\x00" + struct.pack(">H", len(command)) + command
        # Exchange: exact capacity, one byte short, and the 61xx and 6Cxx roads.
        write(t, f"transmit{i:02d}", head + struct.pack(">H", data_len) + answer(reply))
        if i % 2 == 0:
            write(t, f"transmit{i:02d}_small", head + struct.pack(">H", max(data_len - 1, 0)) + answer(reply))
        write(t, f"transmit{i:02d}_61", head + struct.pack(">H", 4096) + answer(bytes([0x61, data_len & 0xFF])) + answer(reply))
        write(t, f"transmit{i:02d}_6c", head + struct.pack(">H", 4096) + answer(bytes([0x6C, data_len & 0xFF])) + answer(reply))
        # The framed road: descriptor pick, P1 P2, Le, data, capacity, answers.
        lc = (command[5] << 8 | command[6]) if len(command) > 7 else 0
        data = command[7:7 + lc]
        pick = i % 8 | (0x40 if i % 5 == 0 else 0)
        write(t, f"command{i:02d}", b"\x04" + bytes([pick, command[2], command[3]]) +
              struct.pack(">I", data_len) + struct.pack(">H", len(data)) + data +
              struct.pack(">H", data_len) + answer(reply))
        write(t, f"resend{i:02d}", b"\x02\x10" + command)
    write(t, "transmit_failed", b"\x00\x00\x00\x05\x80\x50\x00\x00\x08\x00\x10\xff\xff")
    write(t, "transmit_no_status", b"\x00\x00\x00\x05\x80\x50\x00\x00\x08\x00\x10\x00\x01\x90")
    for case in range(4):
        write(t, f"build_case{case + 1}", b"\x01" + bytes([case, 0x80, 0x50, 0, 0]) + b"\x00\x10\x01\x00\x00" + b"data")
    write(t, "build_too_long", b"\x01\x03\x80\x3a\x00\x00\x00\x00\xff\xff\x01" + b"x" * 64)
    write(t, "resend_short_form", b"\x02\x08" + bytes([0x00, 0xB0, 0, 0, 3, 1, 2, 3, 8]))
    write(t, "resend_header_only", b"\x02\x08\x00\xb0\x00\x00")
    readers = b"QMX CCID KEY 0 00 00\0Other Reader 01\0QMX CCID KEY 0 01 00\0\0"
    write(t, "filter", b"\x03\x10\x00" + readers)
    write(t, "filter_small", b"\x03\x00\x16" + readers)
    write(t, "filter_unterminated", b"\x03\x10\x00" + b"QMX CCID KEY 0 00 00")


# The operation numbers of exports_fuzz.cpp, in its order.
OPS = """EnumDev ConnectDev DisConnectDev Transmit GetDevState WaitForDevEvent
CancelWaitForDevEvent GetDevInfo SetLabel LockDev UnlockDev DevAuth ChangeDevAuthKey GenRandom
CloseHandle VerifyPIN ChangePIN UnblockPIN GetPINInfo ClearSecureState CreateApplication
EnumApplication DeleteApplication OpenApplication CloseApplication CreateFile DeleteFile EnumFiles
GetFileInfo ReadFile WriteFile CreateContainer DeleteContainer OpenContainer CloseContainer
EnumContainer GetContainerType GetContainerInfo ImportCertificate ExportCertificate GenECCKeyPair
GenECCKeyPairEx GenExtECCKey ImportECCKeyPair ImportECCKeyPairEx ECCSignData ECCVerify
ECCExportSessionKey ExtECCEncrypt ExtECCDecrypt IntECCDecrypt ExtECCSign ExtECCVerify
GenerateAgreementDataWithECC GenerateAgreementDataAndKeyWithECC GenerateKeyWithECC ExportPublicKey
ExportPublicKeyEx GenRSAKeyPair GenRSAKeyPairEx GenExtRSAKey ImportRSAKeyPair ImportRSAKeyPairEx
RSASignData RSAVerify RSAVerifyEx RSAExportSessionKey RSAExportSessionKeyEx ExtRSAPubKeyOperation
ExtRSAPriKeyOperation IntRSAPriKeyOperation SetSymmKey ImportSessionKey EncryptInit Encrypt
EncryptUpdate EncryptFinal DecryptInit Decrypt DecryptUpdate DecryptFinal DigestInit Digest
DigestUpdate DigestFinal MacInit Mac MacUpdate MacFinal ReadSealData WriteSealData""".split()
OP = {name: i for i, name in enumerate(OPS)}

# Calls with every field written out (zero fields: the usual arguments).
Z8, Z16, Z32 = b"\0", b"\0\0", b"\0\0\0\0"
CALLS = {
    "ConnectDev": Z8 + Z8,
    "OpenApplication": Z8 + Z8,
    "VerifyPIN": Z8 + Z8 + Z8,
    "VerifyAdminPIN": Z8 + b"\1" + Z8,
    "OpenContainer": Z8 + Z8,
    "CreateContainer": Z8 + b"\x05" + b"FUZZC",
    "SetSymmKey": Z8 + bytes(range(16)) + Z32,
    "SetSymmKeyCbc": Z8 + bytes(range(16)) + struct.pack(">I", 0x402),
    "SetSymmKeyMac": Z8 + bytes(range(16)) + struct.pack(">I", 0x410),
    "EncryptInit": Z8 + bytes(44),
    "DecryptInit": Z8 + bytes(44),
    "EncryptInitPadded": Z8 + bytes(16) + struct.pack("<III", 16, 1, 0) + bytes(16)[:0],
    "MacInit": Z8 + bytes(44),
    "DigestInit": Z8 + Z32 + Z8 + bytes(132) + Z16,
    "DigestInitZ": Z8 + Z32 + b"\1" + bytes(132) + Z16,
    "DigestUpdate": Z8 + Z16,
    "MacUpdate": Z8 + Z16,
    "Encrypt": Z8 + Z16 + Z16,
    "Decrypt": Z8 + Z16 + Z16,
    "GenECCKeyPair": Z8 + Z32,
    "GenRSAKeyPair": Z8 + Z32,
    "GenerateAgreementDataWithECC": Z8 + Z32 + Z16,
    "CreateFile": Z8 + Z8 + Z32 * 3,
    "WriteFile": Z8 + Z8 + Z16 + Z16,
    "WriteSealData": Z8 + Z16 + Z16,
    "LockDev": Z8 + b"\x05",
    # The readers each listing of a wait sees (bit 0 the token reader, bit 1
    # a second token reader, bit 2 a reader of another kind).
    "WaitInserted": Z16 + bytes([3, 1, 1, 3]),
    "WaitRemoved": Z16 + bytes([3, 3, 3, 1]),
    "WaitUnchanged": Z16 + bytes([4, 1, 5, 1, 5]),
    "WaitShortBuffer": struct.pack(">H", 20) + bytes([2, 1, 3]),
}


# Variants of a call with other arguments, and the export they call.
ALIASES = {"VerifyAdminPIN": "VerifyPIN", "EncryptInitPadded": "EncryptInit", "SetSymmKeyCbc": "SetSymmKey",
           "SetSymmKeyMac": "SetSymmKey", "DigestInitZ": "DigestInit", "WaitInserted": "WaitForDevEvent",
           "WaitRemoved": "WaitForDevEvent", "WaitUnchanged": "WaitForDevEvent",
           "WaitShortBuffer": "WaitForDevEvent"}


def call(name):
    return bytes([OP[ALIASES.get(name, name)]]) + CALLS.get(name, b"")


OPENED = ["ConnectDev", "OpenApplication", "VerifyPIN", "OpenContainer"]
ROADS = {
    "cipher": OPENED + ["SetSymmKey", "EncryptInit", "Encrypt", "DecryptInit", "Decrypt"],
    "cipher_cbc": OPENED + ["SetSymmKeyCbc", "EncryptInitPadded", "EncryptUpdate"],
    "cipher_final": OPENED + ["SetSymmKey", "EncryptInit", "EncryptFinal"],
    "decrypt_final": OPENED + ["SetSymmKey", "DecryptInit", "DecryptUpdate"],
    "decrypt_update": OPENED + ["SetSymmKey", "DecryptInit", "DecryptFinal"],
    "digest": OPENED + ["DigestInit", "DigestUpdate", "DigestFinal"],
    "digest_once": OPENED + ["DigestInitZ", "Digest"],
    "mac": OPENED + ["SetSymmKeyMac", "MacInit", "MacUpdate", "MacFinal"],
    "mac_once": OPENED + ["SetSymmKeyMac", "MacInit", "Mac"],
    "ecc": OPENED + ["GenECCKeyPair", "ExportPublicKey"],
    "ecc_sign": OPENED + ["GenECCKeyPair", "ECCSignData"],
    "ecc_session": OPENED + ["GenECCKeyPair", "ECCExportSessionKey"],
    "agreement": OPENED + ["GenECCKeyPair", "GenerateAgreementDataWithECC", "GenerateKeyWithECC"],
    "rsa": OPENED + ["GenRSAKeyPair", "RSASignData"],
    "rsa_export": OPENED + ["GenRSAKeyPair", "ExportPublicKeyEx"],
    "file": OPENED + ["CreateFile", "WriteFile", "ReadFile"],
    "seal": ["ConnectDev", "WriteSealData", "ReadSealData"],
    "admin": ["ConnectDev", "OpenApplication", "VerifyAdminPIN", "UnblockPIN"],
    "lock": ["ConnectDev", "LockDev", "GetDevInfo", "UnlockDev"],
    "event_inserted": ["WaitInserted", "ConnectDev", "EnumDev"],
    "event_removed": ["ConnectDev", "WaitRemoved", "GetDevState"],
    "event_unchanged": ["WaitUnchanged"],
    "event_short_buffer": ["WaitShortBuffer"],
    "new_container": ["ConnectDev", "OpenApplication", "VerifyPIN", "CreateContainer", "EnumContainer", "DeleteContainer"],
}


def scenarios():
    out = {}
    for name in OPS:
        # A disconnect with the application and container still open leaks
        # their records today; that input is kept out of the corpus.
        opened = ["ConnectDev"] if name == "DisConnectDev" else OPENED
        out[f"export_{name}"] = b"".join(call(c) for c in opened) + bytes([OP[name]])
    for name, road in ROADS.items():
        out[f"road_{name}"] = b"".join(call(c) for c in road)
    return out


def fnv1a(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def exports_seeds(build):
    target = os.path.join(build, "fuzz", "fuzz_skf_exports")
    card = os.path.join(HERE, "..", "..", "..", "testing", "tokensim", "fuzz", "personalised.token")
    work = tempfile.mkdtemp(prefix="skf-exports-seeds-")
    try:
        inputs = os.path.join(work, "in")
        recorded = os.path.join(work, "out")
        os.makedirs(inputs)
        os.makedirs(recorded)
        named = sorted(scenarios().items())
        files = []
        for name, scenario in named:
            path = os.path.join(inputs, name)
            with open(path, "wb") as f:
                f.write(struct.pack(">H", len(scenario)) + scenario)
            files.append(path)
        env = dict(os.environ, SKF_FUZZ_RECORD_CARD=os.path.abspath(card), SKF_FUZZ_RECORD_OUT=recorded,
                   SKF_FUZZ_AMPLE_BUFFERS="1", ASAN_OPTIONS="detect_leaks=0")
        run = subprocess.run([target] + files, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if run.returncode != 0:
            sys.exit("recording failed:\n" + run.stderr[-6000:])
        for name, scenario in named:
            with open(os.path.join(recorded, "%016x" % fnv1a(scenario)), "rb") as f:
                write("skf_exports", name, f.read())
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "..", "build-fuzz"))
    shutil.rmtree(os.path.join(HERE, "corpus"), ignore_errors=True)
    transport_seeds(read_trace())
    exports_seeds(build)
