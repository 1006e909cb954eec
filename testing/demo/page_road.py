#!/usr/bin/env python3
"""The suite's main job, shown step by step: the authority's page in headless
Chromium drives a token through an installed tessmoor. The page lists the
token, logs in, has a key pair and a certificate request made, fetches the
certificates the authority issues, imports them, signs a text (checked here
by `openssl cms -verify`) and opens an envelope on the token.

Two halves, as an installation has them:

  page_road.py prepare --prefix PREFIX --scratch DIR --dialogs LIB
      (root) the administrator's part: the authority (played here with
      OpenSSL) and the site's set-up written by PREFIX/sbin/velk-setup.
      Nobody sits at the screen, so the token provider's PIN dialogs are
      answered by the scripted dialog library LIB.
  page_road.py run --prefix PREFIX --scratch DIR --screenshot FILE [--hand-off STANDIN]
      (the user) the token initialised with pkcs11-tool, tessmoor started
      (by hand, or, with --hand-off, as the user's socket unit
      "tessmoor.socket" starts it: STANDIN, testing/harness's
      socket-unit-standin, holds the user's socket in /run/user/<uid>, to
      which the system's socket on the bridge port, started by the caller,
      hands the page's connections) and the page road.

`run` goes inside testing/harness/pcscd-session, so the token reaches the
suite through pcscd and pcsc-lite as a USB token would. The system root is
$VELK_ROOT (else the machine's). Exit status 0 when the road ran to its end.
"""
import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "keymanager", "app",
                                "bridge", "tests"))
import browser_authority_test as road  # noqa: E402
from browser_pages import (PROVIDERS, SETTINGS, PageServer, clean_up, end_with_sigterm, free_port,  # noqa: E402
                           log_text, report, start_chromium, velkreg, wait_for_bridge)


def say(text):
    print(text, flush=True)


def multiarch():
    return subprocess.run(["gcc", "-print-multiarch"], stdout=subprocess.PIPE, text=True, check=True).stdout.strip()


class Install:
    """The installed suite's files below a prefix."""

    def __init__(self, prefix):
        self.prefix = os.path.abspath(prefix)
        self.setup = os.path.join(self.prefix, "sbin", "velk-setup")
        self.velkreg = os.path.join(self.prefix, "bin", "velkreg")
        self.tessmoor = os.path.join(self.prefix, "bin", "tessmoor")
        self.module = os.path.join(self.prefix, "lib", multiarch(), "pkcs11", "libhalvex.so")


def road_page(ports):
    return "http://velk.test:%d/authority.htm" % ports["page"]


def prepare(args):
    install = Install(args.prefix)
    scratch = os.path.abspath(args.scratch)
    os.makedirs(os.path.join(scratch, "authority"), exist_ok=True)
    env = dict(os.environ)
    say("== the authority: its CA, and the key its authorisation requests are encrypted for")
    road.Authority(env, os.path.join(scratch, "authority"))
    ports = {"page": free_port(), "bridge": free_port()}
    with open(os.path.join(scratch, "road.json"), "w") as f:
        json.dump(ports, f)
    with open(os.path.join(scratch, "dialogs.script"), "w") as f:
        f.write(("pin %s\n" % road.PIN) * 100)

    say("== the site's set-up: velk-setup (the registry an installer writes, and the site's values)")
    done = subprocess.run([install.setup, "--authority-certificate", os.path.join(scratch, "authority", "auth.der"),
                           "--page", road_page(ports)], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True)
    for line in done.stdout.splitlines():
        say("   " + line)
    if done.returncode != 0:
        say("velk-setup ended with %d" % done.returncode)
        return 1
    say("== for the road: the bridge on port %d, the key manager's log on, and the PIN dialogs answered by %s"
        % (ports["bridge"], args.dialogs))
    velkreg(install.velkreg, env, "set", SETTINGS, "BridgePort", "dword", str(ports["bridge"]))
    velkreg(install.velkreg, env, "set", SETTINGS, "LogEnabled", "dword", "1")
    velkreg(install.velkreg, env, "set", PROVIDERS + "VELK CSP v1.0 for TavikTV730", "YlvanePath", "sz",
            os.path.abspath(args.dialogs))
    return 0


# What the page does at each of its steps.
STEPS = {
    "bind": "lists the tokens and binds a device object to the one found",
    "login": "logs in with the user PIN",
    "request": "has a 2048-bit RSA key pair made on the token, and a certificate request with an "
               "authorisation request",
    "authority": "posts both to the authority, which issues the signing certificate, an exchange key pair with "
                 "its certificate, and the authorisation code",
    "import": "imports both certificates and the exchange key pair onto the token",
    "a used code": "tries the same authorisation code once more (refused)",
    "sign": "signs a text with the new key (PKCS#7)",
    "verify": "verifies the signature on the token and in software",
    "envelope": "makes an envelope for the exchange certificate and opens it on the token",
    "done": "closes its connection",
}


def follow_page(driver, url, timeout):
    """Opens the page and prints each step as it reaches it, until it is done."""
    driver.get(url)
    shown = 0
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        # The result first: the steps read after it are all there are.
        out = driver.find_element("id", "out").text
        steps = [item.text for item in driver.find_elements("css selector", "#steps li")]
        for step in steps[shown:]:
            say("   page: %-11s %s" % (step, STEPS.get(step, "")))
        shown = len(steps)
        if out not in ("", "running"):
            return json.loads(out)
        time.sleep(0.05)
    raise RuntimeError("the page did not finish within %d s (after %d steps)" % (timeout, shown))


def start_tessmoor(install, env, ports, standin, root):
    if standin is None:
        program = subprocess.Popen([install.tessmoor], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_bridge(program, ports["bridge"], root, env["XDG_DATA_HOME"])
        say("   tessmoor started by hand (pid %d), its bridge on 127.0.0.1:%d" % (program.pid, ports["bridge"]))
        return program
    # As the user's socket unit starts it: the user's socket held first, the
    # program started by the first connection handed over, with the unit's
    # environment only. Nothing connects to see it listen: a connection
    # would start the program, which ends again once it has gone.
    passed = ["HOME", "XDG_RUNTIME_DIR", "LANG", "PATH", "VELK_ROOT", "VELK_YLVANE_SCRIPT", "VELK_YLVANE_TRANSCRIPT",
              "LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"]
    user_socket = os.path.join(env["XDG_RUNTIME_DIR"], "tessmoor-bridge.sock")
    program = subprocess.Popen([standin, "--listen", user_socket, "--", install.tessmoor],
                               env={name: env[name] for name in passed if name in env},
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if program.stdout.readline().strip() != "listening":
        raise RuntimeError("the user's socket %s was not held (exit %r)" % (user_socket, program.poll()))
    say("   the user's socket %s held; tessmoor starts with the first page connection handed over" % user_socket)
    return program


def run_road(args):
    install = Install(args.prefix)
    scratch = os.path.abspath(args.scratch)
    with open(os.path.join(scratch, "road.json")) as f:
        ports = json.load(f)
    root = os.environ.get("VELK_ROOT") or "/var/lib/velk"
    if args.hand_off is None:
        runtime = os.path.join(scratch, "runtime-%d" % os.getuid())
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        # The account's data folder (its profile, with the program's log) in
        # the scratch folder too, so that the demo leaves the user's own alone.
        data = os.path.join(scratch, "data-%d" % os.getuid())
        os.makedirs(data, mode=0o700, exist_ok=True)
    else:
        runtime = "/run/user/%d" % os.getuid()  # the login's, where the system's hand-off looks
        data = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime, XDG_DATA_HOME=data, LANG="C",
               VELK_YLVANE_SCRIPT=os.path.join(scratch, "dialogs.script"),
               VELK_YLVANE_TRANSCRIPT=os.path.join(scratch, "dialogs-%d.transcript" % os.getuid()))
    env.pop("LD_LIBRARY_PATH", None)
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    if args.hand_off is None:
        env["QT_QPA_PLATFORM"] = "offscreen"
    authority = road.Authority(env, os.path.join(scratch, "authority"))
    program = server = driver = None
    failures = []
    try:
        say("== the token, through pcscd: initialised and its user PIN set (pkcs11-tool over %s)" % install.module)
        road.init_token(env, install.module)

        server = PageServer(
            lambda path, host: road.PAGE % {"port": ports["bridge"], "pin": road.PIN, "text": road.TEXT,
                                            "secret": road.SECRET} if path.startswith("/authority.htm") else None,
            lambda path, body: authority.serve(body) if path == "/authority" else None, port=ports["page"])
        say("== tessmoor")
        program = start_tessmoor(install, env, ports, args.hand_off, root)

        say("== the page %s in headless Chromium" % road_page(ports))
        driver = start_chromium(os.path.join(scratch, "chromium-%d" % os.getuid()))
        result = follow_page(driver, road_page(ports), timeout=240)
        screenshot = os.path.abspath(args.screenshot)
        os.makedirs(os.path.dirname(screenshot), exist_ok=True)
        driver.save_screenshot(screenshot)
        say("   screenshot: %s" % screenshot)

        say("== the results")
        failures += road.page_failures(result, authority, lambda text: say("   " + text))
        if not failures:
            say("   the token holds %d certificates; the envelope opened to %r" % (result["count"],
                                                                                  result["opened"]))
        driver.quit()
        driver = None
        end_with_sigterm(program, failures)
        program = None
        if failures:
            failures.append("the program's log:\n" + log_text(root, data)[-6000:])
    finally:
        # The scratch folder is the caller's: only what runs is ended here.
        clean_up(driver, server, (program,), scratch=None)
    if not failures:
        say("== the page road ran to its end")
    return report(failures)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    halves = parser.add_subparsers(dest="half", required=True)
    first = halves.add_parser("prepare")
    first.add_argument("--prefix", required=True)
    first.add_argument("--scratch", required=True)
    first.add_argument("--dialogs", required=True)
    second = halves.add_parser("run")
    second.add_argument("--prefix", required=True)
    second.add_argument("--scratch", required=True)
    second.add_argument("--screenshot", required=True)
    second.add_argument("--hand-off", metavar="STANDIN")
    args = parser.parse_args()
    return prepare(args) if args.half == "prepare" else run_road(args)


if __name__ == "__main__":
    sys.exit(main())
