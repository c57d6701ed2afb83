#!/usr/bin/python3
"""The Status page end to end, as a screen reader sees it.

Under Xvfb, on a private session bus, against the real agent run the way
its user unit runs it (restarted after it exits with status 1), with a stub
`systemctl` first on PATH that keeps the start-at-login state: the page
shows the agent's version, connection and listeners; the switch turns start
at login on (and, when systemctl refuses, shows the failure and moves back);
Restart restarts the agent, falls back to starting the unit when the agent
is gone, and reports when both fail. A screenshot of the page is saved.

Usage: status_e2e_test.py UI_BINARY AGENT_BINARY ARTIFACT_DIR
"""
import os
import re
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from ui_harness import (Session, button, check, click, dump, find_all, find_one, log,  # noqa
                        run_test, wait_for)

NAME = "status_e2e"
REENABLE = 4.5
NOT_RUNNING = "Agent not running. Start: systemctl --user start orvn-browser-linux"


def body(ui, agent, artifacts):
    s = Session(NAME, ui, agent, artifacts)
    try:
        s.start_desktop()
        # The HTTPS port is taken: that listener fails to bind.
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("127.0.0.1", s.https_port))
        blocker.listen(1)
        s.start_agent()
        s.start_ui()
        try:
            scenario(s, blocker)
        except Exception:
            s.screenshot("status-failure.png")
            s.dump_logs()
            raise
    finally:
        s.close()


def label(s, text):
    return find_one(s.frame, role="label", name=text)


def checked(node):
    import pyatspi
    return node.getState().contains(pyatspi.STATE_CHECKED)


def scenario(s, blocker):
    version = s.call("GetVersion").strip()[2:-3]  # ('2.6.15',)
    wait_for("the version", lambda: label(s, version))
    wait_for("the connection", lambda: label(s, "Connected"))
    wait_for("the HTTP listener", lambda: label(s, "http://127.0.0.1:%d" % s.http_port))
    failed = wait_for("the failed HTTPS listener", lambda: find_one(
        s.frame, role="label",
        pattern="^" + re.escape("FAILED on 127.0.0.1:%d — " % s.https_port) + ".+in use"))
    error = failed.name.split(" — ", 1)[1]
    check("'%s'" % error in s.call("GetAgentHealth"), "not the agent's error: " + error)
    blocker.close()
    # GTK 4.8 presents a switch as a check box named by its row.
    switch = wait_for("the start-at-login switch", lambda: find_one(
        s.frame, role="check box", name="Start automatically on login"))
    check(not checked(switch), "the switch is on while the unit is disabled")
    s.screenshot("status-page.png")
    log(NAME, "version, connection and listeners (one failed): ok")

    # Start at login on.
    click(switch)
    s.wait_toast("Auto-start enabled")
    check(s.call("GetAutostartState") == "('enabled',)\n", "agent: " + s.call("GetAutostartState"))
    check(checked(switch), "the switch is off after enabling")

    # systemctl refuses: the failure is shown and the switch goes back, after
    # exactly one call.
    open(s.fail_file + ".disable", "w").close()
    click(switch)
    s.wait_toast("Could not change auto-start: SetAutostart")
    wait_for("the switch back on", lambda: checked(switch))
    time.sleep(0.5)
    check(s.calls().count("--user disable orvn-browser-linux.service") == 1,
          "systemctl calls: %r" % s.calls())
    want = ("set_autostart(false): SetAutostart\n\nCaused by:\n    "
            "com.orvenna.BrowserAgent.Error.AutostartFailed: systemctl disable: exit status 1 "
            "(Failed to disable unit: Access denied)")
    check(want in s.ui_log_text(), "no ERROR line for the refusal:\n" + s.ui_log_text())
    check(s.call("GetAutostartState") == "('enabled',)\n", "state changed after the refusal")
    log(NAME, "start-at-login switch: ok")

    # Restart: the agent leaves and its unit brings it back.
    restart = button(s.frame, "Restart")
    check(restart is not None, "no Restart button:\n" + dump(s.frame))
    first = s.agent_pid()
    click(restart)
    s.wait_toast("Restarting agent…")
    wait_for("a new agent", lambda: s.agent_pid() not in (None, first) and
             s.call("GetVersion").startswith("("), timeout=20)
    wait_for("the page reloaded", lambda: label(s, "Connected"))
    wait_for("the HTTPS listener bound by the new agent",
             lambda: label(s, "https://127.0.0.1:%d" % s.https_port))
    # The button is held insensitive for 3 s, a whole-second timer that may
    # fire up to a second late (GTK 4.8 does not report the state to the
    # accessibility bus).
    time.sleep(REENABLE)
    log(NAME, "restart (the listener now bound): ok")

    # The agent is gone: Restart falls back to starting its unit.
    s.stop_agent()
    click(restart)
    s.wait_toast("Restarting agent…")
    check("--user start --no-block orvn-browser-linux.service" in s.calls(),
          "the unit was not started: %r" % s.calls())
    wait_for("the agent started by the unit", lambda: s.call("GetVersion").startswith("("),
             timeout=20)
    time.sleep(REENABLE)
    log(NAME, "restart through the unit: ok")

    # Both fail: the failure is shown and the page says the agent is down.
    s.stop_agent()
    open(s.fail_file + ".start", "w").close()
    click(restart)
    s.wait_toast("Could not restart agent: RequestRestart fell through to systemctl start")
    check("request_restart: RequestRestart fell through to systemctl start\n\nCaused by:\n    "
          "systemctl exited with exit status: 1" in s.ui_log_text(),
          "no ERROR line for the failed restart:\n" + s.ui_log_text())
    wait_for("the agent shown as down", lambda: label(s, NOT_RUNNING), timeout=10)
    check(label(s, "—") is not None, "the version is still shown")
    log(NAME, "failed restart: ok")


if __name__ == "__main__":
    sys.exit(run_test(NAME, body, __doc__))
