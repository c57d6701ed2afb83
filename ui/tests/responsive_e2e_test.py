#!/usr/bin/python3
"""The window keeps answering while the agent or a printer is slow.

Under Xvfb, on a private session bus, the real agent keeps one fake TCP
printer that answers every query too late, and the settings
application runs with a short bound on every D-Bus call
(TOVK_UI_DBUS_TIMEOUT_MS). While Diagnostics waits for the slow printer,
the window switches pages and reads labels through the accessibility bus,
the button shows its spinner, and the report follows. With the agent
stopped (SIGSTOP), Send (reading the demo label from the agent, in a
network namespace of its own where the agent listens on 127.0.0.1:9100;
skipped without one), Calibrate and Approve wait with their spinners while
the window goes on answering, and once their bounds have passed each fails
with its usual toast. Screenshots of the busy card are saved.

Usage: responsive_e2e_test.py UI_BINARY AGENT_BINARY ARTIFACT_DIR
"""
import json
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from ui_harness import (FakePrinter, Session, Skip, busy, button, check, click, dump,  # noqa
                        enter_network_namespace, find_all, find_one, log, run_test, set_text,
                        showing, text_of, wait_for)

NAME = "responsive_e2e"
PRINTER = "Slow Lab"
BOUND_MS = 15000
# Each of the printer's answers comes this late, after the agent has given
# up waiting for it: each of the diagnostics report's queries takes the
# agent's whole wait, several seconds in all, well within the bound.
DELAY = 0.3
LISTING = (b"\x02\r\n  PRINTER CONFIGURATION\r\n  832 8/MM FULL  RESOLUTION\r\n"
           b"  576 .......... PRINT WIDTH\r\n  1218 ......... LABEL LENGTH\r\n\x03")
HQES = (b"\x02\r\n  PRINTER STATUS\r\n   ERRORS:         0 00000000 00000000\r\n"
        b"   WARNINGS:       0 00000000 00000000\r\n\x03")
ORIGIN = "https://slow.example"


def body(ui, agent, artifacts):
    # In a network namespace of its own the agent listens where the settings
    # application reads the demo labels (127.0.0.1:9100).
    own_network = enter_network_namespace()
    printer = FakePrinter(replies={
        b"head.resolution.in_dpi": b'"203"\r\n',
        b"^XA^HH^XZ": LISTING,
        b"~HQES": HQES,
    }, default=b"\x02ok\x03\r\n", delay=DELAY)
    s = Session(NAME, ui, agent, artifacts, http_port=9100 if own_network else None)
    stopped = []
    try:
        s.start_desktop()
        with open(s.network_printers, "w") as f:
            json.dump([{"name": PRINTER, "host": "127.0.0.1", "port": printer.port}], f)
        s.start_agent()
        for member in ("ListPrinters", "Calibrate", "GetDiagnostics", "Approve"):
            if not s.has_method(member):
                raise Skip("the agent has no D-Bus member %s yet" % member)
        s.start_ui({"TOVK_UI_DBUS_TIMEOUT_MS": str(BOUND_MS)})
        s.run(lambda: scenario(s, printer, stopped, own_network), "responsive-failure.png")
    finally:
        for pid in stopped:
            os.kill(pid, signal.SIGCONT)
        s.close()
        printer.stop()


def card(s):
    """The printer's card: the closest container of its name that holds a
    Calibrate button (the newest, should a refresh have just replaced it)."""
    for label in reversed(find_all(s.frame, role="label", name=PRINTER)):
        node = label.parent
        while node is not None:
            if button(node, "Calibrate") is not None:
                return node
            node = node.parent
    return None


def answerer(s, away, mark):
    """A probe of whether the window answers a screen reader, its nodes
    found beforehand: it shows the page `away`, reads its label `mark` and
    shows the Printers page again, a few calls in all, each of which the
    window answers only from its main loop."""
    tabs = [find_one(s.frame, role="page tab", name=title) for title in (away, "Printers")]
    label = wait_for("the label %r" % mark, lambda: find_one(s.frame, role="label", name=mark))

    def probe():
        click(tabs[0])
        check(label.name == mark, "the label reads %r" % label.name)
        click(tabs[1])
    return probe


def scenario(s, printer, stopped, own_network):
    s.show_page("Printers")
    wait_for("the %s card" % PRINTER, lambda: card(s), timeout=30)

    # Diagnostics against the slow printer: the spinner shows, the window
    # answers meanwhile, and the report follows.
    answers = answerer(s, "Status", "Connection to agent")
    diagnostics = button(card(s), "Diagnostics")
    check(diagnostics is not None, "no Diagnostics button:\n" + dump(card(s)))
    seen = len(printer.received)
    click(diagnostics)
    wait_for("the Diagnostics spinner", lambda: busy(diagnostics))
    answers()
    heading = "Diagnostics · " + PRINTER
    s.screenshot("responsive-diagnostics-busy.png")
    check(busy(diagnostics) and s.dialog(heading) is None,
          "the report was in before the window answered (%d queries sent since the click)"
          % (len(printer.received) - seen))
    dialog = wait_for("the diagnostics report", lambda: s.dialog(heading), timeout=BOUND_MS / 1000)
    report = find_one(dialog, role="text")
    check(report is not None and "=== End of report ===" in text_of(report),
          "no whole report in the dialog:\n" + dump(dialog))
    click(button(dialog, "Close"))
    wait_for("the report closed", lambda: s.dialog(heading) is None)
    wait_for("the Diagnostics button idle", lambda: not busy(diagnostics))
    log(NAME, "diagnostics against a slow printer: the window answered meanwhile")

    # The agent stops answering: each call waits with its spinner, the window
    # answers, and the bound ends the call with the usual failure toast.
    pid = s.agent_pid()
    check(pid is not None, "no agent process")
    os.kill(pid, signal.SIGSTOP)
    stopped.append(pid)

    # Send reads the demo label from the agent (bounded by 5 s) and then
    # prints it: the spinner shows, the window answers, the failure follows.
    if own_network:
        s.show_page("Test Prints")
        send = wait_for("a demo's Send button", lambda: next(
            (b for b in find_all(s.frame, role="push button")
             if b.name == "Send" or b.name.startswith("Send ")), None), timeout=30)
        click(send)
        wait_for("the Send spinner", lambda: busy(send))
        s.screenshot("responsive-send-busy.png")
        answers()
        check(busy(send), "the demo label's read ended before the window answered")
        wait_for("the Send failure toast", lambda: find_one(
            s.frame, role="label", pattern="^Could not load demo: GET http://127.0.0.1:9100/"),
            timeout=30)
        wait_for("the Send button idle", lambda: not busy(send))
        log(NAME, "Send with the agent silent: the window answered meanwhile")
    else:
        log(NAME, "SKIPPED Send: no network namespace for 127.0.0.1:9100")

    calibrate = button(card(s), "Calibrate")
    click(calibrate)
    wait_for("the Calibrate spinner", lambda: busy(calibrate))

    s.show_page("Domains")
    entry = wait_for("the domain entry", lambda: [
        n for n in find_all(s.frame, role="text") if showing(n)])[0]
    set_text(entry, ORIGIN)
    approve = find_one(s.frame, role="push button", name="Approve")
    click(approve)
    wait_for("the Approve spinner", lambda: busy(approve))
    s.screenshot("responsive-approve-busy.png")

    answers()
    check(busy(calibrate) and busy(approve),
          "a call ended before the window answered (calibrate busy: %s, approve busy: %s)"
          % (busy(calibrate), busy(approve)))
    check(find_one(s.frame, role="label", contains="Calibrate failed") is None,
          "the Calibrate failure came before the window answered")

    uid = "net:127.0.0.1:%d" % printer.port
    wait_for("the Calibrate time-out toast", lambda: find_one(
        s.frame, role="label", name="Calibrate failed: Calibrate(%s): Timeout was reached" % uid),
        timeout=BOUND_MS / 1000 + 30)
    wait_for("the Approve time-out toast", lambda: find_one(
        s.frame, role="label", name="Could not approve %s: Approve(%s)" % (ORIGIN, ORIGIN)),
        timeout=BOUND_MS / 1000 + 30)
    wait_for("both buttons idle", lambda: not busy(calibrate) and not busy(approve))
    text = open(os.path.join(s.tmp, "ui.log"), errors="replace").read()
    check("approve(%s): Approve(%s)\n\nCaused by:\n    Timeout was reached" % (ORIGIN, ORIGIN)
          in text, "no ERROR line for the Approve time-out:\n" + text[-4000:])
    log(NAME, "a silent agent: spinners, a window that answers, time-out toasts")

    second_launch_with_a_silent_agent(s)

    os.kill(pid, signal.SIGCONT)
    stopped.remove(pid)


def second_launch_with_a_silent_agent(s):
    """A launch while the agent holds its name but answers nothing: the
    liveness check gives up after its own short bound, the unit's start
    "succeeds" (a stand-in systemctl that starts nothing), and the retries
    share one 4 s window instead of waiting out a call bound each; the
    launch then hands over to the running window and ends."""
    stub_dir = os.path.join(s.tmp, "bin-start-ok")
    os.makedirs(stub_dir, exist_ok=True)
    with open(os.path.join(stub_dir, "systemctl"), "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(os.path.join(stub_dir, "systemctl"), 0o755)
    env = dict(s.ui_env)
    env["PATH"] = stub_dir + os.pathsep + env.get("PATH", "/usr/bin:/bin")
    log_path = os.path.join(s.tmp, "ui-second.log")
    with open(log_path, "w") as out:
        second = subprocess.Popen([s.ui], env=env, stdout=out, stderr=subprocess.STDOUT)
    try:
        # Before, each of the 21 checks waited the whole call bound (15 s
        # here, 30 s by default): minutes before the window came up.
        second.wait(timeout=60)
    except subprocess.TimeoutExpired:
        second.kill()
        second.wait()
        raise AssertionError("a second launch was still checking the silent agent after 60 s:\n"
                             + open(log_path, errors="replace").read())
    text = open(log_path, errors="replace").read()
    check("agent still not responding 4 s after systemctl start" in text,
          "the second launch did not give up on the silent agent:\n" + text)
    log(NAME, "a second launch against a silent agent: checked within its bounds")


if __name__ == "__main__":
    sys.exit(run_test(NAME, body, __doc__))
