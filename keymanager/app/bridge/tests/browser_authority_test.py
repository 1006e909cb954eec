#!/usr/bin/env python3
"""The authority's page drives a token end to end through the tessmoor
program, in a real browser (headless chromium through selenium).

The token (tokensim through libpcsc-sim) is initialised by OpenSC's
pkcs11-tool over libhalvex.so and holds no key. The program runs with the
whole RSA stack an installer registers: the device description, the
token's CryptoAPI provider (Grisholt over Dornfel and Pemberx) whose PIN
dialogs the scripted dialog library answers, the software provider for
PKCS#12 files, and the authority's certificate as the key manager's
setting. The page on velk.test binds a device object, asks for a key pair
and a certificate request with its authorisation request, and posts both to
the authority (this test, on the page's own server): the authority decrypts
the authorisation request with its private key, issues the signing
certificate for the request, makes an exchange key pair with its
certificate in a PKCS#12 file under a fresh SO PIN, and answers with an
authorisation code carrying that SO PIN. The page imports all of it, counts
the token's certificates, signs a text with the new key (checked here with
OpenSSL), verifies it through the token and in software, and makes an
envelope for the exchange certificate that the token opens again.

usage: browser_authority_test.py VELKREG TESSMOOR TOKENSIM LIBHALVEX LIBPEMBERX LIBGRISHOLT LIBDORNFEL
                                 LIBYLVANE_SCRIPT LIBSOFTCSP REGISTER_SOFTCSP PCSC_SIM_DIR SCREENSHOT_DIR
"""
import base64
import os
import secrets
import shutil
import struct
import subprocess
import sys

from browser_pages import (BackgroundChromium, PROVIDERS, PageServer, Registry, SETTINGS, clean_up, end_with_sigterm,
                          free_port, log_text, outside_client_env, program_scratch, program_settings, report, run,
                          run_page, save_screenshot, wait_for_bridge)

PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>authority</title>
<script src="http://127.0.0.1:%(port)d/velk-bridge.js"></script></head>
<body><h1>certificate for a token</h1><ol id="steps"></ol>
<pre id="out" style="white-space: pre-wrap">running</pre>
<script>
(async () => {
  const out = {};
  const step = (name) => {
    out.step = name;
    document.getElementById("steps").appendChild(document.createElement("li")).textContent = name;
  };
  try {
    const velk = await VelkBridge.connect();
    step("bind");
    const devices = await velk.create("Tessmoor.VELKDeviceEnum");
    await devices.EnumDevices(2, 0);
    out.devices = await devices.Count;
    const device = await velk.create("Tessmoor.VELKDevice");
    await devices.get_Item(0, device);
    step("login");
    out.retries = await device.VerifyPIN(1, "%(pin)s");
    step("request");
    const request = await device.GenCertRequest(1, true, 2048, "road holder");
    out.bars = request.split("|").length - 1;
    const [p10, authRequest] = request.split("|");
    step("authority");
    const answer = await (await fetch("/authority", {method: "POST",
        body: JSON.stringify({request: p10, auth: authRequest})})).json();
    step("import");
    await device.ImportDualCertAndKeyPair(1, answer.sign, answer.exch, answer.pfx, answer.code);
    out.count = await device.CertificateCount;
    step("a used code");
    try { await device.ImportDualCert(1, answer.sign, answer.exch, answer.code); out.reused = "resolved"; }
    catch (e) { out.reused = e.hr; }

    step("sign");
    const signed = await velk.create("Tessmoor.VELKSignedData");
    await device.Sign(1, "%(text)s", 3, "", 2, 1, signed);
    out.signature = await signed.ToString();
    step("verify");
    const signer = await velk.create("Tessmoor.VELKCertificate");
    await signed.get_Certificate(signer);
    out.signer = await signer.Subject;
    out.tokenVerify = await device.Verify("%(text)s", 3, out.signature, "", signer);
    out.softwareVerify = await signed.Verify("%(text)s", 3, signer, "");
    try { out.otherText = await signed.Verify("not what was signed", 3, signer, ""); }
    catch (e) { out.otherText = e.hr; }

    step("envelope");
    const exch = await velk.create("Tessmoor.VELKCertificate");
    await exch.FromString(answer.exch);
    const envelope = await velk.create("Tessmoor.VELKEnvelopedData");
    await device.Encrypt("%(secret)s", 3, exch, 2, envelope);
    out.envelope = await envelope.ToString();
    out.opened = await device.Decrypt(0, out.envelope, 3, null);
    velk.close();
    step("done");
  } catch (e) {
    out.error = {name: e.name, hr: e.hr, message: e.message};
  }
  document.getElementById("out").textContent = JSON.stringify(out, null, 1);
})();
</script></body></html>
"""

AUTHORITY_SETTING = "AuthorityCertificate"
PIN = "11112222"
TEXT = "signed on the road 路"
SECRET = "for the token's eyes 密"


class Authority:
    """The certificate authority's server side, with OpenSSL's CLI: its own
    CA, and the key pair that authorisation requests are encrypted for."""

    def __init__(self, env, folder):
        self.env = env
        self.folder = folder
        self.serial = 0x5100
        self.answers = []
        if os.path.exists(self.path("auth.der")):
            return  # made before, by another process of the same road
        run(env, "openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-subj",
            "/O=Road Works/CN=road authority", "-days", "30", "-out", "ca.pem", cwd=folder)
        run(env, "openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "auth.key", "-subj",
            "/CN=road authorisation", "-days", "30", "-outform", "DER", "-out", "auth.der", cwd=folder)

    def path(self, name):
        return os.path.join(self.folder, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def issue(self, name, usage, request=None, key=None):
        """A certificate of the CA, for a PKCS#10 request (DER) or a key."""
        self.serial += 1
        self.write(name + ".ext", ("keyUsage=critical,%s\n" % usage).encode())
        source = ["-req", "-inform", "DER", "-in", request] if request else ["-new", "-force_pubkey", key, "-subj",
                                                                            "/O=Road Works/CN=road exchange"]
        run(self.env, "openssl", "x509", *source, "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial",
            str(self.serial), "-days", "30", "-extfile", name + ".ext", "-outform", "DER", "-out", name + ".der",
            cwd=self.folder)
        return self.read(name + ".der")

    def open_request(self, text):
        """The authorisation request: type, serial number and the 3DES key."""
        self.write("authreq.bin", base64.b64decode(text)[::-1])
        plain = subprocess.run(["openssl", "pkeyutl", "-decrypt", "-inkey", "auth.key", "-in", "authreq.bin"],
                               cwd=self.folder, env=self.env, check=True, stdout=subprocess.PIPE).stdout
        width, kind, n = struct.unpack_from("<III", plain, 0)
        serial = plain[12:12 + n]
        blob_len, = struct.unpack_from("<I", plain, 12 + n)
        header = plain[16 + n:28 + n]
        key = plain[28 + n:52 + n]
        if (width, blob_len, header, len(plain)) != (4, 36, bytes.fromhex("0802000003660000") + struct.pack("<I", 24),
                                                     52 + n):
            raise RuntimeError("the authorisation request is laid out wrongly: %r" % plain)
        return kind, serial, key

    def answer(self, key, kind, serial, so_pin):
        """The authorisation code: the fields under the request's key."""
        plain = b"".join(struct.pack("<I", len(v)) + v for v in (struct.pack("<I", kind), serial, so_pin.encode()))
        self.write("answer.bin", plain)
        cipher = subprocess.run(["openssl", "enc", "-des-ede3-cbc", "-K", key.hex(), "-iv", "00" * 8, "-in",
                                 "answer.bin"], cwd=self.folder, env=self.env, check=True,
                                stdout=subprocess.PIPE).stdout
        return base64.b64encode(cipher).decode()

    def serve(self, body):
        kind, serial, key = self.open_request(body["auth"])
        self.answers.append({"kind": kind, "serial": serial})
        self.write("road.req.der", base64.b64decode(body["request"]))
        sign = self.issue("sign", "digitalSignature,nonRepudiation", request="road.req.der")
        run(self.env, "openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
            "exch.key", cwd=self.folder)
        run(self.env, "openssl", "pkey", "-in", "exch.key", "-pubout", "-out", "exch.pub", cwd=self.folder)
        exch = self.issue("exch", "keyEncipherment,dataEncipherment", key="exch.pub")
        run(self.env, "openssl", "x509", "-inform", "DER", "-in", "exch.der", "-out", "exch.pem", cwd=self.folder)
        so_pin = "So" + secrets.token_hex(4)
        run(self.env, "openssl", "pkcs12", "-export", "-in", "exch.pem", "-inkey", "exch.key", "-passout",
            "pass:" + so_pin, "-out", "exch.p12", cwd=self.folder)
        b64 = lambda data: base64.b64encode(data).decode()
        return {"sign": b64(sign), "exch": b64(exch), "pfx": b64(self.read("exch.p12")),
                "code": self.answer(key, kind, serial, so_pin)}


TOKEN_SERIAL = "TSIM-AUTH-0001"
TOKEN_LABEL = "Authority token"


def make_token(env, tokensim, halvex):
    token = os.path.join(env["TOKENSIM_DIR"], "QMX CCID KEY 0 00 00.token")
    run(env, tokensim, "create", token, "--serial", TOKEN_SERIAL, "--label", TOKEN_LABEL)
    init_token(env, halvex)


def init_token(env, halvex):
    """The token initialised and its user PIN set, as its issuer does."""
    tool = ["pkcs11-tool", "--module", halvex, "--slot", "2"]
    client_env = outside_client_env(env)
    run(client_env, *tool, "--init-token", "--label", TOKEN_LABEL, "--so-pin", "SoPin#9")
    run(client_env, *tool, "--login", "--login-type", "so", "--so-pin", "SoPin#9", "--init-pin", "--new-pin", PIN)


def stack_settings(registry, grisholt, dornfel, ylvane):
    """The token's provider stack for RSA keys (Grisholt over Dornfel, PIN
    dialogs from `ylvane`), added to `registry`."""
    stack = PROVIDERS + "VELK CSP v1.0 for TavikTV730"
    registry.set(stack, "CSPPath", "sz", dornfel)
    registry.set(stack, "YlvanePath", "sz", ylvane)
    registry.set(PROVIDERS + "LQT Corvane CSP", "Image Path", "sz", grisholt)
    registry.set(PROVIDERS + "LQT Corvane CSP", "Type", "dword", "1")


def page_failures(page, authority, say=lambda text: None):
    """What the page read and what the authority met, checked; the token's
    signature checked by OpenSSL over the text, up to the CA. `say` hears
    each check that holds."""
    failures = []
    if page.get("error") or page.get("step") != "done":
        failures.append("the page stopped at %r: %r" % (page.get("step"), page))
    expected = {"devices": 1, "bars": 1, "count": 2, "reused": 0x8100000B, "tokenVerify": True,
                "softwareVerify": True, "otherText": 0x8100010B, "opened": SECRET,
                "signer": "CN=road holder"}
    wrong = {k: (page.get(k), v) for k, v in expected.items() if page.get(k) != v}
    if wrong:
        failures.append("the page read (got, expected) %r" % wrong)
    # The request carries the serial number as the token's PKCS#11 field
    # gives it, blank-padded to its 16 bytes.
    if [a["kind"] for a in authority.answers] != [4] or \
            authority.answers[0]["serial"] != TOKEN_SERIAL.encode().ljust(16):
        failures.append("the authority met the requests %r" % authority.answers)
    if page.get("signature"):
        authority.write("signature.der", base64.b64decode(page["signature"]))
        authority.write("text.txt", TEXT.encode())
        checked = subprocess.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", "signature.der",
                                  "-content", "text.txt", "-CAfile", "ca.pem", "-out", "/dev/null"],
                                 cwd=authority.folder, env=authority.env, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True)
        if checked.returncode != 0:
            failures.append("OpenSSL refused the token's signature:\n" + checked.stdout)
        else:
            say("openssl cms -verify: %s (the signed text, up to the authority's CA)" % checked.stdout.strip())
        parsed = subprocess.run(["openssl", "asn1parse", "-inform", "DER", "-in", "signature.der"],
                                cwd=authority.folder, env=authority.env, stdout=subprocess.PIPE, text=True).stdout
        if ":sha256" not in parsed:
            failures.append("the signature's digest is not the certificate's SHA-256:\n" + parsed[:3000])
    return failures


def main():
    (tool, tessmoor, tokensim, halvex, pemberx, grisholt, dornfel, ylvane, softcsp, register_softcsp, pcsc_sim,
     shots) = sys.argv[1:13]
    if shutil.which("pkcs11-tool") is None:
        print("SKIP: pkcs11-tool is not installed (scripts/install-deps)")
        return 77
    scratch, root, env = program_scratch("velk-authority-", pcsc_sim)
    dialogs = os.path.join(scratch, "dialogs.script")
    env.update(VELK_YLVANE_SCRIPT=dialogs, VELK_YLVANE_TRANSCRIPT=os.path.join(scratch, "dialogs.transcript"))
    authority_dir = os.path.join(scratch, "authority")
    os.makedirs(authority_dir)
    with open(dialogs, "w") as f:
        f.write(("pin %s\n" % PIN) * 100)
    program = None
    server = None
    chromium = None
    failures = []
    try:
        chromium = BackgroundChromium(os.path.join(scratch, "chromium"))
        authority = Authority(env, authority_dir)
        bridge_port = free_port()
        server = PageServer(
            lambda path, host: PAGE % {"port": bridge_port, "pin": PIN, "text": TEXT, "secret": SECRET}
            if path.startswith("/authority.htm") else None,
            lambda path, body: authority.serve(body) if path == "/authority" else None)

        registry = Registry()
        program_settings(registry, halvex, pemberx, bridge_port, "http://velk.test:%d/authority.htm" % server.port)
        stack_settings(registry, grisholt, dornfel, ylvane)
        registry.set(SETTINGS, AUTHORITY_SETTING, "binary", authority.read("auth.der").hex())
        registry.write(tool, env)
        # The software provider for PKCS#12 files, as the installer registers it.
        run(env, register_softcsp, tool, softcsp)

        make_token(env, tokensim, halvex)
        run(env, tessmoor, "/RegServer")
        program = subprocess.Popen([tessmoor], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_bridge(program, bridge_port, root)

        driver = chromium.driver()
        page = run_page(driver, "http://velk.test:%d/authority.htm" % server.port, timeout=240)
        save_screenshot(driver, shots, "tessmoor_browser_authority.png")
        failures += page_failures(page, authority)
        chromium.quit()
        chromium = None
        end_with_sigterm(program, failures)
        program = None
        if failures:
            failures.append("the program's log:\n" + log_text(root)[-6000:])
    finally:
        clean_up(chromium, server, (program,), scratch)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
