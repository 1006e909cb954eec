"""What the browser tests share: the pages served from loopback under the
names "velk.test" and "evil.test" (both resolved to 127.0.0.1 by the
browser), headless chromium through selenium, and velkreg runs."""
import http.server
import json
import os
import shutil
import subprocess
import threading

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait


def velkreg(tool, env, *args):
    subprocess.run([tool, *args], env=env, check=True)


class PageServer:
    """Serves `pages(path, host)` -> HTML text (None: 404) on a loopback port."""

    def __init__(self, pages):
        class Handler(http.server.BaseHTTPRequestHandler):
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

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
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


def run_page(driver, url, timeout=60):
    """Opens the page and returns the JSON it writes into its "out" element."""
    driver.get(url)
    WebDriverWait(driver, timeout).until(lambda d: d.find_element("id", "out").text not in ("", "running"))
    return json.loads(driver.find_element("id", "out").text)


def save_screenshot(driver, folder, name):
    os.makedirs(folder, exist_ok=True)
    driver.save_screenshot(os.path.join(folder, name))
