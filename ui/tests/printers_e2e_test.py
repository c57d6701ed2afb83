#!/usr/bin/python3
"""The Printers page end to end, as a screen reader sees it.

Under Xvfb, on a private session bus, the real agent keeps two fake TCP
printers (real servers on 127.0.0.1) in its network printer file. The
settings application lists them as cards whose status and dimensions fill
in; Calibrate sends the calibration bytes to the printer; the offset and
quality dialogs store what was typed (read back from the agent); the
diagnostics report is shown and copied; a network printer is added by hand
and removed. Screenshots of the page and of each dialog are saved.

The agent's printer members are checked first: an agent without them makes
the test skip, with the reason. Adding and removing need the agent's
network-printer members; without them those steps are skipped and logged.

Usage: printers_e2e_test.py UI_BINARY AGENT_BINARY ARTIFACT_DIR
"""
import json
import os
import re
import socket
import sys
import time

sys.path.insert(0, __import__("os").path.dirname(__file__))
from ui_harness import (Failure, FakePrinter, Session, Skip, button, check, click, dump,  # noqa
                        find_all, find_one, log, run_test, sensitive, set_text, showing, text_of,
                        wait_for)

NAME = "printers_e2e"

# A host configuration listing (^HH) as a 203 dpi printer prints it.
LISTING = (b"\x02\r\n  PRINTER CONFIGURATION\r\n  +10.0 ........ DARKNESS\r\n"
           b"  832 8/MM FULL  RESOLUTION\r\n  576 .......... PRINT WIDTH\r\n"
           b"  1218 ......... LABEL LENGTH\r\n\x03")
SHELF_LISTING = (b"\x02\r\n  PRINTER CONFIGURATION\r\n  812 .......... PRINT WIDTH\r\n\x03")


def hqes(errors, warnings):
    return ("\x02\r\n  PRINTER STATUS\r\n   ERRORS:         %d 00000000 %08X\r\n"
            "   WARNINGS:       %d 00000000 %08X\r\n\x03" % (
                1 if errors else 0, errors, 1 if warnings else 0, warnings)).encode()


class QualityPrinter(FakePrinter):
    """Answers the speed and darkness it was last told (~SD, ^PR)."""

    def __init__(self, **kwargs):
        self.speed, self.darkness = 4, 20
        super().__init__(**kwargs)
        self.replies[b"~SD"] = self._set
        self.replies[b"media.speed"] = lambda _: (
            '"%d.0"\r\n"%d.0"\r\n"%d.0"\r\n' % (self.speed, self.darkness, self.darkness)).encode()

    def _set(self, data):
        m = re.search(rb"~SD(\d+)", data)
        if m:
            self.darkness = int(m.group(1))
        m = re.search(rb"\^PR(\d+)", data)
        if m:
            self.speed = int(m.group(1))
        return b""


class StalledPort:
    """A port whose connections never complete (its accept queue is kept
    full), so every query to it takes the agent's whole connect time."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.fillers = []
        while True:
            c = socket.socket()
            c.settimeout(0.3)
            try:
                c.connect(("127.0.0.1", self.port))
            except OSError:
                c.close()
                break
            self.fillers.append(c)

    def stop(self):
        for c in self.fillers:
            c.close()
        self.sock.close()


def card(frame, name):
    """The card of the printer named `name`: the closest container of its
    name label that also holds a Calibrate button ("Calibrate NAME"), and
    only one (the Test Prints page names its printer rows the same way;
    their closest such container is the whole window)."""
    # The newest first: the accessibility tree may still hold the cards a
    # refresh has just replaced.
    for label in reversed(find_all(frame, role="label", name=name)):
        node = label.parent
        while node is not None:
            if button(node, "Calibrate") is not None:
                if len([b for b in find_all(node, role="push button")
                        if (b.name or "").startswith("Calibrate ")]) == 1:
                    return node
                break
            node = node.parent
    return None


def refresh_button(s):
    """The Refresh button of the printer list (the last of the page's two)."""
    return find_all(s.frame, role="push button", name="Refresh")[-1]


def open_dialog(s, printer, label, heading):
    """Clicks `label` on the printer's card and returns the dialog. The same
    dialog still closing holds the window's input: the click waits for it to
    go, and is made again when the dialog has not come within 10 s."""
    wait_for("the previous dialog " + heading + " to close",
             lambda: s.dialog(heading) is None, timeout=30)
    deadline = time.monotonic() + 60
    while True:
        click(button(wait_for("the %s card" % printer, lambda: card(s.frame, printer)), label))
        try:
            return wait_for("the dialog " + heading, lambda: s.dialog(heading),
                            timeout=min(10, max(1, deadline - time.monotonic())))
        except Failure:
            if time.monotonic() >= deadline:
                raise


def spinning(card_node):
    """The card's visible spinner (GTK 4.8 names it by its class)."""
    return [n for n in find_all(card_node, name="GtkSpinner") if showing(n)]


def summary(card_node):
    label = find_one(card_node, role="label", pattern=r"^UID: |^Serial: ")
    return label.name if label else ""


def body(ui, agent, artifacts):
    dock = QualityPrinter(replies={
        b"head.resolution.in_dpi": b'"203"\r\n',
        b"head.printhead.width": b'"832"\r\n"1218"\r\n',
        b"^XA^HH^XZ": LISTING,
        b"~HQES": hqes(0, 0x1),
    }, default=b"\x02ok\x03\r\n")
    shelf = FakePrinter(replies={
        b"head.resolution.in_dpi": b'"203"\r\n',
        b"^XA^HH^XZ": SHELF_LISTING,
        b"~HQES": hqes(0x10, 0),
    }, default=b"\x02ok\x03\r\n")
    slow = StalledPort()
    s = Session(NAME, ui, agent, artifacts)
    try:
        s.start_desktop()
        stored = [{"name": "Dock", "host": "127.0.0.1", "port": dock.port},
                  {"name": "Shelf", "host": "127.0.0.1", "port": shelf.port}]
        with open(s.network_printers, "w") as f:
            json.dump(stored + [{"name": "Slow", "host": "127.0.0.1", "port": slow.port}], f)
        s.start_agent()
        for member in ("ListPrinters", "GetPrinterDpi", "Calibrate", "GetDiagnostics",
                       "SetPrintOffset", "SetPrintQuality"):
            if not s.has_method(member):
                raise Skip("the agent has no D-Bus member %s yet "
                           "(org.freedesktop.DBus.Error.UnknownMethod)" % member)
        s.start_ui()
        try:
            scenario(s, dock, shelf, lambda: replace_file(s.network_printers, stored))
        except Exception:
            s.screenshot("printers-failure.png")
            s.dump_logs()
            raise
    finally:
        s.close()
        for p in (dock, shelf, slow):
            p.stop()


def replace_file(path, value):
    """Writes `value` as JSON to `path` at once, as the agent's own stores do:
    the agent, reading the file meanwhile, never sees it half written."""
    with open(path + ".new", "w") as f:
        json.dump(value, f)
    os.replace(path + ".new", path)


def scenario(s, dock, shelf, drop_slow):
    dock_uid = "net:127.0.0.1:%d" % dock.port
    shelf_uid = "net:127.0.0.1:%d" % shelf.port
    s.show_page("Printers")

    # A printer that leaves the list while its status is fetched: its card
    # stops waiting and says so. (Its queries take the agent's connect time,
    # after the other printers'.)
    wait_for("the first status", lambda: card(s.frame, "Dock") and
             summary(card(s.frame, "Dock")).endswith("Paper near end"), timeout=30)
    wait_for("the Slow card", lambda: card(s.frame, "Slow"))
    # The Test Prints page probes the same printers on a worker of its own:
    # once its Dock row shows the probed resolution, the next query Dock
    # gets comes from the refresh below.
    wait_for("the Test Prints page's Dock probe", lambda: [
        r for r in find_all(s.frame, role="list item", name="Dock")
        if find_one(r, role="label", contains="203 dpi")], timeout=30)
    seen = len(dock.received)
    click(refresh_button(s))
    wait_for("the refreshed status worker", lambda: len(dock.received) > seen)
    drop_slow()
    wait_for("the Slow card to give up", lambda: summary(card(s.frame, "Slow")).endswith(
        "\nNo longer listed by the agent"), timeout=20)
    check(not spinning(card(s.frame, "Slow")), "the Slow card still spins")
    log(NAME, "a card whose printer left stops waiting: ok")

    # Cards with their status and dimensions.
    wait_for("the Dock card", lambda: card(s.frame, "Dock"))
    wait_for("the Shelf card", lambda: card(s.frame, "Shelf"))
    want_dock = ("Serial: %s ·  · UID: %s\nLabel length: 6.00\"  ·  Printhead: 4.10\" wide  "
                 "(1218 × 832 dots @ 203 dpi) ⚠ Print width capped at 2.84\" (^PW576)\n"
                 "Warning: Paper near end" % (dock_uid, dock_uid))
    want_shelf = ("Serial: %s ·  · UID: %s\nPrinthead: 4.00\" wide  (812 dots @ 203 dpi)  "
                  "· length not calibrated\nError: Head open" % (shelf_uid, shelf_uid))
    # The cards are looked up afresh at each look: a refresh that is still
    # under way may replace them.
    wait_for("the Dock summary", lambda: summary(card(s.frame, "Dock")) == want_dock, timeout=30)
    wait_for("the Shelf summary", lambda: summary(card(s.frame, "Shelf")) == want_shelf,
             timeout=30)
    check(not spinning(card(s.frame, "Dock")), "the Dock spinner still shows")
    log(NAME, "cards with status and dimensions: ok")

    # Each refresh's worker leaves no connection behind on the bus.
    before = s.bus_clients()
    for _ in range(3):
        seen = len(dock.received)
        click(refresh_button(s))
        wait_for("the refreshed status", lambda: len(dock.received) >= seen + 3 and summary(
            card(s.frame, "Dock")) == want_dock, timeout=30)
    time.sleep(0.5)
    after = s.bus_clients()
    check(len(after) <= len(before), "bus clients grew from %r to %r" % (before, after))
    log(NAME, "status workers close their connections: ok")
    time.sleep(0.5)
    s.screenshot("printers-page.png")

    # Calibrate: the reset block and ~JC reach the printer.
    before = len(dock.all_received())
    click(button(card(s.frame, "Dock"), "Calibrate"))
    s.wait_toast("Calibrating Dock. Refreshing dims in a few seconds…")
    wait_for("~JC at the printer", lambda: b"~JC" in dock.all_received()[before:])
    check(b"^XA^MNW" in dock.all_received()[before:],
          "no media reset block before ~JC: %r" % dock.all_received()[before:])
    log(NAME, "calibrate: ok")

    # Offset: typed values, not confirmed with Enter, are the ones stored.
    dialog = open_dialog(s, "Dock", "Offset…", "Print offset · Dock")
    spins = wait_for("the offset fields", lambda: find_all(dialog, role="spin button"))
    check(len(spins) == 2, "offset fields: %d" % len(spins))
    check(find_all(dialog, role="label", name="≈ +0.00 mm"), "no 0 mm hint:\n" + dump(dialog))
    set_text(spins[0], "12")
    set_text(spins[1], "-4")
    time.sleep(0.3)
    s.raise_dialogs()
    s.screenshot("offset-dialog.png")
    click(button(dialog, "Save"))
    s.wait_toast("Offset for Dock: +12, -4 dots")
    check(s.call("GetPrintOffset", dock_uid) == "(12, -4)\n",
          "stored offset: " + s.call("GetPrintOffset", dock_uid))
    # Reset to 0 clears it.
    dialog = open_dialog(s, "Dock", "Offset…", "Print offset · Dock")
    wait_for("the stored offset's hint", lambda: find_one(dialog, role="label", name="≈ +1.50 mm"))
    click(button(dialog, "Reset to 0"))
    s.wait_toast("Offset cleared for Dock")
    check(s.call("GetPrintOffset", dock_uid) == "(0, 0)\n", "offset not cleared")
    log(NAME, "offset: ok")

    # Quality: read from the printer, a preset, a typed darkness, saved.
    dialog = open_dialog(s, "Dock", "Quality…", "Print quality · Dock")
    spins = wait_for("the quality fields", lambda: find_all(dialog, role="spin button"))
    values = [sp.queryValue().currentValue for sp in spins]
    check(values == [4.0, 20.0], "quality shown: %r" % values)
    click(button(dialog, "Speed"))
    wait_for("the preset", lambda: [sp.queryValue().currentValue for sp in spins] == [14, 15])
    set_text(spins[1], "22")
    time.sleep(0.3)
    s.raise_dialogs()
    s.screenshot("quality-dialog.png")
    click(button(dialog, "Save"))
    s.wait_toast("Dock: speed 14 IPS, darkness 22 (saved)")
    check(s.call("GetPrintQuality", dock_uid) == "(byte 0x0e, byte 0x16)\n",
          "quality read back: " + s.call("GetPrintQuality", dock_uid))
    log(NAME, "quality: ok")

    # Diagnostics: the report shown whole, copied.
    dialog = open_dialog(s, "Dock", "Diagnostics", "Diagnostics · Dock")
    view = wait_for("the report", lambda: [t for t in find_all(dialog, role="text")
                                           if "printer diagnostics" in text_of(t)])[0]
    report = text_of(view)
    want = s.call("GetDiagnostics", dock_uid)
    check(report.startswith("Orvenna Quillet — printer diagnostics"), "report: %r" % report[:200])
    check(report.rstrip("\n").endswith("=== End of report ==="), "report end: %r" % report[-200:])
    check(report.splitlines()[0] in want, "report differs from the agent's")
    s.raise_dialogs()
    s.screenshot("diagnostics-dialog.png")
    click(button(dialog, "Copy report"))
    s.wait_toast("Diagnostics copied to clipboard")
    click(button(dialog, "Close"))
    wait_for("the diagnostics dialog to close", lambda: s.dialog("Diagnostics · Dock") is None)
    log(NAME, "diagnostics: ok")

    # USB and Bluetooth printers cannot be removed from here; network ones can.
    shelf_card = wait_for("the Shelf card", lambda: card(s.frame, "Shelf"))
    remove = find_one(shelf_card, role="push button", name="Remove network printer Shelf")
    check(remove is not None and sensitive(remove), "no active remove button:\n" + dump(shelf_card))
    click(remove)
    dialog = wait_for("the removal dialog", lambda: s.dialog("Remove Shelf?"))
    s.raise_dialogs()
    s.screenshot("remove-dialog.png")
    if s.has_method("RemoveNetworkPrinter"):
        click(button(dialog, "Remove"))
        s.wait_toast("Removed Shelf")
        wait_for("the Shelf card to go", lambda: card(s.frame, "Shelf") is None)
        check(shelf_uid not in s.call("ListPrinters"), "the agent still lists Shelf")
        log(NAME, "removal: ok")
    else:
        # The agent's refusal is shown, and nothing else changes.
        click(button(dialog, "Remove"))
        wait_for("the refusal toast", lambda: find_one(
            s.frame, role="label", pattern=r"^Could not remove: RemoveNetworkPrinter\(" +
            re.escape(shelf_uid) + r"\): org\.freedesktop\.DBus\.Error\.UnknownMethod"))
        log(NAME, "SKIPPED removal: the agent has no RemoveNetworkPrinter yet "
                  "(its refusal toast checked instead)")

    # A network printer added by hand.
    s.show_page("Printers")
    network_tab = find_one(s.frame, role="page tab", name="Network")
    if network_tab is not None:
        click(network_tab)
    # The row names its button too: "Add… Add a network printer".
    click(wait_for("the Add… button", lambda: find_one(s.frame, role="push button",
                                                       pattern="^Add…")))
    dialog = wait_for("the add dialog", lambda: s.dialog("Add a network printer"))
    s.raise_dialogs()
    s.screenshot("add-network-printer-dialog.png")
    fields = {t.name: t for t in find_all(dialog, role="text")}
    extra = FakePrinter(replies={b"head.resolution.in_dpi": b'"300"\r\n'},
                        default=b"\x02ok\x03\r\n")
    try:
        host_field = fields.get("Host or IP")
        check(host_field is not None, "no Host or IP field:\n" + dump(dialog))
        set_text(host_field, "  127.0.0.1  ")
        set_text(fields["Name"], "Back room")
        port = find_one(dialog, role="spin button")
        set_text(port, str(extra.port))
        if s.has_method("AddNetworkPrinter"):
            click(button(dialog, "Add"))
            s.wait_toast("Added Back room (127.0.0.1:%d)" % extra.port)
            wait_for("the new card", lambda: card(s.frame, "Back room"))
            check("net:127.0.0.1:%d" % extra.port in s.call("ListPrinters"),
                  "the agent does not list the new printer")
            log(NAME, "add by hand: ok")
        else:
            click(button(dialog, "Add"))
            wait_for("the refusal toast", lambda: find_one(
                s.frame, role="label",
                pattern=r"^Could not add printer: AddNetworkPrinter\(Back room, 127\.0\.0\.1, %d\)"
                        r": org\.freedesktop\.DBus\.Error\.UnknownMethod" % extra.port))
            log(NAME, "SKIPPED add by hand: the agent has no AddNetworkPrinter yet "
                      "(its refusal toast checked instead)")
    finally:
        extra.stop()


if __name__ == "__main__":
    sys.exit(run_test(NAME, body, __doc__))
