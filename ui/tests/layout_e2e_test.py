#!/usr/bin/python3
"""The main window's layout and what a screen reader hears, end to end,
under a window manager.

The test runs itself again in a network namespace of its own, so that the
agent can listen on 127.0.0.1:9100, where the settings application reads
its logs. Under Xvfb with openbox (without a window manager a window
ignores its own minimum size, and layout faults hide), on a private session
bus, the real agent keeps one fake TCP printer that reports an error:

- the window narrows to 360 px on every page, with the switcher bar at the
  bottom, and no text (the Logs page's error with the agent down) widens it;
- the Printers page's Network sub-page sits right above "Connected
  printers", without the USB sub-page's height between them;
- a network printer's remove button shows (its pixels in a screenshot);
- icon buttons, the log search, a card's buttons (naming their printer)
  and its status icon have names; the About page's links open through a
  screen reader's action;
- the Logs page adds a new job at the top and leaves the rows it had (an
  opened job stays open);
- with the agent down the Printers page says so in the Status page's words.

Screenshots of the narrow window and of the card land in ARTIFACT_DIR.

Usage: layout_e2e_test.py UI_BINARY AGENT_BINARY ARTIFACT_DIR
"""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from ui_harness import (FakePrinter, Session, TITLE, busy, button, check, click, dump,  # noqa
                        find_all, find_one, in_own_network_namespace, log, run_test, set_text,
                        showing, wait_for, x_geometry, x_min_size, x_windows)

NAME = "layout_e2e"
MARK = "ORVN_LAYOUT_E2E_NETNS"
PRINTER = "Lab ZD421"
NARROW = 360
# The printer's status: one error (head open), no warning.
HQES = (b"\x02\r\n  PRINTER STATUS\r\n   ERRORS:         1 00000000 00000010\r\n"
        b"   WARNINGS:       0 00000000 00000000\r\n\x03")


def body(ui, agent, artifacts):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)
    printer = FakePrinter(replies={b"~HQES": HQES, b"head.resolution.in_dpi": b'"203"\r\n'},
                          default=b"\x02ok\x03\r\n")
    s = Session(NAME, ui, agent, artifacts, http_port=9100)
    try:
        s.start_desktop(window_manager=True)
        with open(s.network_printers, "w") as f:
            json.dump([{"name": PRINTER, "host": "127.0.0.1", "port": printer.port}], f)
        with open(os.path.join(s.stub_dir, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\necho \"$*\" >> '%s/xdg-open.calls'\n" % s.tmp)
        os.chmod(os.path.join(s.stub_dir, "xdg-open"), 0o755)
        s.start_agent()
        s.start_ui()
        s.run(lambda: scenario(s, "net:127.0.0.1:%d" % printer.port), "layout-failure.png")
    finally:
        s.close()
        printer.stop()


def extents(node):
    import pyatspi
    return node.queryComponent().getExtents(pyatspi.WINDOW_COORDS)


def shown(frame, **kwargs):
    return [n for n in find_all(frame, **kwargs) if showing(n)]


def card_of(s, name):
    """The card of the printer: the closest container of its name label that
    holds its Calibrate button."""
    for label in reversed(shown(s.frame, role="label", name=name)):
        node = label.parent
        while node is not None:
            if find_one(node, role="push button", name="Calibrate " + name) is not None:
                return node
            node = node.parent
    return None


def scenario(s, uid):
    win = wait_for("the main window on the display", lambda: x_windows(s.env, "^" + TITLE + "$"))[0]
    # The header's switcher gives way when there is no room for it.
    minimum = wait_for("the window's size hints", lambda: x_min_size(s.env, win))
    check(minimum[0] <= NARROW, "the window's minimum width is %d px" % minimum[0])
    log(NAME, "minimum width %d px: ok" % minimum[0])

    printers_page(s, win)
    logs_keep_their_rows(s, uid)
    names(s)
    narrow_window(s, win)
    agent_down(s, win)


def printers_page(s, win):
    s.show_page("Printers")
    card = wait_for("the card with its status", lambda: (
        lambda c: c if c is not None and not busy(c) else None)(card_of(s, PRINTER)),
        timeout=30)

    # The Network sub-page: "Connected printers" follows it closely.
    click(find_one(s.frame, role="page tab", name="Network"))
    add_row = wait_for("the Network sub-page", lambda: shown(
        s.frame, role="label", name="Add a network printer"))[0]
    heading = shown(s.frame, role="label", name="Connected printers")[0]
    _, add_y, _, add_h = extents(add_row)
    _, heading_y, _, _ = extents(heading)
    gap = heading_y - (add_y + add_h)
    check(0 <= gap < 60, "%d px between the Network sub-page and its next group" % gap)
    log(NAME, "the Network sub-page is as tall as its content (%d px to the next group): ok" % gap)

    # The remove button shows on the page: its box is not one flat shade.
    remove = find_one(card, role="push button", name="Remove network printer " + PRINTER)
    check(remove is not None, "no remove button named for its printer:\n" + dump(card))
    x, y, w, h = extents(remove)
    wx, wy, _, _ = x_geometry(s.env, win)
    path = os.path.join(s.artifacts, "printer-card.png")
    time.sleep(0.5)  # a few frames for the page to be drawn in full
    s.screenshot("printer-card.png")
    spread = float(subprocess.run(
        ["convert", path, "-crop", "%dx%d+%d+%d" % (w, h, wx + x, wy + y), "+repage",
         "-colorspace", "Gray", "-format", "%[fx:maxima-minima]", "info:"],
        capture_output=True, text=True, timeout=30, check=True).stdout)
    check(spread > 0.3, "the remove button's grey levels spread only %.2f" % spread)
    log(NAME, "the remove button shows (grey-level spread %.2f): ok" % spread)


def names(s):
    """Every control a screen reader meets has a name of its own."""
    card = card_of(s, PRINTER)
    for label in ("Calibrate", "Offset…", "Quality…", "Diagnostics"):
        check(find_one(card, role="push button", name="%s %s" % (label, PRINTER)) is not None,
              "no button %r in the card:\n%s" % ("%s %s" % (label, PRINTER), dump(card)))
    icons = [n.name for n in find_all(card, role="image") if n.name]
    check("Error" in icons, "the card's status icon has no name: %r" % icons)

    s.show_page("Logs")
    check(shown(s.frame, role="push button", name="Refresh now"), "the log's refresh button")
    check(shown(s.frame, name="Search the log"), "the log's search field")

    # A toast: its close button has a name. (The Logs page has entries by
    # now, so Copy has something to copy.)
    click(button(s.frame, "Copy"))
    s.wait_toast("Log copied to clipboard")
    near = find_all(s.frame, role="push button", limit=8)
    check([b for b in near if b.name == "Dismiss"], "the toast's close button is named %r" %
          [b.name for b in near])

    # The About page's links open through the action a screen reader uses.
    s.show_page("About")
    # (GTK 4.8 adds the row's title to the button's name.)
    click(wait_for("the Downloads link", lambda: button(s.frame, "Open the downloads page")))
    calls = os.path.join(s.tmp, "xdg-open.calls")
    wait_for("xdg-open", lambda: os.path.exists(calls) and open(calls).read())
    check(open(calls).read() == "https://orvenna.com/downloads\n",
          "xdg-open calls: %r" % open(calls).read())
    log(NAME, "names of buttons, icons, search field, toast and links: ok")


def logs_keep_their_rows(s, uid):
    """A refresh adds new entries at the top and leaves the others as they
    were: an opened job stays open."""
    first = "^XA^FDfirst-%d^FS^XZ" % os.getpid()
    second = "^XA^FDsecond-%d^FS^XZ" % os.getpid()
    s.show_page("Logs")
    out = s.call("PrintZpl", uid, "b'%s'" % first)
    check(out.startswith("()"), "PrintZpl: " + out)
    excerpt = wait_for("the first job on the Logs page",
                       lambda: shown(s.frame, role="label", name=first), timeout=20)[0]

    def expander(label):
        import pyatspi
        node = label
        while node is not None and not node.getState().contains(pyatspi.STATE_EXPANDABLE):
            node = node.parent
        return node

    import pyatspi
    click(expander(excerpt))
    wait_for("the job to open", lambda: expander(shown(s.frame, role="label", name=first)[0])
             .getState().contains(pyatspi.STATE_EXPANDED))
    out = s.call("PrintZpl", uid, "b'%s'" % second)
    check(out.startswith("()"), "PrintZpl: " + out)
    newer = wait_for("the second job on the Logs page",
                     lambda: shown(s.frame, role="label", name=second), timeout=20)[0]
    older = shown(s.frame, role="label", name=first)[0]
    check(expander(older).getState().contains(pyatspi.STATE_EXPANDED),
          "the opened job closed when the list was refreshed")
    check(extents(newer)[1] < extents(older)[1], "the new job is not above the older one")
    log(NAME, "Logs page: a new job on top, the opened one still open: ok")


def narrow_window(s, win):
    subprocess.run(["xdotool", "windowsize", win, str(NARROW), "800"], env=s.env, check=True,
                   timeout=10)
    wait_for("the window at %d px" % NARROW, lambda: x_geometry(s.env, win)[2] == NARROW)
    wait_for("the plain title in the header", lambda: shown(s.frame, role="label", name=TITLE))
    for page in ("Status", "Domains", "Printers", "Test Prints", "Logs", "About"):
        s.show_page(page)
        time.sleep(0.3)  # a frame for the page to lay itself out
        check(x_geometry(s.env, win)[2] == NARROW, "the %s page widens the window to %d px" % (
            page, x_geometry(s.env, win)[2]))
    s.show_page("Printers")
    time.sleep(0.3)
    s.screenshot("narrow-window-360.png")
    log(NAME, "every page fits %d px: ok" % NARROW)


def agent_down(s, win):
    s.stop_agent()
    s.show_page("Logs")
    wait_for("the Logs page's failed fetch", lambda: shown(
        s.frame, role="label", contains="Couldn't load logs: "), timeout=15)
    time.sleep(0.3)
    check(x_geometry(s.env, win)[2] == NARROW, "the log's error widens the window to %d px" %
          x_geometry(s.env, win)[2])
    minimum = x_min_size(s.env, win)
    check(minimum[0] <= NARROW, "with the error the minimum width is %d px" % minimum[0])
    s.screenshot("narrow-logs-error.png")

    s.show_page("Printers")
    click(find_all(s.frame, role="push button", name="Refresh")[-1])
    wait_for("the agent's absence on the Printers page",
             lambda: shown(s.frame, role="label", name="Agent not running"))
    check(shown(s.frame, role="label",
                name="Start: systemctl --user start orvn-browser-linux"),
          "the Printers page does not say how to start the agent")
    check(not shown(s.frame, role="label", name="No printers connected"),
          "the Printers page blames the printers")
    log(NAME, "agent down: the log's error wraps, the Printers page names the agent: ok")


if __name__ == "__main__":
    status = in_own_network_namespace(MARK)
    sys.exit(status if status is not None else run_test(NAME, body, __doc__))
