#!/usr/bin/env python3
"""The tessmoor program itself behind a real browser (headless chromium
through selenium), with an emulated token.

The token (tokensim, reached through libpcsc-sim) is initialised and given
an RSA key pair and a certificate in one container by OpenSC's pkcs11-tool
over libhalvex.so. The program is registered (/RegServer) and started with
its bridge on a free port and "VELKURL" naming the page on velk.test. That
page enumerates the token's certificates through VELKCertificateEnum with
and without filters, the personal store (empty here) and both together,
reads the token certificate's properties, releases its objects and closes
its connection; the page on evil.test is refused at the handshake. The
program ends by SIGTERM with exit code 0. A second start of the program,
by socket activation (a local server), serves a velk.test page that keeps
its objects; closing that page's tab releases them, and the local server
then ends by itself with exit code 0. A screenshot of the velk.test
page is saved in the screenshots folder.

usage: browser_road_test.py VELKREG TESSMOOR TOKENSIM LIBHALVEX LIBPEMBERX PCSC_SIM_DIR SCREENSHOT_DIR
"""
import base64
import os
import shutil
import socket
import subprocess
import sys

from browser_pages import (BackgroundChromium, PageServer, Registry, clean_up, end_with_sigterm, free_port,
                          outside_client_env, program_scratch, program_settings, report, run, run_page,
                          save_screenshot, wait_for_bridge)

PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>token certificates</title>
<script src="http://127.0.0.1:%(port)d/velk-bridge.js"></script></head>
<body><h1>token certificates on %(name)s</h1><pre id="out" style="white-space: pre-wrap">running</pre>
<script>
(async () => {
  const out = {};
  const hrOf = async (promise) => { try { await promise; return "resolved"; } catch (e) { return e.hr; } };
  try {
    const velk = await VelkBridge.connect();
    out.connected = true;
    const list = await velk.create("Tessmoor.VELKCertificateEnum");
    // flags (1 token, 2 personal store, 0 both), token index (all), key type, key usage
    const counts = {};
    for (const [name, flags, alg, usage] of [["token", 1, 0, 0], ["rsaSignature", 1, 1, 1],
                                              ["encryption", 1, 0, 2], ["sm2", 1, 2, 0],
                                              ["store", 2, 0, 0], ["both", 0, 0, 0]]) {
      const hr = await hrOf(list.EnumCert(flags, 0xFFFFFFFF, alg, usage));
      counts[name] = hr === "resolved" ? await list.Count : hr;
    }
    out.counts = counts;
    await list.EnumCert(1, 0xFFFFFFFF, 0, 0);
    const cert = await velk.create("Tessmoor.VELKCertificate");
    out.item = await hrOf(list.get_Item(0, cert));
    out.beyond = await hrOf(list.get_Item(1, cert));
    const read = {};
    for (const name of ["SN", "Issuer", "Subject", "ValidFrom", "ValidUntil", "KeyType", "KeyUsage", "CertType",
                        "DigestAlg", "DevIndex"]) {
      const v = await cert[name];
      read[name] = v === null || v === undefined ? "" : v;
    }
    read.base64 = await cert.ToString();
    read.userCN = await cert.get_UserNode("CN");
    out.read = read;
    await cert.release();
    out.afterRelease = await hrOf(cert.SN);
    await list.release();
    velk.close();
    out.closed = true;
  } catch (e) {
    out.connected = out.connected || false;
    out.error = {name: e.name, hr: e.hr, message: e.message};
  }
  document.getElementById("out").textContent = JSON.stringify(out, null, 1);
})();
</script></body></html>
"""

# A page that leaves its objects to the page's end.
HOLD_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>held objects</title>
<script src="http://127.0.0.1:%(port)d/velk-bridge.js"></script></head>
<body><pre id="out">running</pre>
<script>
(async () => {
  const out = {};
  try {
    const velk = await VelkBridge.connect();
    const list = await velk.create("Tessmoor.VELKCertificateEnum");
    await list.EnumCert(1, 0xFFFFFFFF, 0, 0);
    out.held = await list.Count;
  } catch (e) {
    out.error = {name: e.name, hr: e.hr, message: e.message};
  }
  document.getElementById("out").textContent = JSON.stringify(out);
})();
</script></body></html>
"""

PIN = "11112222"


def make_token(env, folder, tokensim, halvex):
    """A token in the emulated reader with an RSA key pair and its
    certificate in one container (the same object id); returns the
    certificate's DER."""
    token = os.path.join(env["TOKENSIM_DIR"], "QMX CCID KEY 0 00 00.token")
    run(env, tokensim, "create", token, "--serial", "TSIM-ROAD-0001", "--label", "Road token")
    tool = ["pkcs11-tool", "--module", halvex, "--slot", "2"]
    client_env = outside_client_env(env)
    run(client_env, *tool, "--init-token", "--label", "Road token", "--so-pin", "SoPin#9")
    run(client_env, *tool, "--login", "--login-type", "so", "--so-pin", "SoPin#9", "--init-pin", "--new-pin", PIN)
    run(client_env, *tool, "--login", "--pin", PIN, "--keypairgen", "--key-type", "rsa:2048", "--id", "10",
        "--label", "road-rsa")
    # The certificate carries the token key's own public key.
    run(client_env, *tool, "--read-object", "--type", "pubkey", "--id", "10", "--output-file", "pub.der", cwd=folder)
    run(env, "openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
        "-subj", "/O=Road Works/CN=road authority", "-days", "30", "-out", "ca.pem", cwd=folder)
    run(env, "openssl", "pkey", "-pubin", "-inform", "DER", "-in", "pub.der", "-out", "pub.pem", cwd=folder)
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write("keyUsage=critical,digitalSignature\n")
    run(env, "openssl", "x509", "-new", "-force_pubkey", "pub.pem", "-subj", "/O=Road Works/CN=road holder",
        "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "0x7A11", "-days", "30", "-extfile", "ext.cnf",
        "-outform", "DER", "-out", "cert.der", cwd=folder)
    run(client_env, *tool, "--login", "--pin", PIN, "--write-object", os.path.join(folder, "cert.der"), "--type", "cert",
        "--id", "10", "--label", "road-cert")
    with open(os.path.join(folder, "cert.der"), "rb") as f:
        return f.read()


def hand_over(fd):
    """In the child: the listening socket as an inherited fd 3."""
    if fd == 3:
        os.set_inheritable(3, True)
    else:
        os.dup2(fd, 3)


def main():
    tool, tessmoor, tokensim, halvex, pemberx, pcsc_sim, shots = sys.argv[1:8]
    if shutil.which("pkcs11-tool") is None:
        print("SKIP: pkcs11-tool is not installed (scripts/install-deps)")
        return 77
    scratch, root, env = program_scratch("velk-road-", pcsc_sim)
    program = None
    local = None
    listener = None
    server = None
    chromium = None
    failures = []
    try:
        chromium = BackgroundChromium(os.path.join(scratch, "chromium"))
        bridge_port = free_port()
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        local_port = listener.getsockname()[1]

        def pages(path, host):
            if path.startswith("/road.htm"):
                return PAGE % {"port": bridge_port, "name": host}
            if path.startswith("/hold.htm"):
                return HOLD_PAGE % {"port": local_port}
            return None
        server = PageServer(pages)

        registry = Registry()
        program_settings(registry, halvex, pemberx, bridge_port, "http://velk.test:%d/road.htm" % server.port)
        registry.write(tool, env)

        der = make_token(env, scratch, tokensim, halvex)

        run(env, tessmoor, "/RegServer")
        program = subprocess.Popen([tessmoor], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_bridge(program, bridge_port, root)

        driver = chromium.driver()
        evil = run_page(driver, "http://evil.test:%d/road.htm" % server.port)
        if evil.get("connected") is not False or evil.get("error", {}).get("name") != "VelkError":
            failures.append("evil.test was not refused: %r" % evil)

        page = run_page(driver, "http://velk.test:%d/road.htm" % server.port)
        save_screenshot(driver, shots, "tessmoor_browser_road.png")
        if page.get("error") or not page.get("closed"):
            failures.append("the velk.test page failed: %r" % page)
        counts = {"token": 1, "rsaSignature": 1, "encryption": 0, "sm2": 0, "store": 0, "both": 1}
        if page.get("counts") != counts:
            failures.append("the enumerations counted %r, not %r" % (page.get("counts"), counts))
        if page.get("item") != "resolved" or page.get("beyond") != 0x81000004:
            failures.append("the items answered %r" % page)
        expected = {"SN": "7A11", "Subject": "O=Road Works, CN=road holder",
                    "Issuer": "O=Road Works, CN=road authority", "KeyType": 1, "KeyUsage": 1, "CertType": 0,
                    "DigestAlg": 0x800, "DevIndex": 0, "base64": base64.b64encode(der).decode(),
                    "userCN": "road holder"}
        read = page.get("read", {})
        wrong = {k: (read.get(k), v) for k, v in expected.items() if read.get(k) != v}
        if wrong or not read.get("ValidFrom") or not read.get("ValidUntil"):
            failures.append("the token certificate read (got, expected) %r from %r" % (wrong, read))
        if page.get("afterRelease") != 0x80070006:
            failures.append("a released certificate still answered: %r" % page)

        # The service manager's hand-over: the listening socket as fd 3 and
        # LISTEN_PID naming the process that runs the program (the shell
        # execs it).
        local = subprocess.Popen(["/bin/sh", "-c", 'LISTEN_PID=$$; export LISTEN_PID; exec "$0"', tessmoor],
                                 env=dict(env, LISTEN_FDS="1"), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 close_fds=False, preexec_fn=lambda: hand_over(listener.fileno()))
        listener.close()
        listener = None
        page_tab = driver.current_window_handle
        held = run_page(driver, "http://velk.test:%d/hold.htm" % server.port)
        if held != {"held": 1}:
            failures.append("the page on the local server answered %r" % held)
        if local.poll() is not None:
            failures.append("the local server ended while the page held its objects")
        driver.switch_to.new_window("tab")
        blank_tab = driver.current_window_handle
        driver.switch_to.window(page_tab)
        driver.close()
        driver.switch_to.window(blank_tab)
        try:
            code = local.wait(timeout=60)
            local = None
            if code != 0:
                failures.append("the local server ended with %r after the page closed" % code)
        except subprocess.TimeoutExpired:
            failures.append("the local server still runs after its page closed")

        chromium.quit()
        chromium = None
        end_with_sigterm(program, failures)
        program = None
    finally:
        if listener is not None:
            listener.close()
        clean_up(chromium, server, (program, local), scratch)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
