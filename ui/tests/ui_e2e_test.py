#!/usr/bin/python3
"""The settings application end to end, as a screen reader sees it.

Under Xvfb, on a private session bus with an accessibility bus of its own,
the real program starts while the agent is down; a stub `systemctl` first on
PATH starts the real agent, as the systemd user unit would. The test then
drives the window through the accessibility tree (pyatspi): web origins the
agent refuses are put to the user one approval dialog at a time, one per
origin, Approve reaches the agent, the Domains page approves a typed origin, lists it and revokes it,
and a second launch only presents the running window. The Test Prints
page sends a demo label to a fake TCP printer, which must receive the
agent's ZPL for that label byte for byte; the Printers page's USB report,
permission refresh (a stub `pkexec`) and Bluetooth button run against stubs
on PATH. A job printed through the web API shows on the Logs page within one
refresh and is filtered there, the merged log and the ZPL history are saved
through the file chooser, and the About page shows both versions.
Screenshots of the pages and dialogs are saved, not compared.

The settings application reads the agent at the fixed address
127.0.0.1:9100, so the test runs in a network namespace of its own where the
agent can listen there; without one it skips the parts that need it.

Usage: ui_e2e_test.py UI_BINARY AGENT_BINARY ARTIFACT_DIR
Every process the test starts is ended by its PID; every wait is bounded.
"""
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import ui_harness
from ui_harness import (FakePrinter, Failure, Processes, Skip, alive, become_subreaper,
                        check, click, desktop_env, descendants, dump, enter_network_namespace,
                        find_all, find_one,
                        free_port, main_frames, require_desktop_tools, showing,
                        start_accessibility, start_display, start_session_bus, ui_app,
                        wait_for, TITLE)

TIME_LIMIT = 280  # seconds for the whole test, below CTest's own limit
DIALOG_HEADING = "Authorise printing?"


def log(message):
    ui_harness.log("ui_e2e", message)


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    own_network = enter_network_namespace()
    ui, agent, artifacts = sys.argv[1:4]
    require_desktop_tools()
    os.makedirs(artifacts, exist_ok=True)
    stale = os.path.join(artifacts, "failure.png")
    if os.path.exists(stale):
        os.remove(stale)

    become_subreaper()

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
        run(procs, tmp, ui, agent, artifacts, own_network)
    finally:
        procs.stop_all()
        if os.environ.get("UI_E2E_KEEP"):
            log("kept " + tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    log("PASS")
    return 0


def run(procs, tmp, ui, agent, artifacts, own_network):
    display = start_display(procs)
    bus_address = start_session_bus(procs, tmp)
    env = desktop_env(display, bus_address, tmp)
    os.environ.clear()
    os.environ.update(env)
    pyatspi = start_accessibility(procs, env)

    # The agent's set-up, used by the stub systemctl.
    # In a network namespace of its own the agent listens where the settings
    # application reads it.
    http_port, https_port = (9100 if own_network else free_port()), free_port()
    printer = FakePrinter(replies={b'getvar "head.resolution.in_dpi"': b'"300"'})
    printers_file = os.path.join(tmp, "network-printers.json")
    with open(printers_file, "w") as f:
        json.dump([{"name": "Fake ZD421", "host": "127.0.0.1", "port": printer.port}], f)
    agent_pid_file = os.path.join(tmp, "agent.pid")
    calls_file = os.path.join(tmp, "systemctl.calls")
    stub_dir = os.path.join(tmp, "bin")
    os.mkdir(stub_dir)
    agent_env = {
        "XDG_CONFIG_HOME": os.path.join(tmp, "agent-config"),
        "TOVK_HTTP_ADDR": "127.0.0.1:%d" % http_port,
        "TOVK_HTTPS_ADDR": "127.0.0.1:%d" % https_port,
        "TOVK_LOG_PATH": os.path.join(tmp, "agent.log"),
        "TOVK_NETWORK_PRINTERS_PATH": printers_file,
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
    write_setup_stubs(stub_dir, tmp)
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
        frame = main_frames(pyatspi)[0]
        if own_network:
            test_prints_run(frame, http_port, printer, screenshot)
        else:
            log("SKIPPED the Test Prints page: no network namespace for 127.0.0.1:9100")
        usb_setup_run(pyatspi, frame, tmp, ui_log_text, screenshot)
        if own_network:
            logs_and_about(pyatspi, tmp, ui_env, agent, http_port, agent_env, gdbus_agent,
                           screenshot)
            logs_survive_agent_restart(pyatspi, procs, ui_env, agent_pid_file)
        else:
            log("SKIPPED the Logs and About pages: no network namespace for 127.0.0.1:9100")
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

def approval_dialogs(pyatspi):
    """The open approval dialogs, each with its body text."""
    app = ui_app(pyatspi)
    if app is None:
        return []
    out = []
    for i in range(app.childCount):
        w = app.getChildAtIndex(i)
        # The main window is large to walk and never the dialog.
        if w is None or w.name == TITLE or find_one(w, role="label", name=DIALOG_HEADING) is None:
            continue
        # The origin stands on a line of its own above the question.
        labels = [n.name for n in find_all(w, role="label")]
        question = next((i for i, t in enumerate(labels) if t.startswith("is asking to print")),
                        None)
        out.append((w, "" if not question else labels[question - 1] + " " + labels[question]))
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
        wait_for("the main window with the agent down",
                 lambda: main_frames(pyatspi) or check(p.poll() is None, "the program ended"),
                 timeout=30)
        with open(out_path, errors="replace") as f:
            text = f.read()
        check(want in text, "expected %r in:\n%s" % (want, text))
        # A failed unit start is not waited for (the wait would end with
        # this line); the log says so, whatever the machine's load.
        check("agent still not responding" not in text, "the window waited for the agent")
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

    # Refused origins: one dialog at a time, one per origin, however often it
    # is announced; the next origin waits for its turn.
    first = "https://Print.Example:8443"
    second = "http://Second.Example"
    for _ in range(3):
        refuse(first)
    refuse(second)
    refuse(second)
    want = {o: o + " is asking to print to your local Zebra printer. Approve to add this site to "
            "your allowlist; you can revoke any time from the Approved sites page."
            for o in (first, second)}
    wait_for("the repeated announcements in the log",
             lambda: ui_log_text().count("repeated request dropped") == 3)
    dialogs = wait_for("the first approval dialog", lambda: approval_dialogs(pyatspi))
    check([body for _, body in dialogs] == [want[first]], "dialogs: %r" % dialogs)
    # Without a window manager nothing keeps a dialog above its parent:
    # raise it for the picture.
    for win in subprocess.run(["xdotool", "search", "--name", "Authorise printing"],
                              env=ui_env, capture_output=True, text=True,
                              timeout=10).stdout.split():
        subprocess.run(["xdotool", "windowmove", win, "320", "300", "windowraise", win],
                       env=ui_env, capture_output=True, timeout=10)
    time.sleep(0.3)
    screenshot("approval-dialog.png")
    log("one dialog at a time, one per origin, origin shown as announced: ok")

    # Approve the first; then the second comes up: deny it.
    for origin, button in ((first, "Approve"), (second, "Deny")):
        dialogs = wait_for("the dialog for " + origin, lambda: [
            d for d in approval_dialogs(pyatspi) if d[1] == want[origin]])
        window = dialogs[0][0]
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
    # The toast first: it goes after a few seconds, the row stays.
    wait_for("the approval toast",
             lambda: find_one(frame, role="label", name="Approved https://shop.example:8080"))
    wait_for("the typed origin on the Domains page", lambda: [
        r for r in find_all(frame, role="list item", name="https://shop.example:8080")
        if showing(r)])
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
    wait_for("the revoke toast",
             lambda: find_one(frame, role="label", name="Revoked https://shop.example:8080"))
    wait_for("the revoked origin to leave the page", lambda: not [
        r for r in find_all(frame, role="list item", name="https://shop.example:8080")
        if showing(r)])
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


def find_button(root, label):
    """A shown push button by its label (GTK 4.8 names a button by its label
    and then its description, or the label again), or None."""
    for b in find_all(root, role="push button"):
        try:
            name = (b.name or "").replace("_", "")  # mnemonics: "_Replace Replace"
        except Exception:  # replaced while we looked (the Logs page refreshes)
            continue
        if (name == label or name.startswith(label + " ")) and showing(b):
            return b
    return None


def button(root, label):
    """The shown push button `label`. Other pages keep changing the tree while
    it is walked, so a walk that fails is tried again, for a few seconds."""
    try:
        return wait_for("the button " + label, lambda: find_button(root, label), timeout=10)
    except Failure:
        raise Failure("no button %r among %r" % (label, [
            b.name for b in find_all(root, role="push button") if showing(b)]))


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
    printer = FakePrinter()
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
    wait_for("the job at the printer", lambda: marker.encode() in printer.all_received(), timeout=10)
    printed_at = time.monotonic()

    # The Logs page shows it within one refresh (3 s, plus the fetch).
    click(find_one(frame, role="page tab", name="Logs"))
    wait_for("the job on the Logs page", lambda: [
        n for n in find_all(frame, role="label", name=uid) if showing(n)], timeout=12)
    # One refresh (3 s) and its fetch (bounded by 5 s), with room for a
    # loaded machine walking the accessibility tree.
    check(time.monotonic() - printed_at < 10, "the job took longer than one refresh")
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
    # The chooser asks before it answers with an existing file; the question
    # comes up a moment after the name is entered, so it is polled for.
    replace = wait_for("the replace question",
                       lambda: find_button(ui_app(pyatspi), "Replace"), timeout=15)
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


def write_setup_stubs(stub_dir, tmp):
    """Stand-ins for lsusb, pkexec and a Bluetooth settings program, first on
    the settings application's PATH. pkexec records its arguments and ends
    as the file pkexec.status says (stderr from pkexec.stderr)."""
    stubs = {
        "lsusb": "#!/bin/sh\necho 'Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub'\n",
        "pkexec": """#!/bin/sh
printf '%%s\\n' "$@" > '%(tmp)s/pkexec.args'
cat '%(tmp)s/pkexec.stderr' >&2 2>/dev/null
exit $(cat '%(tmp)s/pkexec.status' 2>/dev/null || echo 0)
""" % {"tmp": tmp},
        "gnome-control-center": "#!/bin/sh\necho \"$@\" > '%s/bluetooth.args'\n" % tmp,
    }
    for name, text in stubs.items():
        path = os.path.join(stub_dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)


def button_in_row(frame, row_name, button):
    row = wait_for("the row " + row_name,
                   lambda: find_one(frame, role="list item", name=row_name), timeout=10)
    # GTK 4.8 adds the row's title (or the label again) to the button's name.
    return wait_for("the %s button in the row %r" % (button, row_name), lambda: next(
        (b for b in find_all(row, role="push button")
         if b.name == button or b.name.startswith(button + " ")), None), timeout=10)


def wait_toast(frame, text):
    # A toast sits a few levels below the window: a shallow look finds it
    # well within its few seconds, however full the pages are.
    wait_for("the toast %r" % text, lambda: find_one(frame, role="label", name=text, limit=8))


def test_prints_run(frame, http_port, printer, screenshot):
    def get(path):
        conn = http.client.HTTPConnection("127.0.0.1", http_port, timeout=5)
        try:
            conn.request("GET", path)
            return conn.getresponse().read()
        finally:
            conn.close()

    demo = json.loads(get("/__demos"))["demos"][0]

    def demo_zpl():
        return get("/__demos/%s?dpi=300" % demo["id"])

    click(find_one(frame, role="page tab", name="Test Prints"))
    wait_for("the fake printer on the Test Prints page",
             lambda: [r for r in find_all(frame, role="list item", name="Fake ZD421")
                      if showing(r)])
    # The probe reports the printer's 300 dpi; Auto-detect then sends at 300.
    wait_for("the detected resolution",
             lambda: find_one(frame, role="label", name="Auto-detected: 300 dpi"), timeout=30)
    check(find_one(frame, role="list item", name=demo["title"]) is not None,
          "no row for the demo %r" % demo["title"])
    screenshot("test-prints-page.png")
    # A demo label may print the current minute: the label must be the
    # agent's ZPL as read just before the send or after it.
    before = demo_zpl()
    check(len(before) > 0, "the agent answered an empty demo label")
    click(button_in_row(frame, demo["title"], "Send"))
    wait_toast(frame, "Sent \u201c%s\u201d at 300 dpi" % demo["title"])
    try:
        wait_for("the label at the fake printer", lambda: before in printer.received or
                 demo_zpl() in printer.received, timeout=30)
    except Failure:
        log("want %d bytes %r...; received: %r" % (
            len(before), before, [(len(j), j) for j in printer.received]))
        raise
    log("demo label %r reached the printer byte for byte: ok" % demo["id"])


def zombies_of(pid):
    out = []
    for child in descendants(pid):
        try:
            with open("/proc/%d/stat" % child) as f:
                if f.read().split(")")[-1].split()[0] == "Z":
                    out.append(child)
        except OSError:
            pass
    return out


def usb_setup_run(pyatspi, frame, tmp, ui_log_text, screenshot):
    click(find_one(frame, role="page tab", name="Printers"))
    wait_for("the USB set-up rows", lambda: [
        r for r in find_all(frame, role="list item", name="Refresh USB printer permissions")
        if showing(r)])

    # Detect: lsusb lists no Zebra device, whatever device nodes exist.
    click(button_in_row(frame, "Detect printers", "Detect"))
    heading = wait_for("the USB report", lambda: [
        w for w in (ui_app(pyatspi).getChildAtIndex(i) for i in range(ui_app(pyatspi).childCount))
        if w is not None and find_one(w, role="label", name="No Zebra printer detected")])[0]
    report = find_one(heading, role="text")
    check(report is not None, "no report text:\n" + dump(heading))
    text = report.queryText().getText(0, -1)
    check(text.startswith("=== USB enumeration (lsusb) ===\n(no Zebra Technologies devices "
                          "found)\n\n=== Kernel device nodes") and
          "\n\n=== Sysfs vendor IDs ===\n" in text, "report text: %r" % text)
    screenshot("usb-report-dialog.png")
    close = next((b for b in find_all(heading, role="push button")
                  if b.name in ("Close", "Close Close")), None)
    check(close is not None, "no Close button:\n" + dump(heading))
    click(close)
    wait_for("the USB report to close", lambda: not [
        w for w in (ui_app(pyatspi).getChildAtIndex(i) for i in range(ui_app(pyatspi).childCount))
        if w is not None and find_one(w, role="label", name="No Zebra printer detected")])
    log("USB report dialog: ok")

    # The permission refresh: what pkexec is asked to run, then how it ended.
    want_args = ["sh", "-c", "udevadm control --reload-rules && udevadm trigger "
                 "--subsystem-match=usb --action=add --attr-match=idVendor=0a5f && "
                 "udevadm trigger --subsystem-match=usbmisc --action=add"]
    for path in ("/usr/bin/orvn-browser-linux", "/usr/local/bin/orvn-browser-linux"):
        if os.path.exists(path):
            want_args = [os.path.realpath(path), "--fix-perms"]
            break
    refresh = button_in_row(frame, "Refresh USB printer permissions", "Refresh")
    click(refresh)
    wait_toast(frame, "Printer permissions refreshed. Try printing again.")
    with open(os.path.join(tmp, "pkexec.args")) as f:
        args = f.read().splitlines()
    check(args == want_args, "pkexec ran with %r" % args)
    with open(os.path.join(tmp, "pkexec.status"), "w") as f:
        f.write("126")
    click(refresh)
    wait_toast(frame, "Permission refresh cancelled. Click Refresh again and authenticate "
                      "when prompted.")
    with open(os.path.join(tmp, "pkexec.status"), "w") as f:
        f.write("1")
    with open(os.path.join(tmp, "pkexec.stderr"), "w") as f:
        f.write("fix-perms: setfacl /dev/usb/lp0 failed: \"x\"\nmore\n")
    click(refresh)
    wait_toast(frame, "Refresh failed: fix-perms: setfacl /dev/usb/lp0 failed: \"x\"")
    check('pkexec exit=1 stderr="fix-perms: setfacl /dev/usb/lp0 failed: \\"x\\"\\nmore\\n"'
          in ui_log_text(), "no warning for the failed refresh:\n" + ui_log_text())
    log("permission refresh through a stub pkexec: ok")

    # Bluetooth: the first known settings program starts and is reaped.
    click(find_one(frame, role="page tab", name="Bluetooth"))
    click(button_in_row(frame, "Pair a Bluetooth printer", "Pair…"))
    wait_toast(frame, "Opened your system's Bluetooth settings")
    wait_for("the Bluetooth settings stub", lambda: os.path.exists(
        os.path.join(tmp, "bluetooth.args")))
    with open(os.path.join(tmp, "bluetooth.args")) as f:
        check(f.read().strip() == "bluetooth", "wrong Bluetooth settings command")
    ui_pid = ui_app(pyatspi).get_process_id()
    wait_for("the Bluetooth settings program to be reaped", lambda: not zombies_of(ui_pid))
    screenshot("printers-page.png")
    log("Bluetooth settings: ok")


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Skip as e:
        print("SKIPPED: %s" % e, flush=True)
        sys.exit(ui_harness.SKIP)
    except Failure as e:
        print("FAIL: %s" % e, flush=True)
        sys.exit(1)
