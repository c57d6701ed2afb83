#!/usr/bin/python3
"""The network printers dialog's scan end to end, inside a network namespace
of the test's own.

The test runs itself again under `unshare -n`: a private loopback and a
bridge with the addresses 10.77.0.1/24 and 10.77.0.50/24, and 10.88.0.7 on
the loopback (a segment the host is not connected to). Fake printers answer
the agent's ~HI probe on 10.77.0.50:9100 and 10.88.0.7:9100 and nowhere
else, so the scan contacts no address outside the namespace. The settings
application's "Scan network", with 10.88.0.7 typed as the other segment,
lists both; pressing a result fills the fields; "Add" stores it when the
agent can. A screenshot of the dialog with its results is saved.

An agent without ScanNetworkPrinters makes the test skip, with the reason.

Usage: scan_e2e_test.py UI_BINARY AGENT_BINARY ARTIFACT_DIR
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from ui_harness import (FakePrinter, Session, Skip, button, check, click, dump,  # noqa
                        find_all, find_one, in_own_network_namespace, log, run_test, set_text,
                        text_of, wait_for)

NAME = "scan_e2e"
MARK = "ORVN_SCAN_E2E_NETNS"
SETUP = [
    ["ip", "link", "set", "lo", "up"],
    ["ip", "link", "add", "br0", "type", "bridge"],
    ["ip", "addr", "add", "10.77.0.1/24", "dev", "br0"],
    ["ip", "addr", "add", "10.77.0.50/24", "dev", "br0"],
    ["ip", "link", "set", "br0", "up"],
    ["ip", "addr", "add", "10.88.0.7/32", "dev", "lo"],
]


def body(ui, agent, artifacts):
    for cmd in SETUP:
        out = subprocess.run(cmd, capture_output=True, text=True)
        if out.returncode != 0:
            raise Skip("network set-up failed: %s: %s" % (" ".join(cmd), out.stderr.strip()))
    near = FakePrinter(host="10.77.0.50", port=9100,
                       replies={b"~HI": b"\x02ZD421-203dpi,V84.20.18Z,8,8192KB\x03"})
    far = FakePrinter(host="10.88.0.7", port=9100,
                      replies={b"~HI": b"\x02ZT410-300dpi,V75.20.01Z,8,8192KB\x03"})
    s = Session(NAME, ui, agent, artifacts)
    try:
        s.start_desktop()
        s.start_agent()
        if not s.has_method("ScanNetworkPrinters"):
            raise Skip("the agent has no D-Bus member ScanNetworkPrinters yet "
                       "(org.freedesktop.DBus.Error.UnknownMethod)")
        s.start_ui()
        try:
            scenario(s, far)
        except Exception:
            s.screenshot("scan-failure.png")
            s.dump_logs()
            raise
    finally:
        s.close()
        near.stop()
        far.stop()


def scenario(s, far):
    s.show_page("Printers")
    click(wait_for("the Network tab", lambda: find_one(s.frame, role="page tab", name="Network")))
    click(wait_for("the Add… button", lambda: find_one(s.frame, role="push button",
                                                       pattern="^Add…")))
    dialog = wait_for("the add dialog", lambda: s.dialog("Add a network printer"))
    fields = {t.name: t for t in find_all(dialog, role="text")}
    segment = fields.get("Printer IP on another segment (optional)")
    check(segment is not None, "no segment field:\n" + dump(dialog))
    set_text(segment, "  10.88.0.7 ")
    click(button(dialog, "Scan network"))
    wait_for("the scan result", lambda: find_one(
        dialog, role="label", name="Found 2 printers. Click one to fill the fields below."),
        timeout=40)
    for model, detail in (("ZD421-203dpi", "10.77.0.50:9100  ·  firmware V84.20.18Z"),
                          ("ZT410-300dpi", "10.88.0.7:9100  ·  firmware V75.20.01Z")):
        check(find_one(dialog, role="label", name=model), "no result " + model)
        check(find_one(dialog, role="label", name=detail), "no detail " + detail)
    check(len(find_all(dialog, role="label", name="PROBE")) == 2, "badges:\n" + dump(dialog))
    s.raise_dialogs()
    s.screenshot("scan-dialog.png")
    log(NAME, "scan with another segment: ok")

    # A press on a result fills the fields, over what was typed.
    row = find_one(dialog, role="label", name="ZT410-300dpi")
    s.press(row)
    wait_for("the filled host", lambda: text_of(fields["Host or IP"]) == "10.88.0.7")
    check(text_of(fields["Name"]) == "ZT410-300dpi", "name: " + text_of(fields["Name"]))
    port = find_one(dialog, role="spin button")
    check(port.queryValue().currentValue == 9100, "port: %r" % port.queryValue().currentValue)
    log(NAME, "a result fills the fields: ok")

    if not s.has_method("AddNetworkPrinter"):
        log(NAME, "SKIPPED add from a scan: the agent has no AddNetworkPrinter yet")
        return
    click(button(dialog, "Add"))
    s.wait_toast("Added ZT410-300dpi (10.88.0.7:9100)")
    check("net:10.88.0.7:9100" in s.call("ListPrinters"), "the agent does not list it")
    log(NAME, "add from a scan: ok")


if __name__ == "__main__":
    status = in_own_network_namespace(MARK)
    sys.exit(status if status is not None else run_test(NAME, body, __doc__))
