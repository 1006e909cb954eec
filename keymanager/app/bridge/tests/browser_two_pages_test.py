#!/usr/bin/env python3
"""Two pages of the tessmoor program on one token, in a real browser
(headless chromium through selenium): one page's forced listing of the
devices leaves the other page's objects working.

The token (tokensim through libpcsc-sim, filled by pkcs11-tool over
libhalvex.so as in the road test) holds one RSA certificate. Page A on
velk.test (the configured page) binds the device, enumerates the token's
certificates and binds the first, and reads its Subject and SN. Page B, a
second tab of the same origin with a session of its own, lists the devices
again with force (EnumDevices(2, 1)). Page A then reads its certificate and
its device again: they answer as before. The program ends by SIGTERM with
exit code 0.

usage: browser_two_pages_test.py VELKREG TESSMOOR TOKENSIM LIBHALVEX LIBPEMBERX PCSC_SIM_DIR
"""
import os
import shutil
import subprocess
import sys

from browser_pages import (BackgroundChromium, PageServer, Registry, clean_up, end_with_sigterm, free_port,
                          program_scratch, program_settings, report, run, run_page, wait_for_bridge)
from browser_road_test import make_token

HOLDER_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>holder</title>
<script src="http://127.0.0.1:%(port)d/velk-bridge.js"></script></head>
<body><pre id="out">running</pre>
<script>
const answer = async (promise) => { try { return await promise; } catch (e) { return {hr: e.hr}; } };
let device = null;
let cert = null;
// What the page reads of its objects, now and after the other page ran.
window.readHeld = async () => ({subject: await answer(cert.Subject), serial: await answer(cert.SN),
                                device: await answer(device.SN)});
(async () => {
  let out = {};
  try {
    const velk = await VelkBridge.connect();
    const devices = await velk.create("Tessmoor.VELKDeviceEnum");
    await devices.EnumDevices(2, 0);
    device = await velk.create("Tessmoor.VELKDevice");
    await devices.get_Item(0, device);
    const list = await velk.create("Tessmoor.VELKCertificateEnum");
    await list.EnumCert(1, 0, 0, 0);
    cert = await velk.create("Tessmoor.VELKCertificate");
    await list.get_Item(0, cert);
    out = await window.readHeld();
  } catch (e) {
    out.error = {name: e.name, hr: e.hr, message: e.message};
  }
  document.getElementById("out").textContent = JSON.stringify(out);
})();
</script></body></html>
"""

REFRESH_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>refresher</title>
<script src="http://127.0.0.1:%(port)d/velk-bridge.js"></script></head>
<body><pre id="out">running</pre>
<script>
(async () => {
  const out = {};
  try {
    const velk = await VelkBridge.connect();
    const devices = await velk.create("Tessmoor.VELKDeviceEnum");
    await devices.EnumDevices(2, 1);
    out.count = await devices.Count;
    velk.close();
  } catch (e) {
    out.error = {name: e.name, hr: e.hr, message: e.message};
  }
  document.getElementById("out").textContent = JSON.stringify(out);
})();
</script></body></html>
"""


def main():
    tool, tessmoor, tokensim, halvex, pemberx, pcsc_sim = sys.argv[1:7]
    if shutil.which("pkcs11-tool") is None:
        print("SKIP: pkcs11-tool is not installed (scripts/install-deps)")
        return 77
    scratch, root, env = program_scratch("velk-two-pages-", pcsc_sim)
    program = None
    server = None
    chromium = None
    failures = []
    try:
        chromium = BackgroundChromium(os.path.join(scratch, "chromium"))
        bridge_port = free_port()

        def pages(path, host):
            if path.startswith("/holder.htm"):
                return HOLDER_PAGE % {"port": bridge_port}
            if path.startswith("/refresh.htm"):
                return REFRESH_PAGE % {"port": bridge_port}
            return None
        server = PageServer(pages)
        registry = Registry()
        program_settings(registry, halvex, pemberx, bridge_port, "http://velk.test:%d/holder.htm" % server.port)
        registry.write(tool, env)
        make_token(env, scratch, tokensim, halvex)
        run(env, tessmoor, "/RegServer")
        program = subprocess.Popen([tessmoor], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_bridge(program, bridge_port, root)

        driver = chromium.driver()
        driver.set_script_timeout(60)
        before = run_page(driver, "http://velk.test:%d/holder.htm" % server.port)
        expected = {"subject": "O=Road Works, CN=road holder", "serial": "7A11"}
        if before.get("error") or any(before.get(k) != v for k, v in expected.items()) or \
                not isinstance(before.get("device"), str):
            failures.append("page A did not bind its objects: %r" % before)
        holder_tab = driver.current_window_handle

        driver.switch_to.new_window("tab")
        refreshed = run_page(driver, "http://velk.test:%d/refresh.htm" % server.port)
        if refreshed != {"count": 1}:
            failures.append("page B's forced listing answered %r" % refreshed)

        driver.switch_to.window(holder_tab)
        after = driver.execute_async_script("window.readHeld().then(arguments[arguments.length - 1]);")
        if after != before:
            failures.append("page A's objects after page B's forced listing answered %r, before %r" % (after, before))

        chromium.quit()
        chromium = None
        end_with_sigterm(program, failures)
        program = None
    finally:
        clean_up(chromium, server, (program,), scratch)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
