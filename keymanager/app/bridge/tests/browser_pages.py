"""What the browser tests share: the pages served from loopback under the
names "velk.test" and "evil.test" (both resolved to 127.0.0.1 by the
browser), headless chromium through selenium, and the registry written with
velkreg."""
import concurrent.futures
import http.server
import json
import os
import shutil
import signal
import subprocess
import socket
import tempfile
import threading
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait


def velkreg(tool, env, *args):
    subprocess.run([tool, *args], env=env, check=True)


class Registry:
    """Registry values gathered and written by one run of velkreg's import:
    every run of the tool is a process start, most of a second under the
    sanitizers, and a test sets a dozen values. `set` takes what "velkreg
    set" takes (sz, dword in decimal, binary in hex digits)."""

    def __init__(self):
        self.keys = {}

    def set(self, key, name, kind, data):
        if kind == "sz":
            value = "sz:" + data
        elif kind == "dword":
            value = "dword:%08x" % int(data, 0)
        elif kind == "binary":
            value = "hex:" + ",".join(data[i:i + 2] for i in range(0, len(data), 2))
        else:
            raise ValueError("no import form for %r" % kind)
        if "\n" in value or "\r" in value:
            raise ValueError("a value on one line only: %r" % value)
        line = "@" if name in ("@", "") else '"%s"' % name.replace("\\", "\\\\").replace('"', '\\"')
        self.keys.setdefault(key, []).append("%s=%s" % (line, value))

    def write(self, tool, env):
        """Writes every value gathered so far, all or nothing, and forgets them."""
        text = "".join("[%s]\n%s\n" % (key, "\n".join(lines)) for key, lines in self.keys.items())
        with tempfile.NamedTemporaryFile("w", suffix=".reg", delete=False) as f:
            f.write(text)
        try:
            velkreg(tool, env, "import", f.name)
        finally:
            os.unlink(f.name)
        self.keys = {}


class PageServer:
    """Serves `pages(path, host)` -> HTML text (None: 404) on a loopback port
    (a free one unless given),
    and, when given, `posts(path, body)` -> a JSON-able answer (None: 404)
    for a POST of JSON."""

    def __init__(self, pages, posts=None, port=0):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = json.loads(self.rfile.read(length) or b"null")
                answer = posts(self.path, body) if posts is not None else None
                if answer is None:
                    self.send_error(404)
                    return
                data = json.dumps(answer).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                text = pages(self.path, self.headers.get("Host", ""))
                if text is None:
                    self.send_error(404)
                    return
                body = text.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def start_chromium(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--user-data-dir=" + profile,
                "--host-resolver-rules=MAP velk.test 127.0.0.1, MAP evil.test 127.0.0.1"):
        options.add_argument(arg)
    return webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"),
                            options=options)


class BackgroundChromium:
    """Headless chromium started on a thread of its own, so that it comes up
    while the test makes its token and starts its program; its first page
    (the slowest to come: the renderer starts) is a blank one, opened there
    too. `driver()` waits for it; `quit()` ends it whatever became of it."""

    def __init__(self, profile):
        self._pool = concurrent.futures.ThreadPoolExecutor(max_workers=1)
        self._future = self._pool.submit(self._start, profile)
        self._pool.shutdown(wait=False)

    @staticmethod
    def _start(profile):
        driver = start_chromium(profile)
        driver.get("about:blank")
        return driver

    def driver(self, timeout=180):
        return self._future.result(timeout=timeout)

    def quit(self):
        try:
            driver = self._future.result(timeout=180)
        except Exception:  # never started: nothing to end
            return
        driver.quit()


def run_page(driver, url, timeout=60):
    """Opens the page and returns the JSON it writes into its "out" element."""
    driver.get(url)
    WebDriverWait(driver, timeout).until(lambda d: d.find_element("id", "out").text not in ("", "running"))
    return json.loads(driver.find_element("id", "out").text)


def save_screenshot(driver, folder, name):
    os.makedirs(folder, exist_ok=True)
    driver.save_screenshot(os.path.join(folder, name))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(env, *args, cwd=None):
    done = subprocess.run(list(args), env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=120)
    if done.returncode != 0:
        raise RuntimeError("%s ended with %d:\n%s" % (args[0], done.returncode, done.stdout))
    return done.stdout


def outside_client_env(env):
    """The environment of an outside client (pkcs11-tool) loading our module:
    a sanitizer build of the module needs its runtime loaded first in the
    client, and the client's own allocations are not ours to check."""
    client_env = dict(env)
    if os.environ.get("VELK_CLIENT_PRELOAD"):
        client_env["LD_PRELOAD"] = os.environ["VELK_CLIENT_PRELOAD"]
        client_env["ASAN_OPTIONS"] = "detect_leaks=0:halt_on_error=1"
    return client_env


def program_scratch(prefix, pcsc_sim, **more_env):
    """A scratch folder for a test of the program on an emulated token: its
    system root, token folder and runtime folder made; the folder, the root
    and the programs' environment (with `more_env`)."""
    scratch = tempfile.mkdtemp(prefix=prefix)
    root = os.path.join(scratch, "root")
    env = dict(os.environ, VELK_ROOT=root, TOKENSIM_DIR=os.path.join(scratch, "tokens"),
               LD_LIBRARY_PATH=pcsc_sim, QT_QPA_PLATFORM="offscreen",
               XDG_RUNTIME_DIR=os.path.join(scratch, "runtime"), LANG="C", **more_env)
    for folder in (env["TOKENSIM_DIR"], env["XDG_RUNTIME_DIR"], os.path.join(root, "c", "kmlog"),
                   os.path.join(root, "c", "halvex")):
        os.makedirs(folder)
    os.chmod(env["XDG_RUNTIME_DIR"], 0o700)
    return scratch, root, env


def log_text(*roots):
    """The program's logs under the folders `roots` (the system root, the
    account's data folder), UTF-16 or narrow, as one narrow text."""
    text = ""
    for root in roots:
        for folder, _, files in os.walk(root):
            for name in files:
                if name.endswith(".log"):
                    with open(os.path.join(folder, name), "rb") as f:
                        data = f.read()
                    text += data.decode("latin-1") + data.replace(b"\0", b"").decode("latin-1")
    return text


def wait_for_bridge(program, port, *roots):
    """Waits until the program's log, under `roots`, says its bridge listens
    on `port`."""
    listens = "Page bridge listens on port %d" % port
    for _ in range(600):  # bounded only so that a broken start cannot hang the test
        if listens in log_text(*roots) or program.poll() is not None:
            break
        time.sleep(0.1)
    if listens not in log_text(*roots):
        raise RuntimeError("the program did not open its bridge (exit %r):\n%s" % (program.poll(), log_text(*roots)))


SETTINGS = "HKLM\\SOFTWARE\\VELK\\VELKUKeyManager"
PROVIDERS = "HKLM\\SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\"


def program_settings(registry, halvex, pemberx, bridge_port, page):
    """What an installer writes for tessmoor on the emulated token, added to
    `registry`: the device description (both libraries, PKCS#11 the default
    side), the SKF library under the token's provider stack, the log, the
    bridge's port and the page's address."""
    for name, kind, data in (("SDKName", "sz", "Corvane"), ("Manufacturer", "sz", "LQT"),
                             ("DefaultSdkType", "dword", "2"), ("P11Image", "sz", halvex),
                             ("SKFImage", "sz", pemberx), ("CSPName", "sz", "LQT Corvane CSP")):
        registry.set(SETTINGS + "\\Corvane", name, kind, data)
    registry.set(PROVIDERS + "VELK CSP v1.0 for TavikTV730", "SKFPath", "sz", pemberx)
    registry.set(SETTINGS, "LogEnabled", "dword", "1")
    registry.set(SETTINGS, "LogFolder", "sz", "C:\\kmlog")
    registry.set(SETTINGS, "BridgePort", "dword", str(bridge_port))
    registry.set(SETTINGS, "VELKURL", "sz", page)


def end_with_sigterm(program, failures):
    """Ends the program as a session's end does; any code but 0 is a failure."""
    program.send_signal(signal.SIGTERM)
    code = program.wait(timeout=60)
    if code != 0:
        failures.append("the program ended with %r after SIGTERM" % code)


def clean_up(browser, server, processes, scratch):
    """Whatever a test left running or on disk (scratch: None keeps it), on
    every way out; `browser` is a driver or a BackgroundChromium."""
    if browser is not None:
        browser.quit()
    if server is not None:
        server.close()
    for running in processes:
        if running is not None:
            running.kill()
            running.wait()
    if scratch is not None:
        shutil.rmtree(scratch, ignore_errors=True)


def report(failures):
    """Prints the failures; the test's exit code."""
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0
