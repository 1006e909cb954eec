#!/usr/bin/env python3
"""Makes the emulated card's fuzz inputs from a real run.

Runs skfdemo (a normal build: tokensim, skfdemo, libpemberx.so and
libpcsc-sim) against a fresh emulated token with the exchange trace on, then
writes
  personalised.token            the token skfdemo leaves behind
  corpus/tokensim_commands/     skfdemo's commands, whole and one by one
  corpus/tokensim_state_file/   factory and personalised state files
  ../../../token/skf/fuzz/trace/skfdemo.trace   the exchange trace, for
                                the SKF library's targets
usage: make_corpus.py [BUILD_DIR]   (default: build)
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
READER = "QMX CCID KEY 0 00 00"


def run_demo(build):
    folder = tempfile.mkdtemp(prefix="tokensim-corpus-")
    root = tempfile.mkdtemp(prefix="tokensim-corpus-root-")
    try:
        token = os.path.join(folder, READER + ".token")
        factory = os.path.join(folder, "factory")
        subprocess.run([os.path.join(build, "bin", "tokensim"), "create", factory], check=True)
        shutil.copy(factory, token)
        open(os.path.join(folder, READER + ".trace"), "w").close()
        env = dict(os.environ, TOKENSIM_DIR=folder, VELK_ROOT=root,
                   LD_LIBRARY_PATH=os.path.join(build, "lib", "pcsc-sim"))
        subprocess.run([os.path.join(build, "bin", "skfdemo")], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        with open(factory, "rb") as f:
            factory_bytes = f.read()
        with open(token, "rb") as f:
            personalised = f.read()
        with open(os.path.join(folder, READER + ".trace")) as f:
            trace = f.read()
        return factory_bytes, personalised, trace
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(root, ignore_errors=True)


def commands_of(trace):
    return [bytes.fromhex(line[2:]) for line in trace.splitlines() if line.startswith("> ")]


def record(apdu, procedure=0, reset=False):
    return bytes([procedure | (4 if reset else 0), len(apdu) >> 8, len(apdu) & 0xFF]) + apdu


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def command_headers():
    """CLA and INS of every command the SKF library sends (its command table)."""
    table = os.path.join(SOURCE, "token", "skf", "cos", "command_set.h")
    with open(table) as f:
        return sorted(set(re.findall(r"CommandDescriptor k\w+\{\"[^\"]*\", (0x[0-9A-F]{2}), (0x[0-9A-F]{2})", f.read())))


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(SOURCE, "build"))
    factory, personalised, trace = run_demo(build)
    shutil.rmtree(os.path.join(HERE, "corpus"), ignore_errors=True)
    with open(os.path.join(HERE, "personalised.token"), "wb") as f:
        f.write(personalised)
    skf_trace = os.path.join(SOURCE, "token", "skf", "fuzz", "trace")
    os.makedirs(skf_trace, exist_ok=True)
    with open(os.path.join(skf_trace, "skfdemo.trace"), "w") as f:
        f.write(trace)

    commands = commands_of(trace)
    for start in (0, 7):
        write("tokensim_commands", f"demo_{start}", bytes([start]) + b"".join(record(c) for c in commands))
    seen = set()
    for i, c in enumerate(commands):
        if c[:2] in seen:
            continue
        seen.add(c[:2])
        for procedure in (0, 1, 2):
            write("tokensim_commands", f"cmd{i:02d}_{c[1]:02x}_{procedure}", b"\x07" + record(c, procedure))
    # Every command of the set once, with empty data and with 64 bytes, in a
    # fully authenticated session.
    for cla, ins in command_headers():
        head = bytes([int(cla, 16), int(ins, 16), 0, 0])
        write("tokensim_commands", f"ins_{ins[2:].lower()}", b"\x07" + record(head + b"\x00\x00\x00\x00\x00"))
        write("tokensim_commands", f"ins_{ins[2:].lower()}_data",
              b"\x07" + record(head + b"\x00\x00\x40" + bytes(range(64)) + b"\x00\x00"))
    write("tokensim_commands", "reset_between", b"\x03" + record(commands[0]) + record(commands[0], 0, True))

    header, body, digest = personalised[:14], personalised[14:-32], personalised[-32:]
    for name, state in (("factory", factory), ("personalised", personalised)):
        write("tokensim_state_file", f"{name}_file", b"\x00" + state)
        write("tokensim_state_file", f"{name}_body", b"\x01" + state[14:-32])
        write("tokensim_state_file", f"{name}_unsigned", b"\x02" + state[:-32])
    write("tokensim_state_file", "bad_digest", b"\x00" + header + body + bytes(32))
    write("tokensim_state_file", "short", b"\x00" + personalised[:20])


if __name__ == "__main__":
    main()
