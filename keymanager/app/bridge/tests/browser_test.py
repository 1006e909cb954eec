#!/usr/bin/env python3
"""The page bridge in a real browser (headless chromium through selenium).

Pages are served from loopback under two names that the browser resolves
to 127.0.0.1: "velk.test", a trusted site of the user's zone map, and
"evil.test", which is not. The page on velk.test loads velk-bridge.js from
the bridge, reads the version object (the test host carries no version
stamp) and gets an unbound device object's 0x8100000B as a VelkError with
its hr; the page on evil.test is refused at the handshake
and reaches nothing; closing the velk.test page's tab releases its objects
(the host says "objects 0"). A second page on velk.test loads certificates
made with the openssl tool from Base64, reads every property of the
certificate object (the identity numbers from the authority's extensions
included) and its errors, enumerates the personal store, and closes its
connection, which releases its objects. A third page works with data as
server-side streams: it picks a file of exactly 1 MiB (the host answers
the file dialog and the consent questions from its answer file), opens it
as a stream object through the stream factory, makes a P1 envelope of it
(opened here by OpenSSL) and verifies OpenSSL's detached signature over it;
a file it was not given is refused when the user says no. Screenshots of
the pages are saved in the screenshots folder.

usage: browser_test.py VELKREG BRIDGE_HOST SCREENSHOT_DIR
"""
import base64
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading

from browser_pages import BackgroundChromium, PageServer, Registry, report, run_page, save_screenshot

PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>bridge test</title>
<script src="http://127.0.0.1:%(port)d/velk-bridge.js"></script></head>
<body><h1>%(name)s</h1><pre id="out" style="white-space: pre-wrap">running</pre>
<script>
(async () => {
  const out = {};
  try {
    const velk = await VelkBridge.connect();
    out.connected = true;
    const version = await velk.create("Tessmoor.VELKVersion");
    out.created = typeof version.GetVersion === "function";
    out.version = await version.GetVersion();
    const unbound = await velk.create("Tessmoor.VELKDevice");
    try {
      await unbound.SN;
      out.call = "resolved";
    } catch (e) {
      out.call = {isVelkError: e instanceof VelkError, name: e.name, hr: e.hr, message: e.message};
    }
    try {
      await velk.create("Tessmoor.NoSuchClass");
    } catch (e) {
      out.unknownClass = e.hr;
    }
    // Each way of calling reaches its member: a property get and put of an
    // unbound device object, a proxy as argument (no token is listed here)
    // and a handler as argument.
    const hrOf = async (promise) => { try { await promise; return "resolved"; } catch (e) { return e.hr; } };
    const device = await velk.create("Tessmoor.VELKDevice");
    const devices = await velk.create("Tessmoor.VELKDeviceEnum");
    const handler = () => {};
    out.ways = {
      get: await hrOf(device.SN),
      put: await hrOf(device.put_Label("label")),
      proxyArgument: await hrOf(devices.get_Item(0, device)),
      handler: await hrOf(devices.AddHandler(handler)),
      sameHandler: await hrOf(devices.RemoveHandler(handler)),
      tooManyArguments: await hrOf(version.GetVersion(1)),
    };
    await device.release();
    out.afterRelease = await hrOf(device.SN);
    await devices.release();
    // The object is left to the page's end: leaving the page releases it.
  } catch (e) {
    out.connected = false;
    out.error = {name: e.name, hr: e.hr, message: e.message};
  }
  document.getElementById("out").textContent = JSON.stringify(out, null, 1);
})();
</script></body></html>
"""

CERT_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>certificate test</title>
<script src="http://127.0.0.1:%(port)d/velk-bridge.js"></script></head>
<body><h1>certificates on %(name)s</h1><pre id="out" style="white-space: pre-wrap">running</pre>
<script>
const CASES = %(cases)s;
(async () => {
  const out = {cases: []};
  const hrOf = async (promise) => { try { await promise; return "resolved"; } catch (e) { return e.hr; } };
  try {
    const velk = await VelkBridge.connect();
    const unbound = await velk.create("Tessmoor.VELKCertificate");
    out.unbound = await hrOf(unbound.SN);
    out.notBase64 = await hrOf(unbound.FromString("not base64!"));
    for (const c of CASES) {
      const cert = await velk.create("Tessmoor.VELKCertificate");
      await cert.FromString(c.base64);
      const read = {};
      for (const name of ["SN", "Issuer", "Subject", "ValidFrom", "ValidUntil", "KeyIdentifier", "KeyType",
                          "KeyUsage", "CertType", "IDCardNo", "SSNo", "BrNo", "OrgCode", "TaxCode", "USCCode",
                          "DigestAlg", "DevIndex", "IsRegisted"]) {
        const v = await cert[name];
        read[name] = v === null || v === undefined ? "" : v;
      }
      read.ToString = (await cert.ToString()) === c.base64;
      read.userCN = await cert.get_UserNode("CN");
      read.issuerO = await cert.get_IssuerNode("O");
      read.keyUsageExtension = await cert.get_ExtensionByOid("2.5.29.15");
      read.missingNode = await hrOf(cert.get_UserNode("OU"));
      read.view = await hrOf(cert.OpenViewDialog());
      read.registerLoaded = await hrOf(cert.RegistToIE());
      out.cases.push(read);
      await cert.release();
      read.afterRelease = await hrOf(cert.SN);
    }
    const list = await velk.create("Tessmoor.VELKCertificateEnum");
    out.enumStore = await hrOf(list.EnumCert(2, 0, 0, 0));
    out.storeCount = await list.Count;
    out.itemBeyond = await hrOf(list.get_Item(0, unbound));
    velk.close();
    out.closed = true;
  } catch (e) {
    out.error = {name: e.name, hr: e.hr, message: e.message};
  }
  document.getElementById("out").textContent = JSON.stringify(out, null, 1);
})();
</script></body></html>
"""


DATA_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>data objects</title>
<script src="http://127.0.0.1:%(port)d/velk-bridge.js"></script></head>
<body><h1>data as streams</h1><pre id="out" style="white-space: pre-wrap">running</pre>
<script>
(async () => {
  const out = {};
  const hrOf = async (promise) => { try { return await promise; } catch (e) { return e.hr; } };
  try {
    const velk = await VelkBridge.connect();
    const factory = await velk.create("Tessmoor.VELKStreamFactory");
    const path = await factory.OpenFileDialog("The file to seal", "Data (*.bin)|*.bin");
    out.picked = path;
    out.step = "stream";
    const stream = await factory.GetFileStream(path, 1);
    const recipient = await velk.create("Tessmoor.VELKCertificate");
    await recipient.FromString(%(recipient)s);
    const envelope = await velk.create("Tessmoor.VELKEnvelopedData");
    out.step = "envelope";
    await envelope.Encrypt(stream, 0, recipient, 1);
    out.envelope = await envelope.ToString();
    const signed = await velk.create("Tessmoor.VELKSignedData");
    out.step = "signature";
    await signed.FromString(%(signature)s);
    out.verified = await signed.Verify(await factory.GetFileStream(path, 1), 0, null, "");
    out.otherData = await hrOf(signed.Verify("not the file", 3, null, ""));
    out.refused = await hrOf(factory.GetFileStream(%(other)s, 1));
    await factory.CloseStream(stream);
    velk.close();
    out.step = "done";
    out.closed = true;
  } catch (e) {
    out.error = {name: e.name, hr: e.hr, message: e.message};
  }
  document.getElementById("out").textContent = JSON.stringify(out, null, 1);
})();
</script></body></html>
"""


def data_case(folder):
    """The data page's files: a file of exactly 1 MiB, a recipient and a
    signer with their keys, OpenSSL's detached signature over the file, and
    a file the page is not given; the host's answers for the page."""
    data = bytes((i * 7 + i // 251) & 0xFF for i in range(0x100000))
    with open(os.path.join(folder, "sealed.bin"), "wb") as f:
        f.write(data)
    with open(os.path.join(folder, "other.bin"), "wb") as f:
        f.write(b"not given to the page")
    for name, usage in (("recipient", "keyEncipherment,dataEncipherment"), ("signer", "digitalSignature")):
        openssl(folder, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-subj",
                "/CN=" + name, "-addext", "keyUsage=critical," + usage, "-days", "30", "-outform", "DER",
                "-out", name + ".der")
        openssl(folder, "x509", "-inform", "DER", "-in", name + ".der", "-out", name + ".pem")
    openssl(folder, "cms", "-sign", "-binary", "-in", "sealed.bin", "-signer", "signer.pem", "-inkey", "signer.key",
            "-outform", "DER", "-out", "sealed.sig")
    with open(os.path.join(folder, "answers"), "w") as f:
        f.write("open %s\ndeny\n" % os.path.join(folder, "sealed.bin"))

    def b64(name):
        with open(os.path.join(folder, name), "rb") as f:
            return json.dumps(base64.b64encode(f.read()).decode())
    return data, {"recipient": b64("recipient.der"), "signature": b64("sealed.sig"),
                  "other": json.dumps(os.path.join(folder, "other.bin"))}


def open_p1(folder, envelope):
    """A P1 envelope opened with OpenSSL: a u32 length, the session key
    wrapped for the recipient's RSA key (bytes reversed), the content in
    3DES-CBC with a zero IV."""
    length = int.from_bytes(envelope[:4], "little")
    with open(os.path.join(folder, "wrapped.bin"), "wb") as f:
        f.write(envelope[4:4 + length][::-1])
    with open(os.path.join(folder, "content.enc"), "wb") as f:
        f.write(envelope[4 + length:])
    key = subprocess.run(["openssl", "pkeyutl", "-decrypt", "-inkey", "recipient.key", "-in", "wrapped.bin"],
                         cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    return subprocess.run(["openssl", "enc", "-d", "-des-ede3-cbc", "-K", key.hex(), "-iv", "0" * 16, "-in",
                           "content.enc"], cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout


def openssl(folder, *args):
    return subprocess.run(["openssl", *args], cwd=folder, check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True).stdout


def raw_extension(oid, text):
    return "%s=DER:%s" % (oid, ":".join("%02X" % b for b in text.encode()))


def certificate_cases(folder):
    """Certificates with the authority's identity extensions, and what the
    certificate object is to read from each."""
    specs = [
        ("personal", 0x5A5A, "digitalSignature",
         [("1.2.156.10260.4.1.1", "110101199001011234"), ("1.2.156.10260.4.1.5", "TAX-7")],
         {"CertType": 1, "IDCardNo": "110101199001011234", "SSNo": "", "BrNo": "", "OrgCode": "",
          "TaxCode": "TAX-7", "USCCode": "", "KeyUsage": 1}),
        ("organisation", 0x0BCD, "keyEncipherment,dataEncipherment",
         [("1.2.156.10260.4.1.2", "SS-2"), ("1.2.156.10260.4.1.3", "BR-2"), ("1.2.156.10260.4.1.4", "ORG-2"),
          ("1.2.156.10260.4.1.5", "TAX-2"), ("1.2.156.190447.5", "USC-2")],
         {"CertType": 0, "IDCardNo": "", "SSNo": "SS-2", "BrNo": "BR-2", "OrgCode": "ORG-2",
          "TaxCode": "TAX-2", "USCCode": "USC-2", "KeyUsage": 2}),
    ]
    cases = []
    for name, serial, usage, extensions, expected in specs:
        args = ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key",
                "-subj", "/O=Page Works/CN=%s holder" % name, "-set_serial", hex(serial), "-days", "30",
                "-addext", "keyUsage=critical," + usage, "-outform", "DER", "-out", name + ".der"]
        for oid, text in extensions:
            args += ["-addext", raw_extension(oid, text)]
        openssl(folder, *args)
        dates = openssl(folder, "x509", "-inform", "DER", "-in", name + ".der", "-noout", "-startdate",
                        "-enddate", "-dateopt", "iso_8601")
        start, end = [line.split("=", 1)[1][:10] for line in dates.splitlines()]
        key_id = openssl(folder, "x509", "-inform", "DER", "-in", name + ".der", "-noout", "-ext",
                         "subjectKeyIdentifier").splitlines()[-1].strip().replace(":", "")
        with open(os.path.join(folder, name + ".der"), "rb") as f:
            der = f.read()
        expected = dict(expected, SN="%04X" % serial, Issuer="O=Page Works, CN=%s holder" % name,
                        Subject="O=Page Works, CN=%s holder" % name, ValidFrom=start, ValidUntil=end,
                        KeyIdentifier=key_id, KeyType=1, DigestAlg=0x800, DevIndex=0, IsRegisted=False,
                        ToString=True, userCN="%s holder" % name, issuerO="Page Works",
                        keyUsageExtension=0x80 if usage == "digitalSignature" else 0x30,
                        missingNode=0x81000004, view="resolved", registerLoaded=0x81000005,
                        afterRelease=0x80070006)
        cases.append((base64.b64encode(der).decode(), expected))
    return cases


def pages(bridge_port, cases, data_values):
    def page(path, host):
        if path.startswith("/data.htm"):
            return DATA_PAGE % dict(data_values, port=bridge_port)
        values = {"port": bridge_port, "name": host, "cases": json.dumps([{"base64": b64} for b64, _ in cases])}
        return (CERT_PAGE if path.startswith("/cert.htm") else PAGE) % values
    return page


def main():
    root = tempfile.mkdtemp(prefix="velk-browser-")
    env = dict(os.environ, VELK_ROOT=root)
    host = None
    server = None
    chromium = None
    failures = []
    try:
        chromium = BackgroundChromium(os.path.join(root, "chromium"))
        registry = Registry()
        classes = "HKCU\\Software\\Classes\\"
        for name, clsid in (("VELKVersion", "{8AFF34B3-C555-4857-931F-73520A4D9C19}"),
                            ("VELKDevice", "{A86A920E-22CD-4E11-92DD-BCEB717D31AC}"),
                            ("VELKDeviceEnum", "{C386CD4F-218C-4389-A7BB-62FF70B500BA}"),
                            ("VELKCertificate", "{3D90DBF6-C6F2-4F83-A9C1-6200BE659EDC}"),
                            ("VELKCertificateEnum", "{70914920-8BD5-46DC-91BA-AA62D1C04864}"),
                            ("VELKStreamFactory", "{E777EAB0-6170-485F-AC02-2A0CDCE5C5EA}"),
                            ("VELKEnvelopedData", "{A6EDF8B0-7F33-43E1-823E-FA8FA79B0979}"),
                            ("VELKSignedData", "{96114B26-4131-4093-9533-5122F0A6827A}")):
            registry.set(classes + "Tessmoor." + name + "\\CLSID", "@", "sz", clsid)
            registry.set(classes + "CLSID\\" + clsid + "\\LocalServer32", "@", "sz", "/usr/bin/tessmoor")
        zone = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\ZoneMap\\Domains\\"
        registry.set(zone + "velk.test", "*", "dword", "2")
        registry.write(sys.argv[1], env)

        data_dir = os.path.join(root, "data")
        os.makedirs(data_dir)
        data, data_values = data_case(data_dir)
        host = subprocess.Popen([sys.argv[2], "--port", "0", "--page", "http://page.example/", "--answers",
                                 os.path.join(data_dir, "answers")], env=env, stdout=subprocess.PIPE, text=True)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(l.strip()) for l in host.stdout], daemon=True).start()
        first = lines.get(timeout=60)
        assert first.startswith("port "), first
        cases = certificate_cases(root)
        server = PageServer(pages(int(first.split()[1]), cases, data_values))
        driver = chromium.driver()

        def run(name, path="/index.htm"):
            return run_page(driver, "http://%s:%d%s" % (name, server.port, path))

        evil = run("evil.test")
        if evil.get("connected") is not False or evil.get("error", {}).get("name") != "VelkError":
            failures.append("evil.test was not refused: %r" % evil)

        trusted = run("velk.test")
        expected = {"isVelkError": True, "name": "VelkError", "hr": 0x8100000B}
        call = trusted.get("call") if isinstance(trusted.get("call"), dict) else {}
        if not trusted.get("connected") or not trusted.get("created") or \
                any(call.get(k) != v for k, v in expected.items()) or not call.get("message"):
            failures.append("velk.test did not get the VelkError 0x8100000B: %r" % trusted)
        if trusted.get("version") != "255.255.255.255":
            failures.append("the version object answered %r" % trusted)
        if trusted.get("unknownClass") != 0x800401F3:
            failures.append("an unknown class did not answer 0x800401F3: %r" % trusted)
        ways = {"get": 0x8100000B, "put": 0x8100000B, "proxyArgument": 0x81000006, "handler": "resolved",
                "sameHandler": "resolved", "tooManyArguments": 0x8002000E}
        if trusted.get("ways") != ways:
            failures.append("the shim's calls did not reach their members: %r" % trusted)
        if trusted.get("afterRelease") != 0x80070006:
            failures.append("a released proxy still reached its object: %r" % trusted)

        shots = sys.argv[3]
        save_screenshot(driver, shots, "bridge_browser_page.png")

        # Closing the page closes its session; its object goes with it. Only
        # the velk.test page ever held one.
        page_tab = driver.current_window_handle
        driver.switch_to.new_window("tab")
        blank_tab = driver.current_window_handle
        driver.switch_to.window(page_tab)
        driver.close()
        driver.switch_to.window(blank_tab)
        seen = []
        while "objects 0" not in seen:
            seen.append(lines.get(timeout=60))
        if seen != ["objects 0"]:
            failures.append("the host reported %r" % seen)

        # Certificates loaded from Base64 and read through every property.
        cert = run("velk.test", "/cert.htm")
        save_screenshot(driver, shots, "bridge_browser_certificate.png")
        if cert.get("error") or not cert.get("closed"):
            failures.append("the certificate page failed: %r" % cert)
        if cert.get("unbound") != 0x8100000B or cert.get("notBase64") != 0x81000010:
            failures.append("an unbound certificate object or bad text answered %r" % cert)
        for (_, expected), read in zip(cases, cert.get("cases", [])):
            wrong = {k: (read.get(k), v) for k, v in expected.items() if read.get(k) != v}
            if wrong:
                failures.append("certificate %s read (got, expected): %r" % (expected["userCN"], wrong))
        if len(cert.get("cases", [])) != len(cases):
            failures.append("not every certificate was read: %r" % cert)
        if cert.get("enumStore") != "resolved" or cert.get("storeCount") != 0 or cert.get("itemBeyond") != 0x81000004:
            failures.append("the enumerator over an empty store answered %r" % cert)
        # The page closed its connection: its objects went with it.
        seen = []
        while "objects 0" not in seen:
            seen.append(lines.get(timeout=60))
        if seen != ["objects 0"]:
            failures.append("after the certificate page the host reported %r" % seen)

        # Data as server-side streams: the envelope of the picked file opens
        # with OpenSSL, the signature over it verifies, the other file is
        # refused when the user says no.
        sealed = run("velk.test", "/data.htm")
        save_screenshot(driver, shots, "bridge_browser_data.png")
        if sealed.get("error") or not sealed.get("closed"):
            failures.append("the data page failed: %r" % sealed)
        if sealed.get("picked") != os.path.join(data_dir, "sealed.bin"):
            failures.append("the file dialog's answer did not reach the page: %r" % sealed.get("picked"))
        if sealed.get("verified") is not True or sealed.get("otherData") != 0x8100009E or \
                sealed.get("refused") != 0x81000007:
            failures.append("the data page's checks answered %r" % {k: sealed.get(k) for k in
                                                                    ("verified", "otherData", "refused")})
        if sealed.get("envelope"):
            opened = open_p1(data_dir, base64.b64decode(sealed["envelope"]))
            if opened != data:
                failures.append("OpenSSL opened %d bytes of the envelope, not the 1 MiB file" % len(opened))
        seen = []
        while "objects 0" not in seen:
            seen.append(lines.get(timeout=60))
        if seen != ["objects 0"]:
            failures.append("after the data page the host reported %r" % seen)
    finally:
        if chromium is not None:
            chromium.quit()
        if server is not None:
            server.close()
        if host is not None:
            host.terminate()
            host.wait(timeout=30)
        shutil.rmtree(root, ignore_errors=True)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
