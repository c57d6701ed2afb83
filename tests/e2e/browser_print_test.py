#!/usr/bin/python3
"""A web page in a real browser prints through the agent.

Headless Chromium opens a page served from another loopback port; the page
asks the agent for its printers, gets the approval challenge, the test opens
the approval address and clicks Approve as a user would, and the page then
prints through /write to a fake TCP printer, which must receive the exact
bytes. Usage: browser_print_test.py AGENT_BINARY
"""
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
ZPL = "^XA^FO40,40^A0N,30,30^FDBrowser & agent <ok>^FS^XZ"


def skip(reason):
    print("SKIPPED: " + reason)
    sys.exit(SKIP)


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError as e:  # pragma: no cover
    skip("python3-selenium is not installed: %s" % e)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class FakePrinter:
    """Accepts connections on 127.0.0.1 and records what each one sends."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.received = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        data = b""
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
        conn.close()
        with self.lock:
            self.received.append(data)


PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>loading</title></head>
<body><pre id="out"></pre><script>
const AGENT = "http://127.0.0.1:%(http_port)d";
const ZPL = %(zpl)s;
async function tryPrint() {
  const r = await fetch(AGENT + "/available");
  if (r.status === 403) {
    const j = await r.json();
    document.getElementById("out").textContent = j.approveUrl;
    document.title = "needs-approval";
    return;
  }
  const list = await r.json();
  const w = await fetch(AGENT + "/write", {
    method: "POST",
    headers: {"Content-Type": "application/json"},
    body: JSON.stringify({device: {uid: list.printer[0].uid}, data: ZPL}),
  });
  document.title = "printed-" + w.status;
}
tryPrint().catch(e => { document.title = "error"; document.getElementById("out").textContent = String(e); });
</script></body></html>
"""


def serve_page(html):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = html.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    agent_bin = sys.argv[1]
    chromium = shutil.which("chromium")
    driver_bin = shutil.which("chromedriver")
    if not chromium or not driver_bin:
        skip("chromium and chromium-driver are not installed")

    home = tempfile.mkdtemp(prefix="orvn-e2e-")
    printer = FakePrinter()
    conf = os.path.join(home, "orvn-browser-linux")
    os.makedirs(conf, mode=0o700)
    with open(os.path.join(conf, "network-printers.json"), "w") as f:
        json.dump([{"name": "Browser bench", "host": "127.0.0.1", "port": printer.port}], f)

    http_port, https_port = free_port(), free_port()
    log_path = os.path.join(home, "agent.log")
    env = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "TOVK_ALLOWED_ORIGINS", "DBUS_SESSION_BUS_ADDRESS"):
        env.pop(name, None)
    env.update({
        "XDG_CONFIG_HOME": home,
        "TOVK_HTTP_ADDR": "127.0.0.1:%d" % http_port,
        "TOVK_HTTPS_ADDR": "127.0.0.1:%d" % https_port,
        "TOVK_LOG_PATH": log_path,
        # No session bus: the agent must not claim the desktop's D-Bus name.
        "XDG_RUNTIME_DIR": os.path.join(home, "run"),
    })
    os.makedirs(os.path.join(home, "run"), mode=0o700)
    agent = subprocess.Popen([agent_bin, "--no-tray"], env=env)
    driver = None
    try:
        deadline = time.time() + 10
        while time.time() < deadline:
            if os.path.exists(log_path) and "HTTPS listening" in open(log_path).read():
                break
            time.sleep(0.05)
        else:
            print("agent did not start:\n" + open(log_path).read() if os.path.exists(log_path) else "")
            return 1

        page = serve_page(PAGE % {"http_port": http_port, "zpl": json.dumps(ZPL)})
        page_url = "http://127.0.0.1:%d/" % page.server_address[1]

        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--ignore-certificate-errors",
                    "--user-data-dir=" + os.path.join(home, "chromium")):
            options.add_argument(arg)
        driver = webdriver.Chrome(service=Service(driver_bin), options=options)
        wait = WebDriverWait(driver, 20)

        driver.get(page_url)
        wait.until(lambda d: d.title in ("needs-approval", "error", "printed-200"))
        if driver.title != "needs-approval":
            print("expected the approval challenge, got title %r: %s" %
                  (driver.title, driver.find_element(By.ID, "out").text))
            return 1
        approve_url = driver.find_element(By.ID, "out").text
        expected_prefix = "https://localhost:%d/__approve?token=" % https_port
        if not approve_url.startswith(expected_prefix):
            print("unexpected approval address %r" % approve_url)
            return 1

        driver.get(approve_url)
        wait.until(lambda d: "Authorise printing" in d.page_source)
        driver.find_element(By.CSS_SELECTOR, "button[value='approve']").click()
        wait.until(lambda d: "Approved" in d.page_source or "rejected" in d.page_source)
        if "Approved" not in driver.page_source:
            print("approval failed: " + driver.page_source[:500])
            return 1

        driver.get(page_url)
        wait.until(lambda d: d.title.startswith("printed-") or d.title == "error")
        if driver.title != "printed-200":
            print("print failed: title %r, %s" % (driver.title, driver.find_element(By.ID, "out").text))
            return 1

        deadline = time.time() + 5
        while time.time() < deadline and not printer.received:
            time.sleep(0.05)
        with printer.lock:
            got = list(printer.received)
        if got != [ZPL.encode()]:
            print("printer received %r, want %r" % (got, ZPL.encode()))
            return 1
        allow = open(os.path.join(conf, "allowed_origins.json")).read()
        if '"source": "prompt"' not in allow or ("127.0.0.1:%d" % page.server_address[1]) not in allow:
            print("allowlist does not hold the page's origin: " + allow)
            return 1
        print("browser print: 1 passed, 0 failed")
        return 0
    finally:
        if driver is not None:
            driver.quit()
        agent.send_signal(signal.SIGTERM)
        try:
            agent.wait(timeout=10)
        except subprocess.TimeoutExpired:
            agent.kill()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
