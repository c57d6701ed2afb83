#!/usr/bin/python3
"""The settings application end to end, as a screen reader sees it.

Under Xvfb, on a private session bus with an accessibility bus of its own,
the real program starts while the agent is down; a stub `systemctl` first on
PATH starts the real agent, as the systemd user unit would. The test then
drives the window through the accessibility tree (pyatspi): web origins the
agent refuses raise one approval dialog per origin, Approve reaches the
agent, the Domains page approves a typed origin, lists it and revokes it,
and a second launch only presents the running window. Inside a network
namespace of its own (as root) the agent listens on the fixed 127.0.0.1:9100
that the pages read over HTTP: a job printed through the web API shows on
the Logs page within one refresh and is filtered there, the merged log and
the ZPL history are saved through the file chooser, and the About page shows
both versions. Screenshots of the pages and dialogs are saved, not compared.

Usage: ui_e2e_test.py UI_BINARY AGENT_BINARY ARTIFACT_DIR
Every process the test starts is ended by its PID; every wait is bounded.
"""
import ctypes
import http.client
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
TIME_LIMIT = 200  # seconds for the whole test, below CTest's own limit
LIBC = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
AT_SPI_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
TITLE = "Orvenna Quillet"
DIALOG_HEADING = "Authorise printing?"


def skip(reason):
    print("SKIPPED: " + reason)
    sys.exit(SKIP)


def log(message):
    print("[ui_e2e] " + message, flush=True)


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(what, probe, timeout=15.0, interval=0.1):
    """Polls `probe` until it returns something true, at most `timeout` s."""
    deadline = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = probe()
            if value:
                return value
        except Failure:
            raise
        except Exception as e:  # the accessibility tree changes under us
            last_error = e
        time.sleep(interval)
    raise Failure("timed out waiting for %s%s" % (
        what, " (last error: %s)" % last_error if last_error else ""))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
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


class Processes:
    """Every process the test started, ended by PID at the end."""

    def __init__(self):
        self.procs = []
        self.extra_pids = []

    def start(self, argv, **kwargs):
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        # Should the test itself be killed, its direct children go with it.
        kwargs["preexec_fn"] = lambda: LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        p = subprocess.Popen(argv, **kwargs)
        self.procs.append(p)
        return p

    def stop_all(self):
        pids = []
        for p in reversed(self.procs):
            pids += descendants(p.pid) + [p.pid]
        pids += self.extra_pids
        for pid in self.extra_pids:
            pids += descendants(pid)
        for pid in pids:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and any(alive(pid) for pid in pids):
            self.reap()
            time.sleep(0.05)
        for pid in pids:
            if alive(pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        time.sleep(0.1)
        self.reap()

    def reap(self):
        while True:
            try:
                pid, _ = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return


def read_line(stream, timeout, what):
    ready, _, _ = select.select([stream], [], [], timeout)
    if not ready:
        raise Failure("no answer from " + what)
    return stream.readline().decode().strip()


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    ui, agent, artifacts = sys.argv[1:4]
    # The pages read the agent at the fixed 127.0.0.1:9100: as root, the
    # test runs in a network namespace of its own, where that port is free.
    if (os.geteuid() == 0 and not os.environ.get("UI_E2E_NETNS") and shutil.which("unshare")
            and shutil.which("ip")):
        env = dict(os.environ, UI_E2E_NETNS="1")
        os.execvpe("unshare", ["unshare", "-n", "--", sys.executable,
                               os.path.abspath(__file__)] + sys.argv[1:], env)
    if os.environ.get("UI_E2E_NETNS"):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)
    for tool in ("Xvfb", "dbus-daemon", "xdotool", "import", "gdbus"):
        if shutil.which(tool) is None:
            skip("%s is not installed (scripts/install-deps.sh installs it)" % tool)
    if not os.access(AT_SPI_LAUNCHER, os.X_OK):
        skip(AT_SPI_LAUNCHER + " is missing (package at-spi2-core)")
    os.makedirs(artifacts, exist_ok=True)
    stale = os.path.join(artifacts, "failure.png")
    if os.path.exists(stale):
        os.remove(stale)

    # Orphans (the agent that the stub systemctl leaves behind) become our
    # children, so they are found and ended by PID.
    LIBC.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

    # An overall limit and SIGTERM both end the test through its clean-up.
    def give_up(signum, _frame):
        if signum == signal.SIGALRM:
            raise Failure("over the time limit of %d s" % TIME_LIMIT)
        raise Failure("stopped by signal %d" % signum)
    signal.signal(signal.SIGALRM, give_up)
    signal.signal(signal.SIGTERM, give_up)
    signal.alarm(TIME_LIMIT)

    procs = Processes()
    tmp = tempfile.mkdtemp(prefix="ui-e2e-")
    try:
        run(procs, tmp, ui, agent, artifacts)
    finally:
        procs.stop_all()
        if os.environ.get("UI_E2E_KEEP"):
            log("kept " + tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    log("PASS")
    return 0


def run(procs, tmp, ui, agent, artifacts):
    # The display.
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

    # The session bus.
    bus = procs.start(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                       "--address=unix:path=" + os.path.join(tmp, "bus"), "--print-address=1"],
                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    bus_address = read_line(bus.stdout, 15, "dbus-daemon")

    env = dict(os.environ)
    for name in ("WAYLAND_DISPLAY", "AT_SPI_BUS_ADDRESS", "NO_AT_BRIDGE",
                 "TOVK_ALLOWED_ORIGINS"):
        env.pop(name, None)
    run_dir = os.path.join(tmp, "run")
    os.mkdir(run_dir, 0o700)
    env.update({"DISPLAY": display, "DBUS_SESSION_BUS_ADDRESS": bus_address,
                "XDG_RUNTIME_DIR": run_dir, "HOME": tmp,
                "XDG_CONFIG_HOME": os.path.join(tmp, "config")})
    os.environ.update(env)
    for name in ("WAYLAND_DISPLAY", "AT_SPI_BUS_ADDRESS", "NO_AT_BRIDGE"):
        os.environ.pop(name, None)

    # The accessibility bus, then the client library that reads it.
    procs.start([AT_SPI_LAUNCHER, "--launch-immediately"], env=env,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for("the accessibility bus", lambda: subprocess.run(
        ["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
         "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"],
        env=env, capture_output=True, timeout=5).returncode == 0)
    try:
        import pyatspi  # noqa: E402 (needs the buses above)
    except ImportError as e:
        skip("python3-pyatspi is not importable: %s" % e)

    # The agent's set-up, used by the stub systemctl.
    fixed_port = bool(os.environ.get("UI_E2E_NETNS"))
    http_port = 9100 if fixed_port else free_port()
    https_port = free_port()
    agent_pid_file = os.path.join(tmp, "agent.pid")
    calls_file = os.path.join(tmp, "systemctl.calls")
    stub_dir = os.path.join(tmp, "bin")
    os.mkdir(stub_dir)
    agent_env = {
        "XDG_CONFIG_HOME": os.path.join(tmp, "agent-config"),
        "TOVK_HTTP_ADDR": "127.0.0.1:%d" % http_port,
        "TOVK_HTTPS_ADDR": "127.0.0.1:%d" % https_port,
        "TOVK_LOG_PATH": os.path.join(tmp, "agent.log"),
    }
    exports = "".join("%s=%s " % (k, v) for k, v in agent_env.items())
    with open(os.path.join(stub_dir, "systemctl"), "w") as f:
        f.write("""#!/bin/sh
echo "$*" >> '%(calls)s'
if [ "$*" = "--user start --no-block orvn-browser-linux.service" ]; then
  env -u DISPLAY %(exports)s '%(agent)s' --no-tray >> '%(tmp)s/agent.out' 2>&1 &
  echo $! > '%(pidfile)s'
  exit 0
fi
echo "systemctl stub: unexpected call: $*" >&2
exit 1
""" % {"calls": calls_file, "exports": exports, "agent": agent, "tmp": tmp,
       "pidfile": agent_pid_file})
    os.chmod(os.path.join(stub_dir, "systemctl"), 0o755)
    failing_dir = os.path.join(tmp, "bin-failing")  # a unit that does not exist
    os.mkdir(failing_dir)
    with open(os.path.join(failing_dir, "systemctl"), "w") as f:
        f.write("#!/bin/sh\necho 'Failed to start orvn-browser-linux.service: Unit not found.' >&2\n"
                "exit 5\n")
    os.chmod(os.path.join(failing_dir, "systemctl"), 0o755)
    empty_dir = os.path.join(tmp, "bin-empty")  # no systemctl at all
    os.mkdir(empty_dir)

    ui_env = dict(env)
    ui_env.update({"PATH": stub_dir + os.pathsep + env.get("PATH", "/usr/bin:/bin"),
                   "GTK_A11Y": "atspi", "GDK_BACKEND": "x11", "GSK_RENDERER": "cairo",
                   "NO_COLOR": "1", "LANG": "C.UTF-8"})
    ui_log = os.path.join(tmp, "ui.log")

    def ui_log_text():
        with open(ui_log, errors="replace") as f:
            return f.read()

    def gdbus_agent(method, *args):
        out = subprocess.run(
            ["gdbus", "call", "--session", "--dest", "com.orvenna.BrowserAgent",
             "--object-path", "/com/orvenna/BrowserAgent", "--method",
             "com.orvenna.BrowserAgent1." + method] + list(args),
            env=env, capture_output=True, text=True, timeout=10)
        return out.stdout + out.stderr

    def refuse(origin):
        """A web page of `origin` calls the agent before it is approved."""
        conn = http.client.HTTPConnection("127.0.0.1", http_port, timeout=5)
        conn.request("GET", "/available", headers={"Origin": origin})
        status = conn.getresponse().status
        conn.close()
        check(status == 403, "the agent answered %d, not 403, for %s" % (status, origin))

    def screenshot(name):
        path = os.path.join(artifacts, name)
        subprocess.run(["import", "-display", display, "-window", "root", path],
                       env=env, capture_output=True, timeout=20)
        log("screenshot " + path)

    try:
        startup_failures(pyatspi, procs, ui, ui_env, tmp, failing_dir, empty_dir)
        ui_run(pyatspi, procs, ui, ui_env, ui_log, ui_log_text, calls_file, agent_pid_file,
               gdbus_agent, refuse, screenshot)
        if fixed_port:
            logs_and_about(pyatspi, tmp, ui_env, agent, http_port, agent_env, gdbus_agent,
                           screenshot)
            logs_survive_agent_restart(pyatspi, procs, ui_env, agent_pid_file)
        else:
            log("not root: the Logs and About pages (fixed port 9100) are not checked")
        approve_with_agent_gone(pyatspi, procs, refuse, ui_log_text, agent_pid_file)
    except Exception:
        screenshot("failure.png")
        for name in ("ui-startup.log", "ui.log", "agent.log", "agent.out", "systemctl.calls"):
            path = os.path.join(tmp, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    log("---- %s ----\n%s" % (name, f.read()[-6000:]))
        raise


# The accessibility tree.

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


def find_all(root, role=None, name=None, contains=None):
    out = []
    for n in walk(root):
        try:
            if role is not None and n.getRoleName() != role:
                continue
            if name is not None and n.name != name:
                continue
            if contains is not None and contains not in (n.name or ""):
                continue
        except Exception:
            continue
        out.append(n)
    return out


def find_one(root, **kwargs):
    found = find_all(root, **kwargs)
    return found[0] if found else None


def showing(node):
    """Whether the widget is visible (GTK 4.8 reports no "showing" state)."""
    import pyatspi
    try:
        return node.getState().contains(pyatspi.STATE_VISIBLE)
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


def ui_app(pyatspi):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == "orvn-browser-linux-ui":
            return app
    return None


def main_frames(pyatspi):
    app = ui_app(pyatspi)
    if app is None:
        return []
    return [w for w in (app.getChildAtIndex(i) for i in range(app.childCount))
            if w is not None and w.name == TITLE]


def approval_dialogs(pyatspi):
    """The open approval dialogs, each with its body text."""
    app = ui_app(pyatspi)
    if app is None:
        return []
    out = []
    for i in range(app.childCount):
        w = app.getChildAtIndex(i)
        if w is None or find_one(w, role="label", name=DIALOG_HEADING) is None:
            continue
        body = find_one(w, role="label", contains="is asking to print")
        out.append((w, body.name if body else ""))
    return out


def type_into(display_env, node, text, enter=False):
    """Clicks into a text field and types as a user would, then Enter."""
    comp = node.queryComponent()
    import pyatspi
    x, y, w, h = comp.getExtents(pyatspi.WINDOW_COORDS)
    win = subprocess.run(["xdotool", "search", "--name", "^" + TITLE + "$"], env=display_env,
                         capture_output=True, text=True, timeout=10).stdout.split()
    check(win, "no X window named " + TITLE)
    subprocess.run(["xdotool", "mousemove", "--window", win[0], str(x + w // 2),
                    str(y + h // 2), "click", "1"], env=display_env, check=True, timeout=10)
    time.sleep(0.3)
    subprocess.run(["xdotool", "key", "ctrl+a", "BackSpace"], env=display_env, check=True,
                   timeout=10)
    subprocess.run(["xdotool", "type", "--delay", "20", text], env=display_env, check=True,
                   timeout=30)
    if enter:
        subprocess.run(["xdotool", "key", "Return"], env=display_env, check=True, timeout=10)


def startup_failures(pyatspi, procs, ui, ui_env, tmp, failing_dir, empty_dir):
    """Start-ups that go wrong: each is logged and the window opens anyway,
    except without a session bus, which ends the program."""
    cases = [
        (failing_dir, "auto-start failed (ignoring): systemctl exited with exit status: 5"),
        (empty_dir, "auto-start failed (ignoring): invoke systemctl\n\nCaused by:\n"
                    "    No such file or directory (os error 2)"),
    ]
    for path, want in cases:
        env = dict(ui_env, PATH=path)
        out_path = os.path.join(tmp, "ui-startup.log")
        with open(out_path, "w") as out:
            p = procs.start([ui], env=env, stdout=out, stderr=subprocess.STDOUT)
        started = time.monotonic()
        wait_for("the main window with the agent down",
                 lambda: main_frames(pyatspi) or check(p.poll() is None, "the program ended"),
                 timeout=30)
        with open(out_path, errors="replace") as f:
            text = f.read()
        check(want in text, "expected %r in:\n%s" % (want, text))
        check(time.monotonic() - started < 3.5, "the window waited for the agent")
        check("orvn_browser_linux_ui::origins: list_origins: ListOrigins" in text,
              "the Domains page did not log the unreachable agent:\n" + text)
        p.terminate()
        p.wait(timeout=10)
        wait_for("the window to go", lambda: not main_frames(pyatspi))
    log("unit start failures are logged and the window opens: ok")

    env = dict(ui_env, DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(tmp, "no-bus"))
    p = procs.start([ui], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = p.communicate(timeout=30)
    check(p.returncode == 1, "no session bus: status %d" % p.returncode)
    check(err.startswith("Error: connect to Orvenna Browser agent on session D-Bus\n\n"
                         "Caused by:\n    0: connect to session D-Bus\n    1: "),
          "no session bus: " + err)
    log("no session bus: ok")

    env = dict(ui_env)
    env.pop("DISPLAY")
    p = procs.start([ui], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = p.communicate(timeout=30)
    check(p.returncode == 1 and err.startswith("Error: adw::init\n\nCaused by:\n    "),
          "no display: status %d, %r" % (p.returncode, err))
    log("no display: ok")


def ui_run(pyatspi, procs, ui, ui_env, ui_log, ui_log_text, calls_file, agent_pid_file,
           gdbus_agent, refuse, screenshot):
    # Start-up with the agent down: the stub unit start brings it up.
    with open(ui_log, "w") as out:
        p = procs.start([ui], env=ui_env, stdout=out, stderr=subprocess.STDOUT)
    wait_for("the main window",
             lambda: main_frames(pyatspi) or check(p.poll() is None, "the program ended"),
             timeout=30)
    text = ui_log_text()
    check("agent not answering D-Bus — invoking systemctl --user start" in text,
          "no INFO line about the unit start:\n" + text)
    check("agent came up after systemctl start" in text, "agent did not come up:\n" + text)
    with open(calls_file) as f:
        calls = f.read().splitlines()
    # The settings application starts the unit once; the agent itself asks
    # for the unit's autostart state when the Status page reads it.
    starts = [c for c in calls if c.startswith("--user start")]
    check(starts == ["--user start --no-block orvn-browser-linux.service"],
          "systemctl calls: %r" % calls)
    with open(agent_pid_file) as f:
        procs.extra_pids.append(int(f.read().strip()))
    log("start-up with the agent down: ok")
    frame = main_frames(pyatspi)[0]
    screenshot("main-window.png")

    # Refused origins: one dialog per origin, however often it is announced.
    first = "https://Print.Example:8443"
    second = "http://Second.Example"
    for _ in range(3):
        refuse(first)
    refuse(second)
    refuse(second)
    wait_for("two approval dialogs", lambda: len(approval_dialogs(pyatspi)) >= 2)
    time.sleep(0.6)  # a few more timer rounds: no third dialog may appear
    dialogs = approval_dialogs(pyatspi)
    bodies = sorted(body for _, body in dialogs)
    check(len(dialogs) == 2, "expected 2 dialogs, got %d: %r" % (len(dialogs), bodies))
    want = [o + " is asking to print to your local Zebra printer. Approve to add this site to "
            "your allowlist; you can revoke any time from the Approved sites page."
            for o in (first, second)]
    check(bodies == sorted(want), "dialog bodies: %r" % bodies)
    check(ui_log_text().count("repeated request dropped") == 3,
          "repeated announcements were not logged:\n" + ui_log_text())
    # Without a window manager nothing keeps a dialog above its parent:
    # raise them for the picture.
    time.sleep(0.5)
    for win in subprocess.run(["xdotool", "search", "--name", "Authorise printing"],
                              env=ui_env, capture_output=True, text=True,
                              timeout=10).stdout.split():
        subprocess.run(["xdotool", "windowmove", win, "320", "300", "windowraise", win],
                       env=ui_env, capture_output=True, timeout=10)
    time.sleep(0.3)
    screenshot("approval-dialog.png")
    log("one dialog per origin, origin shown as announced: ok")

    # Approve the first, deny the second.
    for window, body in dialogs:
        button = "Approve" if body.startswith(first) else "Deny"
        # GTK 4.8 names a labelled button by its text twice ("Approve Approve").
        target = next((b for b in find_all(window, role="push button")
                       if b.name in (button, button + " " + button)), None)
        check(target is not None, "no %s button in the dialog:\n%s" % (button, dump(window)))
        click(target)
    wait_for("the dialogs to close", lambda: not approval_dialogs(pyatspi))
    origins = gdbus_agent("ListOrigins")
    check("'https://print.example:8443', 'cli'" in origins, "agent origins: " + origins)
    check("second.example" not in origins, "the denied origin reached the agent: " + origins)
    log("Approve reaches the agent, Deny sends nothing: ok")

    # Once its dialog is closed, an origin announced again is asked again.
    refuse(second)
    dialogs = wait_for("a new dialog for the denied origin", lambda: approval_dialogs(pyatspi))
    check(len(dialogs) == 1 and dialogs[0][1].startswith(second), "dialogs: %r" % dialogs)
    deny = next(b for b in find_all(dialogs[0][0], role="push button")
                if b.name in ("Deny", "Deny Deny"))
    click(deny)
    wait_for("the dialog to close", lambda: not approval_dialogs(pyatspi))

    # The Domains page lists it.
    click(find_one(frame, role="page tab", name="Domains"))
    wait_for("the approved origin on the Domains page",
             lambda: [r for r in find_all(frame, name="https://print.example:8443")
                      if showing(r)])
    row = find_one(frame, role="list item", name="https://print.example:8443")
    check(row is not None, "no row for the approved origin")
    check(find_one(row, role="label", contains="· source: cli") is not None,
          "row subtitle lacks the source")

    # Approve a typed origin: blanks, capitals, a port and a path.
    entry = wait_for("the domain entry", lambda: [
        n for n in find_all(frame, role="text") if showing(n)])[0]
    type_into(ui_env, entry, "  HTTPS://Shop.Example:8080/some/path?q=1 ", enter=True)
    wait_for("the typed origin on the Domains page", lambda: [
        r for r in find_all(frame, role="list item", name="https://shop.example:8080")
        if showing(r)])
    wait_for("the approval toast",
             lambda: find_one(frame, role="label", name="Approved https://shop.example:8080"))
    origins = gdbus_agent("ListOrigins")
    check("'https://shop.example:8080', 'cli'" in origins, "agent origins: " + origins)
    screenshot("domains-page.png")
    log("typed origin approved and listed: ok")

    # An origin the agent refuses: its error, shown as plain text.
    type_into(ui_env, entry, "https://a<b>&c")
    click(find_one(frame, role="push button", name="Approve"))
    wait_for("the refusal toast", lambda: find_one(
        frame, role="label", name="Could not approve https://a<b>&c: Approve(https://a<b>&c)"))
    check("approve(https://a<b>&c): Approve(https://a<b>&c)\n\nCaused by:\n    "
          "com.orvenna.BrowserAgent.Error.ApproveFailed: invalid origin" in ui_log_text(),
          "no ERROR line for the refused origin:\n" + ui_log_text())

    # Invalid input: the toast, nothing sent.
    type_into(ui_env, entry, "shop.example", enter=True)
    wait_for("the invalid-input toast", lambda: find_one(
        frame, role="label", name="Enter a full origin like https://shop.example.com "
                                  "(no path or trailing slash)."))

    # Revoke it from its row.
    row = find_one(frame, role="list item", name="https://shop.example:8080")
    click(find_one(row, role="push button", name="Revoke this origin"))
    wait_for("the revoked origin to leave the page", lambda: not [
        r for r in find_all(frame, role="list item", name="https://shop.example:8080")
        if showing(r)])
    wait_for("the revoke toast",
             lambda: find_one(frame, role="label", name="Revoked https://shop.example:8080"))
    origins = gdbus_agent("ListOrigins")
    check("shop.example" not in origins, "agent still lists the revoked origin: " + origins)
    log("revoke: ok")

    # Narrow: the header shows the plain title and the bottom switcher bar
    # takes over. (GTK 4.8 does not tell the accessibility bus when the title
    # goes again, so the way back is only photographed.)
    win = subprocess.run(["xdotool", "search", "--name", "^" + TITLE + "$"], env=ui_env,
                         capture_output=True, text=True, timeout=10).stdout.split()[0]
    subprocess.run(["xdotool", "windowsize", win, "480", "800"], env=ui_env, check=True,
                   timeout=10)
    wait_for("the narrow layout", lambda: find_one(frame, role="label", name=TITLE))
    time.sleep(0.3)
    screenshot("narrow-window.png")
    subprocess.run(["xdotool", "windowsize", win, "1024", "1000"], env=ui_env, check=True,
                   timeout=10)
    time.sleep(0.5)
    screenshot("wide-again-window.png")
    log("narrow layout: ok")

    # A second launch presents the running window and ends.
    second_log = ui_log + ".second"
    with open(second_log, "w") as out:
        p = procs.start([ui], env=ui_env, stdout=out, stderr=subprocess.STDOUT)
    try:
        status = p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        raise Failure("the second launch did not end")
    check(status == 0, "second launch ended with %d" % status)
    time.sleep(0.5)
    check(len(main_frames(pyatspi)) == 1, "a second main window appeared")
    log("second launch: ok")


class RecordingPrinter:
    """A raw-port printer on 127.0.0.1 that records what it is sent."""

    def __init__(self):
        import threading
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.received = []
        self.lock = threading.Lock()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            data = b""
            conn.settimeout(5)
            try:
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            except OSError:
                pass
            conn.close()
            with self.lock:
                self.received.append(data)

    def data(self):
        with self.lock:
            return b"".join(self.received)


def button(root, label):
    """A push button by its label (GTK 4.8 names a button by its label and
    then its description, or the label again)."""
    buttons = [b for b in find_all(root, role="push button") if showing(b)]
    for b in buttons:
        name = (b.name or "").replace("_", "")  # mnemonics: "_Replace Replace"
        if name == label or name.startswith(label + " "):
            return b
    raise Failure("no button %r among %r" % (label, [b.name for b in buttons]))


def x_window(env, name):
    out = subprocess.run(["xdotool", "search", "--name", name], env=env, capture_output=True,
                         text=True, timeout=10).stdout.split()
    check(out, "no X window named " + name)
    return out[-1]


def choose_file(pyatspi, env, title, path, screenshot=None, wait_close=True):
    """Fills the file chooser titled `title` with `path` and saves."""
    app = ui_app(pyatspi)
    chooser = wait_for("the file chooser " + title, lambda: next(
        (w for w in (app.getChildAtIndex(i) for i in range(app.childCount))
         if w is not None and w.name == title), None))
    entry = wait_for("the chooser's name field", lambda: next(
        (n for n in find_all(chooser, role="text") if showing(n)), None))
    x, y, w, h = entry.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
    win = x_window(env, "^" + title + "$")
    subprocess.run(["xdotool", "mousemove", "--window", win, str(x + w // 2), str(y + h // 2),
                    "click", "1"], env=env, check=True, timeout=10)
    time.sleep(0.3)
    subprocess.run(["xdotool", "key", "ctrl+a", "BackSpace"], env=env, check=True, timeout=10)
    subprocess.run(["xdotool", "type", "--delay", "15", path], env=env, check=True, timeout=60)
    time.sleep(0.3)
    if screenshot:
        screenshot()
    subprocess.run(["xdotool", "key", "Return"], env=env, check=True, timeout=10)
    if not wait_close:
        return
    wait_for("the chooser to close", lambda: not [
        w for w in (app.getChildAtIndex(i) for i in range(app.childCount))
        if w is not None and w.name == title])


def logs_and_about(pyatspi, tmp, env, agent, http_port, agent_env, gdbus_agent, screenshot):
    frame = main_frames(pyatspi)[0]
    origin = "https://print.example:8443"  # approved through the dialog above
    printer = RecordingPrinter()
    added = subprocess.run([agent, "--add-printer", "Lab=127.0.0.1:%d" % printer.port],
                           env=dict(env, **agent_env), capture_output=True, text=True, timeout=20)
    uid = "net:127.0.0.1:%d" % printer.port
    check(added.returncode == 0, "--add-printer: " + added.stdout + added.stderr)

    # A web page prints a job through the web API.
    marker = "logs-e2e-%d" % os.getpid()
    zpl = "^XA^FO20,20^A0N,30,30^FD%s^FS^XZ" % marker
    conn = http.client.HTTPConnection("127.0.0.1", http_port, timeout=10)
    body = '{"device":{"uid":"%s"},"data":"%s"}' % (uid, zpl)
    conn.request("POST", "/write", body=body, headers={
        "Origin": origin, "Content-Type": "application/json"})
    reply = conn.getresponse()
    check(reply.status == 200, "POST /write: %d %s" % (reply.status, reply.read()))
    conn.close()
    wait_for("the job at the printer", lambda: marker.encode() in printer.data(), timeout=10)
    printed_at = time.monotonic()

    # The Logs page shows it within one refresh (3 s, plus the fetch).
    click(find_one(frame, role="page tab", name="Logs"))
    wait_for("the job on the Logs page", lambda: [
        n for n in find_all(frame, role="label", name=uid) if showing(n)], timeout=8)
    check(time.monotonic() - printed_at < 6.5, "the job took longer than one refresh")
    check(find_one(frame, role="label", name="HTTP") is not None, "no source in the job's row")
    check(find_one(frame, role="label", name=zpl) is not None, "no excerpt in the job's row")
    count = wait_for("the count line", lambda: next(
        (n for n in find_all(frame, role="label") if (n.name or "").startswith("Showing ")
         and showing(n)), None))
    total = int(count.name.split()[1])
    check(count.name == "Showing %d entries" % total, "count line: %r" % count.name)
    check(total >= 2, "the agent's own lines are missing: %r" % count.name)
    screenshot("logs-page.png")

    # The filter: the job's marker typed in capitals with blanks.
    search = wait_for("the search field", lambda: next(
        (n for n in find_all(frame, role="text") if showing(n)), None))
    type_into(env, search, "  " + marker.upper() + " ")
    wait_for("the filtered count", lambda: find_one(
        frame, role="label", contains="Showing 1 of "))
    wait_for("the filtered job", lambda: [
        n for n in find_all(frame, role="label", name=uid) if showing(n)])
    type_into(env, search, "no-such-entry-anywhere")
    wait_for("no match", lambda: find_one(frame, role="label", contains="Showing 0 of "))
    wait_for("the job's row to go", lambda: not [
        n for n in find_all(frame, role="label", name=uid) if showing(n)])
    copy = button(frame, "Copy")
    check(copy is not None and not copy.getState().contains(pyatspi.STATE_SENSITIVE),
          "Copy is sensitive without a match")
    screenshot("logs-page-filtered.png")
    type_into(env, search, "")
    wait_for("the job back", lambda: [
        n for n in find_all(frame, role="label", name=uid) if showing(n)])
    log("Logs page: the printed job within one refresh, filtered: ok")

    # Save the merged log through the file chooser.
    saved = os.path.join(tmp, "saved", "merged.txt")
    os.makedirs(os.path.dirname(saved))
    click(button(frame, "Save full log…"))
    choose_file(pyatspi, env, "Save merged log", saved,
                lambda: screenshot("save-dialog.png"))
    toast = wait_for("the saved toast", lambda: find_one(frame, role="label", contains="Saved "))
    check(toast.name.endswith(" entries"), "toast: %r" % toast.name)
    with open(saved) as f:
        text = f.read()
    check("[ZPL  ] uid=%s src=http bytes=%d origin=%s\n    %s" % (uid, len(zpl), origin, zpl)
          in text, "the saved log lacks the job:\n" + text[-2000:])
    check(not text.endswith("\n"), "the saved log ends with a line feed")
    check(toast.name == "Saved %d entries" % (text.count("\n") + 1 - text.count("\n    ")),
          "toast %r for:\n%s" % (toast.name, text[-2000:]))
    check(os.stat(saved).st_mode & 0o777 == 0o600, "saved log mode %o" % os.stat(saved).st_mode)
    log("Logs page: saved through the file chooser: ok")

    # The About page: both versions, and the history saved to a chosen file.
    history = os.path.join(agent_env["XDG_CONFIG_HOME"], "orvn-browser-linux",
                           "zpl-history.jsonl")
    click(find_one(frame, role="page tab", name="About"))
    version = gdbus_agent("GetVersion").strip()  # ('2.6.15',)
    version = version[2:version.index("'", 2)]
    wait_for("the agent's version", lambda: [
        n for n in find_all(frame, role="label", name=version) if showing(n)])
    check([n for n in find_all(frame, role="label", name="2.6.0") if showing(n)],
          "the UI version is not shown")
    screenshot("about-page.png")
    introspection = subprocess.run(
        ["gdbus", "introspect", "--session", "--dest", "com.orvenna.BrowserAgent",
         "--object-path", "/com/orvenna/BrowserAgent"], env=env, capture_output=True,
        text=True, timeout=10).stdout
    if "GetZplLogPath" not in introspection:
        click(button(frame, "Download…"))
        wait_for("the older-agent toast", lambda: find_one(
            frame, role="label", name="Agent doesn't expose a log path (older agent?)."))
        log("About page: versions; this agent has no GetZplLogPath, so the history "
            "download stops at its toast: ok")
        return
    copy_path = os.path.join(tmp, "saved", "history.jsonl")
    click(button(frame, "Download…"))
    choose_file(pyatspi, env, "Save ZPL history", copy_path)
    with open(history, "rb") as f:
        want = f.read()
    wait_for("the history toast", lambda: find_one(
        frame, role="label", name="Saved %d bytes to %s" % (len(want), copy_path)))
    with open(copy_path, "rb") as f:
        check(f.read() == want, "the saved history differs from the agent's")
    check(os.stat(copy_path).st_mode & 0o777 == 0o600, "saved history mode")

    # The history file itself is never a destination.
    click(button(frame, "Download…"))
    choose_file(pyatspi, env, "Save ZPL history", history, wait_close=False)
    replace = wait_for("the replace question", lambda: button(ui_app(pyatspi), "Replace"), timeout=10)
    click(replace)
    wait_for("the refusal toast", lambda: find_one(
        frame, role="label", name="Could not save log: refusing to overwrite the ZPL history "
                                  "file itself"))
    with open(history, "rb") as f:
        check(f.read() == want, "the history file changed")
    log("About page: versions, history saved, the history itself refused: ok")


def approve_with_agent_gone(pyatspi, procs, refuse, ui_log_text, agent_pid_file):
    # Approve after the agent went away: logged, every page reloaded (the
    # Domains page finds the agent gone), the dialog closed.
    late = "https://late.example"
    refuse(late)
    dialogs = wait_for("the dialog for " + late, lambda: approval_dialogs(pyatspi))
    with open(agent_pid_file) as f:
        agent_pid = int(f.read().strip())
    os.kill(agent_pid, signal.SIGTERM)
    wait_for("the agent to end", lambda: not alive(agent_pid) or procs.reap())
    approve_button = next(b for b in find_all(dialogs[0][0], role="push button")
                          if b.name in ("Approve", "Approve Approve"))
    click(approve_button)
    wait_for("the dialog to close", lambda: not approval_dialogs(pyatspi))
    text = wait_for("the ERROR line", lambda: ui_log_text() if
                    "approve(https://late.example) via dialog: Approve(https://late.example)"
                    "\n\nCaused by:\n    org.freedesktop.DBus.Error." in ui_log_text() else None)
    after = text[text.index("approve(https://late.example) via dialog"):]
    check("orvn_browser_linux_ui::origins: list_origins: ListOrigins" in after,
          "the pages were not reloaded after the failed approval:\n" + text)
    log("approve with the agent gone: ok")


def logs_survive_agent_restart(pyatspi, procs, env, agent_pid_file):
    """With the agent gone the Logs page shows why and keeps refreshing, so
    it fills again once the agent is back."""
    frame = main_frames(pyatspi)[0]
    click(find_one(frame, role="page tab", name="Logs"))
    with open(agent_pid_file) as f:
        pid = int(f.read().strip())
    os.kill(pid, signal.SIGTERM)
    wait_for("the agent to end", lambda: not alive(pid))
    want = ("Couldn't load logs: error sending request for url "
            "(http://127.0.0.1:9100/__logs/zpl?limit=500): ")
    wait_for("the failed fetch on the Logs page",
             lambda: find_one(frame, role="label", contains=want), timeout=10)
    check(not [n for n in find_all(frame, role="label", name="AGENT") if showing(n)],
          "rows are left from before the failure")
    shown = find_one(frame, role="label", contains=want).name
    subprocess.run(["systemctl", "--user", "start", "--no-block", "orvn-browser-linux.service"],
                   env=env, check=True, timeout=10)
    with open(agent_pid_file) as f:
        procs.extra_pids.append(int(f.read().strip()))
    wait_for("the Logs page to fill again", lambda: find_one(
        frame, role="label", contains="Showing "), timeout=12)
    log("Logs page: %r while the agent is down, then refreshed again: ok" % shown)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as e:
        print("FAIL: %s" % e, flush=True)
        sys.exit(1)
