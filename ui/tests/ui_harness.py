"""What the settings application's end-to-end tests share.

A `Session` is a private desktop for one test: Xvfb, a session bus, an
accessibility bus, a stub `systemctl` first on PATH (its calls recorded, the
start-at-login state kept in a file, `start` running the real agent as the
user unit would), the real agent with its own configuration folder and free
loopback ports, and the settings application started against them. The
test drives the window through the accessibility tree (pyatspi) as a screen
reader sees it. A test that checks layout runs a window manager (openbox) in
the display too: without one a window ignores its own minimum size. The
`xprop`, `xwininfo` and `xdotool` helpers show what a user gets.
`FakePrinter` is a label printer's raw port on a TCP address. Every process
is ended by its PID, every wait is bounded.
"""
import ctypes
import fcntl
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
LIBC = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
AT_SPI_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
TITLE = "Orvenna Quillet"
AGENT_NAME = "com.orvenna.BrowserAgent"
AGENT_PATH = "/com/orvenna/BrowserAgent"
AGENT_IFACE = "com.orvenna.BrowserAgent1"


class Failure(Exception):
    pass


class Skip(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def log(name, message):
    print("[%s] %s" % (name, message), flush=True)


def wait_for(what, probe, timeout=15.0, interval=0.1):
    """Polls `probe` until it returns something true, at most `timeout` s."""
    deadline = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = probe()
            if value:
                return value
        except Failure:  # a check inside the probe: no point in waiting
            raise
        except Exception as e:  # the accessibility tree changes under us
            last_error = e
        time.sleep(interval)
    raise Failure("timed out waiting for %s%s" % (
        what, " (last error: %s)" % last_error if last_error else ""))


def free_port(host="127.0.0.1"):
    s = socket.socket()
    s.bind((host, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def descendants(pid):
    """PIDs of every process below `pid`, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def stop_pids(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and any(alive(pid) for pid in pids):
        reap()
        time.sleep(0.05)
    for pid in pids:
        if alive(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    time.sleep(0.1)
    reap()


class Processes:
    """Every process the test started, ended by PID at the end."""

    def __init__(self):
        self.procs = []
        self.extra_pids = []  # started by others (a stub), ended with ours

    def start(self, argv, **kwargs):
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        # Should the test itself be killed, its direct children go with it.
        kwargs["preexec_fn"] = lambda: LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        p = subprocess.Popen(argv, **kwargs)
        self.procs.append(p)
        return p

    @staticmethod
    def reap():
        reap()

    def stop_all(self):
        pids = []
        for p in reversed(self.procs):
            pids += descendants(p.pid) + [p.pid]
        for pid in self.extra_pids:
            pids += descendants(pid) + [pid]
        # Orphans (an agent the stub systemctl started) were adopted by us.
        pids += descendants(os.getpid())
        stop_pids(sorted(set(pids)))


def read_line(stream, timeout, what):
    ready, _, _ = select.select([stream], [], [], timeout)
    if not ready:
        raise Failure("no answer from " + what)
    return stream.readline().decode().strip()


def enter_network_namespace():
    """Runs this test again inside a network namespace of its own (so only
    its own processes share 127.0.0.1), with the loopback interface up.
    False when namespaces are not available here."""
    if os.environ.get("UI_E2E_NETNS") == "1":
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        ifreq = fcntl.ioctl(s, 0x8913, struct.pack("16sH14x", b"lo", 0))  # SIOCGIFFLAGS
        flags = struct.unpack("16sH14x", ifreq)[1]
        fcntl.ioctl(s, 0x8914, struct.pack("16sH14x", b"lo", flags | 1))  # SIOCSIFFLAGS, IFF_UP
        s.close()
        return True
    if shutil.which("unshare") is None:
        return False
    args = ["unshare", "--net"] if os.geteuid() == 0 else [
        "unshare", "--user", "--map-root-user", "--net"]
    if subprocess.run(args + ["true"], capture_output=True, timeout=10).returncode != 0:
        return False
    sys.stdout.flush()
    os.execvpe("unshare", args + ["--", sys.executable] + sys.argv,
               dict(os.environ, UI_E2E_NETNS="1"))
    return False  # not reached


# The private desktop, piece by piece.

def require_desktop_tools():
    for tool in ("Xvfb", "dbus-daemon", "xdotool", "import", "gdbus", "xprop", "xwininfo"):
        if shutil.which(tool) is None:
            raise Skip("%s is not installed (scripts/install-deps.sh installs it)" % tool)
    if not os.access(AT_SPI_LAUNCHER, os.X_OK):
        raise Skip(AT_SPI_LAUNCHER + " is missing (package at-spi2-core)")


def become_subreaper():
    """Orphans (the agent that the stub systemctl leaves behind) become our
    children, so they are found and ended by PID."""
    LIBC.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def start_display(procs):
    """Xvfb on a free display number, once it answers: the display name."""
    rfd, wfd = os.pipe()
    procs.start(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1280x1024x24",
                 "-nolisten", "tcp"], pass_fds=[wfd], stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
    os.close(wfd)
    with os.fdopen(rfd, "rb") as r:
        display = ":" + read_line(r, 15, "Xvfb")
    wait_for("the display " + display, lambda: subprocess.run(
        ["xdotool", "getdisplaygeometry"], env=dict(os.environ, DISPLAY=display),
        capture_output=True, timeout=5).returncode == 0)
    return display


def start_session_bus(procs, tmp):
    """A private session bus with its socket in `tmp`: its address."""
    bus = procs.start(
        ["dbus-daemon", "--session", "--nofork", "--nopidfile",
         "--address=unix:path=" + os.path.join(tmp, "bus"), "--print-address=1"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return read_line(bus.stdout, 15, "dbus-daemon")


def desktop_env(display, bus_address, tmp):
    """This process's environment moved to the private desktop, with its
    home and runtime folders in `tmp`."""
    env = dict(os.environ)
    for name in ("WAYLAND_DISPLAY", "AT_SPI_BUS_ADDRESS", "NO_AT_BRIDGE",
                 "TOVK_ALLOWED_ORIGINS"):
        env.pop(name, None)
    run_dir = os.path.join(tmp, "run")
    os.mkdir(run_dir, 0o700)
    env.update({"DISPLAY": display, "DBUS_SESSION_BUS_ADDRESS": bus_address,
                "XDG_RUNTIME_DIR": run_dir, "HOME": tmp,
                "XDG_CONFIG_HOME": os.path.join(tmp, "config")})
    return env


def start_accessibility(procs, env):
    """The accessibility bus on the session bus of `env` (also this
    process's environment by now), then the client library that reads it."""
    procs.start([AT_SPI_LAUNCHER, "--launch-immediately"], env=env,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for("the accessibility bus", lambda: subprocess.run(
        ["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
         "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"],
        env=env, capture_output=True, timeout=5).returncode == 0)
    try:
        import pyatspi  # noqa: E402 (needs the buses above)
    except ImportError as e:
        raise Skip("python3-pyatspi is not importable: %s" % e)
    return pyatspi


def in_own_network_namespace(mark):
    """Runs this test again inside a new network namespace (a private
    loopback, so the test's agent can own a fixed port); returns its status,
    or None when this already is that run. `mark` names the environment
    variable that tells the two runs apart."""
    if os.environ.get(mark) == "1":
        return None
    if os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("ip") is None:
        print("SKIPPED: a network namespace needs root, unshare and ip", flush=True)
        return SKIP
    env = dict(os.environ, **{mark: "1"})
    return subprocess.run(["unshare", "-n", "--", sys.executable] + sys.argv, env=env).returncode


def start_window_manager(procs, env):
    """openbox on the display of `env`, once it has taken the screen."""
    if shutil.which("openbox") is None:
        raise Skip("openbox is not installed (scripts/install-deps.sh installs it)")
    procs.start(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
    wait_for("the window manager", lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in subprocess.run(
        ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env, capture_output=True,
        text=True, timeout=5).stdout)


def x_windows(env, name):
    """The X windows whose name matches the regular expression `name`."""
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], env=env,
                          capture_output=True, text=True, timeout=10).stdout.split()


def x_min_size(env, win):
    """The minimum size the program gives its window, (width, height), or
    None when it gives none."""
    out = subprocess.run(["xprop", "-id", win, "WM_NORMAL_HINTS"], env=env,
                         capture_output=True, text=True, timeout=10).stdout
    m = re.search(r"program specified minimum size: (\d+) by (\d+)", out)
    return (int(m.group(1)), int(m.group(2))) if m else None


def x_geometry(env, win):
    """Where the window is on the screen and its size, (x, y, width, height)."""
    out = subprocess.run(["xwininfo", "-id", win], env=env, capture_output=True, text=True,
                         timeout=10).stdout
    return tuple(int(re.search(pattern, out).group(1)) for pattern in (
        r"Absolute upper-left X: +(-?\d+)", r"Absolute upper-left Y: +(-?\d+)",
        r"Width: (\d+)", r"Height: (\d+)"))


class FakePrinter:
    """A label printer's raw port: records what each connection sends and
    answers each command it knows. `replies` maps a byte string found in what
    arrived to the bytes sent back (or to a function of the bytes received);
    `default` answers anything else that ends with a line end, each answer
    after `delay` seconds. Each connection is closed after its first answer,
    as the agent expects."""

    def __init__(self, host="127.0.0.1", port=0, replies=None, default=None, delay=0.0):
        self.replies = dict(replies or {})
        self.default = default
        self.delay = delay
        self.received = []
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(16)
        self.host, self.port = self.sock.getsockname()
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopped:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _answer(self, data):
        for key, reply in self.replies.items():
            if key in data:
                return reply(data) if callable(reply) else reply
        if self.default is not None and data.endswith(b"\n"):
            return self.default
        return None

    def _serve(self, conn):
        data = b""
        index = None
        conn.settimeout(10)
        try:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
                with self.lock:
                    if index is None:
                        index = len(self.received)
                        self.received.append(b"")
                    self.received[index] = data
                reply = self._answer(data)
                if reply is not None:
                    time.sleep(self.delay)
                    conn.sendall(reply)
                    break
        except OSError:
            pass
        finally:
            conn.close()

    def all_received(self):
        with self.lock:
            return b"".join(self.received)

    def stop(self):
        self.stopped = True
        self.sock.close()


STUB_SYSTEMCTL = """#!/bin/sh
# systemctl --user for the tests: records each call, keeps the start-at-login
# state in a file and starts the agent as the user unit would.
echo "$*" >> '%(calls)s'
case "$*" in
  "--user start --no-block orvn-browser-linux.service")
    [ -e '%(fail)s.start' ] && { echo "stub: start refused" >&2; exit 1; }
    '%(agent_script)s' &
    exit 0 ;;
  "--user is-enabled orvn-browser-linux.service")
    state=$(cat '%(state)s' 2>/dev/null || echo disabled)
    echo "$state"
    [ "$state" = enabled ] && exit 0
    exit 1 ;;
  "--user enable orvn-browser-linux.service"|"--user disable orvn-browser-linux.service")
    verb=$2
    [ -e '%(fail)s.'"$verb" ] && { echo "Failed to $verb unit: Access denied"; exit 1; }
    echo "${verb}d" > '%(state)s'
    exit 0 ;;
esac
echo "systemctl stub: unexpected call: $*" >&2
exit 1
"""


class Session:
    """One private desktop with the agent and the settings application."""

    def __init__(self, name, ui, agent, artifacts, agent_env=None, http_port=None):
        self.name = name
        self.want_http_port = http_port  # none: a free port
        self.ui = ui
        self.agent = agent
        self.artifacts = artifacts
        self.procs = Processes()
        self.tmp = tempfile.mkdtemp(prefix=name + "-")
        self.agent_extra_env = dict(agent_env or {})
        self.pyatspi = None
        self.frame = None

    # Set-up.

    def start_desktop(self, window_manager=False):
        require_desktop_tools()
        os.makedirs(self.artifacts, exist_ok=True)
        become_subreaper()
        self.display = start_display(self.procs)
        self.bus_address = start_session_bus(self.procs, self.tmp)
        env = desktop_env(self.display, self.bus_address, self.tmp)
        self.stub_dir = os.path.join(self.tmp, "bin")
        os.mkdir(self.stub_dir)
        env["PATH"] = self.stub_dir + os.pathsep + env.get("PATH", "/usr/bin:/bin")
        self.env = env
        os.environ.clear()
        os.environ.update(env)
        self.pyatspi = start_accessibility(self.procs, env)
        if window_manager:
            start_window_manager(self.procs, env)
        self._write_stub()

    def _write_stub(self):
        self.http_port, self.https_port = self.want_http_port or free_port(), free_port()
        self.calls_file = os.path.join(self.tmp, "systemctl.calls")
        self.state_file = os.path.join(self.tmp, "autostart.state")
        self.fail_file = os.path.join(self.tmp, "systemctl.fail")
        self.agent_config = os.path.join(self.tmp, "agent-config")
        self.agent_log = os.path.join(self.tmp, "agent.log")
        self.network_printers = os.path.join(self.tmp, "network-printers.json")
        agent_env = {
            "XDG_CONFIG_HOME": self.agent_config,
            "TOVK_HTTP_ADDR": "127.0.0.1:%d" % self.http_port,
            "TOVK_HTTPS_ADDR": "127.0.0.1:%d" % self.https_port,
            "TOVK_LOG_PATH": self.agent_log,
            "TOVK_NETWORK_PRINTERS_PATH": self.network_printers,
        }
        agent_env.update(self.agent_extra_env)
        exports = "".join("%s='%s' " % (k, v) for k, v in agent_env.items())
        # The agent as its unit runs it, restarted when it exits with status
        # 1 (as after RequestRestart), for as long as the stop file is absent.
        self.agent_script = os.path.join(self.stub_dir, "agent-unit")
        self.agent_stop = os.path.join(self.tmp, "agent.stop")
        with open(self.agent_script, "w") as f:
            f.write("""#!/bin/sh
while :; do
  env -u DISPLAY %(exports)s '%(agent)s' --no-tray >> '%(tmp)s/agent.out' 2>&1
  status=$?
  [ $status -eq 1 ] && [ ! -e '%(stop)s' ] || exit $status
  sleep 0.2
done
""" % {"exports": exports, "agent": self.agent, "tmp": self.tmp, "stop": self.agent_stop})
        os.chmod(self.agent_script, 0o755)
        with open(os.path.join(self.stub_dir, "systemctl"), "w") as f:
            f.write(STUB_SYSTEMCTL % {"calls": self.calls_file, "state": self.state_file,
                                      "fail": self.fail_file,
                                      "agent_script": self.agent_script})
        os.chmod(os.path.join(self.stub_dir, "systemctl"), 0o755)

    def start_agent(self):
        self.agent_unit = self.procs.start([self.agent_script], env=self.env,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("the agent on the bus", lambda: self.call("GetVersion").startswith("("),
                 timeout=20)

    def stop_agent(self):
        """Ends the agent (and its restart loop) for good."""
        open(self.agent_stop, "w").close()
        pids = [p for p in descendants(os.getpid()) if self._is_agent_process(p)]
        stop_pids(pids)
        wait_for("the agent to leave the bus",
                 lambda: not self.call("GetVersion").startswith("("))
        os.remove(self.agent_stop)

    def _is_agent_process(self, pid):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            return False
        return any(self.agent_script.encode() in a or a == self.agent.encode() for a in argv)

    def agent_pid(self):
        for pid in descendants(os.getpid()):
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    if f.read().split(b"\0")[0] == self.agent.encode():
                        return pid
            except OSError:
                pass
        return None

    def call(self, method, *args):
        """gdbus call of an agent member: its output, or its error text."""
        out = subprocess.run(
            ["gdbus", "call", "--session", "--dest", AGENT_NAME, "--object-path", AGENT_PATH,
             "--method", AGENT_IFACE + "." + method] + list(args),
            env=self.env, capture_output=True, text=True, timeout=60)
        return out.stdout + out.stderr

    def bus_clients(self):
        """The unique names connected to the session bus now."""
        out = subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"],
            env=self.env, capture_output=True, text=True, timeout=10).stdout
        return sorted(set(re.findall(r"':[0-9.]+'", out)))

    def has_method(self, method):
        """Whether the agent answers `method` at all (probed with no arguments)."""
        return "org.freedesktop.DBus.Error.UnknownMethod" not in self.call(method)

    def start_ui(self, extra_env=None):
        ui_env = dict(self.env)
        ui_env.update({"GTK_A11Y": "atspi", "GDK_BACKEND": "x11", "GSK_RENDERER": "cairo",
                       "NO_COLOR": "1", "LANG": "C.UTF-8"})
        ui_env.update(extra_env or {})
        self.ui_env = ui_env
        self.ui_log = os.path.join(self.tmp, "ui.log")
        with open(self.ui_log, "w") as out:
            self.ui_pid = self.procs.start([self.ui], env=ui_env, stdout=out,
                                           stderr=subprocess.STDOUT).pid
        frames = wait_for("the main window", lambda: self.main_frames(), timeout=30)
        self.frame = frames[0]

    def ui_log_text(self):
        with open(self.ui_log, errors="replace") as f:
            return f.read()

    def calls(self):
        try:
            with open(self.calls_file) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def screenshot(self, name):
        path = os.path.join(self.artifacts, name)
        subprocess.run(["import", "-display", self.display, "-window", "root", path],
                       env=self.env, capture_output=True, timeout=20)
        log(self.name, "screenshot " + path)

    def raise_dialogs(self):
        """Without a window manager nothing keeps a dialog above its parent:
        raise every other window of the program for a picture."""
        wins = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", ""],
                              env=self.env, capture_output=True, text=True,
                              timeout=10).stdout.split()
        main = set(subprocess.run(["xdotool", "search", "--name", "^" + TITLE + "$"],
                                  env=self.env, capture_output=True, text=True,
                                  timeout=10).stdout.split())
        for win in wins:
            if win not in main:
                subprocess.run(["xdotool", "windowraise", win], env=self.env,
                               capture_output=True, timeout=10)
        time.sleep(0.4)

    def press(self, node):
        """A primary-button press on the widget, as the mouse gives it, in
        the program's topmost other window (a dialog) or its main window."""
        import pyatspi
        x, y, w, h = node.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
        wins = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid",
                               str(self.ui_pid)], env=self.env, capture_output=True,
                              text=True, timeout=10).stdout.split()
        main = set(subprocess.run(["xdotool", "search", "--name", "^" + TITLE + "$"],
                                  env=self.env, capture_output=True, text=True,
                                  timeout=10).stdout.split())
        others = [win for win in wins if win not in main]
        check(wins, "no window of the program on the display")
        target = others[-1] if others else wins[0]
        subprocess.run(["xdotool", "mousemove", "--window", target, str(x + w // 2),
                        str(y + h // 2), "click", "1"], env=self.env, check=True, timeout=10)

    def run(self, scenario, failure_picture):
        """Runs `scenario()`; when it fails, a screenshot and the logs are
        kept for the reader."""
        try:
            scenario()
        except Exception:
            self.screenshot(failure_picture)
            self.dump_logs()
            raise

    def dump_logs(self):
        for name in ("ui.log", "agent.log", "agent.out", "systemctl.calls"):
            path = os.path.join(self.tmp, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    log(self.name, "---- %s ----\n%s" % (name, f.read()[-8000:]))

    def close(self):
        self.procs.stop_all()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # The accessibility tree.

    def app(self):
        return ui_app(self.pyatspi)

    def windows(self):
        return app_windows(self.pyatspi)

    def main_frames(self):
        return main_frames(self.pyatspi)

    def dialog(self, heading):
        """The open dialog whose heading is `heading`, or None."""
        for w in self.windows():
            if w.name != TITLE and find_one(w, role="label", name=heading) is not None:
                return w
        return None

    def toast(self, text):
        # A toast sits a few levels below the window: a shallow look finds
        # it well within its few seconds, however full the pages are.
        return find_one(self.frame, role="label", name=text, limit=8)

    def wait_toast(self, text, timeout=15):
        wait_for("the toast %r" % text, lambda: self.toast(text), timeout=timeout)

    def show_page(self, title):
        click(find_one(self.frame, role="page tab", name=title))


def ui_app(pyatspi):
    """The running program on the accessibility bus. A program that has just
    ended may still be listed for a moment: only a live process counts."""
    desktop = pyatspi.Registry.getDesktop(0)
    found = None
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is None or app.name != "orvn-browser-linux-ui":
            continue
        try:
            if alive(app.get_process_id()):
                found = app
        except Exception:  # gone while we asked
            continue
    return found


def app_windows(pyatspi):
    app = ui_app(pyatspi)
    if app is None:
        return []
    return [w for w in (app.getChildAtIndex(i) for i in range(app.childCount))
            if w is not None]


def main_frames(pyatspi):
    return [w for w in app_windows(pyatspi) if w.name == TITLE]


def walk(node, depth=0, limit=60):
    if node is None or depth > limit:
        return
    yield node
    try:
        count = node.childCount
    except Exception:
        return
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1, limit)


def find_all(root, role=None, name=None, contains=None, pattern=None, limit=60):
    out = []
    for n in walk(root, limit=limit):
        try:
            if role is not None and n.getRoleName() != role:
                continue
            if name is not None and n.name != name:
                continue
            if contains is not None and contains not in (n.name or ""):
                continue
            if pattern is not None and not re.search(pattern, n.name or ""):
                continue
        except Exception:
            continue
        out.append(n)
    return out


def find_one(root, **kwargs):
    found = find_all(root, **kwargs)
    return found[0] if found else None


def button(root, label):
    """A push button by its label (GTK 4.8 may name it by its text twice; a
    card's button adds its printer's name)."""
    for b in find_all(root, role="push button"):
        if b.name in (label, label + " " + label) or (b.name or "").startswith(label + " "):
            return b
    return None


def showing(node):
    """Whether the widget is visible (GTK 4.8 reports no "showing" state)."""
    import pyatspi
    try:
        return node.getState().contains(pyatspi.STATE_VISIBLE)
    except Exception:
        return False


def busy(node):
    """Whether a button shows the spinner of a call still running."""
    return any(showing(n) for n in find_all(node, name="GtkSpinner"))


def sensitive(node):
    import pyatspi
    try:
        return node.getState().contains(pyatspi.STATE_SENSITIVE)
    except Exception:
        return False


def dump(root):
    lines = []
    for n in walk(root):
        try:
            lines.append("[%s] %r" % (n.getRoleName(), n.name))
        except Exception:
            pass
    return "\n".join(lines)


def click(node):
    check(node is not None, "nothing to click")
    action = node.queryAction()
    check(action.nActions > 0, "no action on %s %r" % (node.getRoleName(), node.name))
    action.doAction(0)


def set_text(node, text):
    """Replaces a text field's contents as typing would, without Enter."""
    node.queryEditableText().setTextContents(text)


def text_of(node):
    t = node.queryText()
    return t.getText(0, t.characterCount)


def run_test(name, body, doc):
    """Runs `body(ui, agent, artifacts)` from the command line
    (UI_BINARY AGENT_BINARY ARTIFACT_DIR) with the usual exit statuses: 0
    pass, 1 failure, 2 usage, 77 skipped."""
    if len(sys.argv) != 4:
        print(doc)
        return 2
    try:
        body(*sys.argv[1:4])
    except Skip as e:
        print("SKIPPED: %s" % e, flush=True)
        return SKIP
    except Failure as e:
        print("FAIL: %s" % e, flush=True)
        return 1
    log(name, "PASS")
    return 0
