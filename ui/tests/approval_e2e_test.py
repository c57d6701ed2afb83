#!/usr/bin/python3
"""The approval prompt end to end, under a window manager, as a user and a
hostile page meet it.

Under Xvfb with openbox, on a private session bus, the real agent refuses
web origins and announces each; the settings application puts them to the
user:

- Return pressed just after a prompt came up (the user typing elsewhere)
  does not approve: no response is the default; Escape denies;
- forty origins announced at once give one prompt at a time, in arrival
  order, each origin once; beyond 20 waiting a request is logged and
  dropped;
- the origin stands on a line of its own, exactly as announced.

A screenshot of the prompt lands in ARTIFACT_DIR.

Usage: approval_e2e_test.py UI_BINARY AGENT_BINARY ARTIFACT_DIR
"""
import http.client
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from ui_harness import (Session, TITLE, check, click, dump, find_all, find_one,  # noqa
                        log, run_test, wait_for)

NAME = "approval_e2e"
HEADING = "Authorise printing?"
QUESTION = ("is asking to print to your local Zebra printer. Approve to add this site to your "
            "allowlist; you can revoke any time from the Approved sites page.")
FLOOD = 40
WAITING = 20


def body(ui, agent, artifacts):
    s = Session(NAME, ui, agent, artifacts)
    try:
        s.start_desktop(window_manager=True)
        s.start_agent()
        s.start_ui()
        s.run(lambda: scenario(s), "approval-failure.png")
    finally:
        s.close()


def refuse(s, origin):
    """A page of `origin` calls the agent before it is approved."""
    conn = http.client.HTTPConnection("127.0.0.1", s.http_port, timeout=10)
    conn.request("GET", "/available", headers={"Origin": origin})
    status = conn.getresponse().status
    conn.close()
    check(status == 403, "the agent answered %d, not 403, for %s" % (status, origin))


def prompts(s):
    """The approval dialogs on screen, each with the origin it shows."""
    out = []
    for w in s.windows():
        if w.name == TITLE or find_one(w, role="label", name=HEADING) is None:
            continue
        labels = [n.name for n in find_all(w, role="label")]
        if QUESTION not in labels:  # going while we looked, or a fault
            out.append((w, None))
            continue
        # The label before the question: the origin, on a line of its own.
        out.append((w, labels[labels.index(QUESTION) - 1]))
    return out


def answer(dialog, label):
    target = next((b for b in find_all(dialog, role="push button")
                   if b.name in (label, label + " " + label)), None)
    check(target is not None, "no %s button:\n%s" % (label, dump(dialog)))
    click(target)


def key(s, name):
    subprocess.run(["xdotool", "key", name], env=s.env, check=True, timeout=10)


def scenario(s):
    # Return just after the prompt comes up approves nothing; Escape then
    # denies (keys are handled in order, so once the prompt is gone both
    # have been).
    typed = "https://enter.example"
    refuse(s, typed)
    shown = wait_for("the prompt", lambda: prompts(s))
    check(shown[0][1] == typed, "the prompt shows %r:\n%s" % (shown[0][1], dump(shown[0][0])))
    key(s, "Return")
    key(s, "Escape")
    wait_for("the prompt to go", lambda: not prompts(s))
    check("enter.example" not in s.call("ListOrigins"), "Return approved " + typed)
    log(NAME, "Return does not approve, Escape denies: ok")

    # A flood of origins: one prompt at a time, in arrival order.
    flood = ["https://s%02d.flood.example" % i for i in range(FLOOD)]
    for origin in flood:
        refuse(s, origin)
    refuse(s, flood[1])  # already waiting: dropped
    first = wait_for("the first prompt", lambda: prompts(s))
    wait_for("the dropped requests in the log", lambda: s.ui_log_text().count(
        "approval requests already waiting; request for ") == FLOOD - 1 - WAITING)
    check(len(prompts(s)) == 1, "%d prompts on screen at once" % len(prompts(s)))
    check(first[0][1] == flood[0], "the first prompt shows %r" % first[0][1])
    s.raise_dialogs()
    s.screenshot("approval-prompt.png")
    seen = []
    for i in range(WAITING + 1):
        shown = wait_for("prompt %d" % (i + 1), lambda: prompts(s))
        check(len(shown) == 1, "%d prompts on screen at once" % len(shown))
        seen.append(shown[0][1])
        answer(shown[0][0], "Deny")
        wait_for("the prompt for %s to go" % seen[-1],
                 lambda: not [p for p in prompts(s) if p[1] == seen[-1]])
    check(seen == flood[:WAITING + 1], "prompts in this order: %r" % seen)
    check(not prompts(s), "a prompt for a dropped origin came up")
    check(s.ui_log_text().count("repeated request dropped") == 1,
          "the repeated request was not logged once:\n" + s.ui_log_text())
    log(NAME, "%d origins at once: one prompt at a time, %d shown in order: ok" % (
        FLOOD, WAITING + 1))

    # Approve through the button itself still works.
    refuse(s, "https://approve.example")
    answer(wait_for("the prompt", lambda: prompts(s))[0][0], "Approve")
    wait_for("the approval at the agent", lambda: "approve.example" in s.call("ListOrigins"))
    log(NAME, "Approve approves: ok")


if __name__ == "__main__":
    sys.exit(run_test(NAME, body, __doc__))
