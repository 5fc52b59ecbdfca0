#!/usr/bin/env python3
"""End-to-end run of the desktop program on a real X server.

Starts a private X session (scripts/xsession.sh: Xvfb and the window manager
given by --wm, openbox by default), the site server on the program's built-in
host, and the program with a temporary home; drives it with xdotool and reads
the clipboard with xclip. Screenshots go to the artifacts folder.

Cases:
  main         started with a launch id: the startup notification ended; pick, copy, page (double click
               included), feedback window, other-software link (which inherits no launch id), exit 0
  unreachable  nothing listens on the site's port: the window still comes, with seven empty slots
  stalled      the site accepts and never answers: no window until the download gives up, then empty
               slots in a window that still takes input
  modal        the feedback window as the window manager sees it: transient for the main window,
               modal, off the task bar, no minimise or maximise offered, centred; a press on the main
               window leaves it on top, a minimise request never leaves the main window shown alone,
               closing it gives the main window its input back

Every wait is bounded; everything started here is stopped on the way out. The session, the site
and the runner are e2e_session.py's; scaled screens are scaling_e2e.py's cases, Wayland
wayland_e2e.py's.
"""

import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_session import (  # noqa: E402
    FB_MESSAGE, FB_NAME, FB_PANEL, FB_SEND, FEEDBACK_CLIENT, FEEDBACK_LINK, FEEDBACK_TITLE, INSTRUCTION,
    MAIN_CLIENT, MAIN_TITLE, MORE_LINK, NEXT, PANEL, PREVIEW, PREVIOUS, SLOT_SIZE, SLOT_X, SLOT_Y, STEP_PAUSE,
    check, impressions, log, parse_runner_arguments, require_free_port, run_case, runner_arguments,
    serve_impressions, start_program, start_site, stored_feedback)


# Cases -------------------------------------------------------------------------------

# The launch id a launcher hands over in DESKTOP_STARTUP_ID (the desktop entry has StartupNotify=true).
STARTUP_ID = "qyx-e2e-launch_TIME0"


def case_main(s):
    items = impressions()
    data = os.path.join(s.tmp, "impressions.txt")
    with open(data, "w", encoding="utf-8") as f:
        f.write("\n".join(items) + "\n")
    db = os.path.join(s.tmp, "site.db")
    start_site(s, data, db)

    s.offer_clipboard("clipboard before the run")
    # Started as a launcher starts it with StartupNotify=true; a root-window watcher sees the
    # startup-notification messages the program sends once its window is shown.
    s.spawn("startup-watch", ["xev", "-root", "-event", "property"])
    time.sleep(0.3)  # xev prints nothing until an event comes; the window takes longer than this anyway
    prog = start_program(s, env=dict(s.env, DESKTOP_STARTUP_ID=STARTUP_ID))
    wid, (ox, oy, w, h, _) = s.settled_window(MAIN_TITLE, 30)
    s.wait_for(lambda: "_NET_STARTUP_INFO_BEGIN" in open(os.path.join(s.args.artifacts, "startup-watch.log")).read(),
               5, "the program sent no startup-notification message: a launcher would show it starting "
                  "until its time-out")
    log("ok: startup notification ended by the program")
    origin = (ox, oy)
    check((w, h) == MAIN_CLIENT, f"main window client area is {w}x{h}, expected {MAIN_CLIENT[0]}x{MAIN_CLIENT[1]}")
    shot = s.screenshot("main-started")
    # The never-shown page visit reached the site.
    site_log = os.path.join(s.args.artifacts, "site.log")
    s.wait_for(lambda: '"GET /yinxiang' in open(site_log, errors="replace").read(), 10,
               "the hidden page visit (GET /yinxiang) never reached the site")

    # Page 1 is on screen: every slot carries text.
    for k, y in enumerate(SLOT_Y, 1):
        px = s.region_pixels(shot, (ox + PANEL[0] + SLOT_X, oy + PANEL[1] + y, *SLOT_SIZE))
        check(any(p != (255, 255, 255) for p in px), f"slot {k} is blank after start")

    def copied_after_pick(k):
        s.click(origin, PANEL, (SLOT_X, SLOT_Y[k - 1], *SLOT_SIZE))
        s.click(origin, PANEL, PREVIEW)
        return s.clipboard()

    def item(n):
        return items[n - 1]

    # Copying the empty preview at start leaves an empty clipboard, not the old content.
    s.click(origin, PANEL, PREVIEW)
    got = s.clipboard()
    check(got in ("", None), f"copying the empty preview left {got!r} on the clipboard")

    got = copied_after_pick(3)
    check(got == item(3), f"slot 3 of page 1: clipboard {got!r}, expected {item(3)!r}")
    s.screenshot("slot3-picked-and-copied")

    # Paging, each followed by a pick and a copy that shows which page is up.
    steps = [
        ("next", 2, 9, "next from page 1: slot 2 is item 9 (longer than the slot, copied whole)"),
        ("double-next", 1, 15, "a double click on next moves one page: slot 1 of page 3"),
        ("previous", 7, 14, "previous from page 3: slot 7 of page 2"),
        ("previous", 1, 1, "previous to page 1"),
        ("previous", 4, 4, "previous on page 1 stays on page 1"),
    ]
    for action, slot, n, what in steps:
        if action == "next":
            s.click(origin, PANEL, NEXT)
        elif action == "double-next":
            s.click(origin, PANEL, NEXT, repeat=2)
        else:
            s.click(origin, PANEL, PREVIOUS)
        got = copied_after_pick(slot)
        check(got == item(n), f"{what}: clipboard {got!r}, expected {item(n)!r}")
        log(f"ok: {what}")
    s.screenshot("paged")

    # The feedback window: modal, its own size, tab order name -> message -> send.
    s.click(origin, PANEL, FEEDBACK_LINK)
    fwid, (fx, fy, fw, fh, _) = s.settled_window(FEEDBACK_TITLE, 10)
    forigin = (fx, fy)
    check((fw, fh) == FEEDBACK_CLIENT,
          f"feedback window client area is {fw}x{fh}, expected {FEEDBACK_CLIENT[0]}x{FEEDBACK_CLIENT[1]}")
    s.screenshot("feedback-opened")

    # The main window takes no input meanwhile: this press on next must not move the page.
    nx = origin[0] + PANEL[0] + NEXT[0] + NEXT[2] // 2
    ny = origin[1] + PANEL[1] + NEXT[1] + NEXT[3] // 2
    check(not (fx <= nx < fx + fw and fy - 30 <= ny < fy + fh),
          "the feedback window covers the next link; cannot check that the main window is disabled")
    s.click(origin, PANEL, NEXT)
    fwid2 = s.find_window(FEEDBACK_TITLE)
    check(fwid2 is not None, "the feedback window went away when the main window was clicked")

    # That press did not raise the main window over the modal one.
    check(s.above(fwid, wid), f"the press on the disabled main window raised it over the feedback window "
                              f"(stacking {s.stacking()})")

    name = "e2e tester 10001"
    line2 = "第二行 & 100% 完"
    message = "line one\r\n" + line2
    s.click(forigin, FB_PANEL, FB_MESSAGE)
    s.type_text("line one")
    s.keys("Return")
    s.offer_clipboard(line2)              # through the clipboard: xdotool cannot type CJK reliably
    s.keys("ctrl+v")
    s.click(forigin, FB_PANEL, FB_NAME)
    s.type_text(name)
    s.keys("Return")                      # Enter in the name field must not send
    s.click(forigin, FB_PANEL, FB_SEND)
    s.wait_for(lambda: feedback_count(s, db, name) >= 1, 15, "the site did not store the feedback")
    s.screenshot("feedback-sent")

    # Tab from the message field reaches the send button; Enter there sends nothing, the space bar sends.
    s.click(forigin, FB_PANEL, FB_MESSAGE)
    s.keys("Tab", "Return", "space")
    s.wait_for(lambda: feedback_count(s, db, name) >= 2, 15, "space on the focused send button did not send")
    time.sleep(1)  # room for a wrong third send to land
    entries = feedback_entries(s, db)
    mine = [e for e in entries if e[0] == name]
    check(len(mine) == 2, f"expected exactly two stored messages from {name!r}, got {entries!r}")
    for e in mine:
        check(e[1] == message.replace("\r\n", "\n"), f"listed message {e[1]!r}, expected {message!r}")
    # The listing shows a line break either way; the stored bytes tell CR LF from LF.
    raw = stored_bytes(db)
    want = (name.encode("gbk"), message.encode("gbk"))
    check(raw == [want, want], f"stored bytes {raw!r}, expected twice {want!r}")
    log("ok: feedback stored twice, in GBK, with CR LF between its lines")

    s.close_window(fwid, FEEDBACK_TITLE)

    # Back in the main window, still on page 1 (the press on next was ignored), and it takes input again.
    got = copied_after_pick(1)
    check(got != item(8), "the press on the next link while the feedback window was open moved the page: "
                          "the main window took input behind the modal window")
    check(got == item(1), f"after the feedback window: clipboard {got!r}, expected {item(1)!r}")
    s.click(origin, PANEL, NEXT)
    got = copied_after_pick(1)
    check(got == item(8), f"next after the feedback window: clipboard {got!r}, expected {item(8)!r}")
    s.screenshot("main-after-feedback")

    # The other-software link opens the maker's page through the platform's opener.
    s.click(origin, PANEL, MORE_LINK)
    expected_url = f"http://{s.args.site_host}/?gengduo"
    s.wait_for(lambda: os.path.exists(s.opened), 5, "the other-software link started no opener")
    with open(s.opened) as f:
        opened = f.read().split()
    check(opened == [expected_url], f"the opener got {opened!r}, expected {expected_url!r}")
    with open(s.opener_startup_id) as f:
        inherited = f.read().strip()
    check(not inherited, f"the opener inherited the program's own launch id {inherited!r}")
    log("ok: other-software link")

    s.close_and_expect_exit_zero(prog, wid)


def feedback_entries(s, db):
    """(name, message) pairs from the site's stored feedback."""
    return parse_feedback_listing(stored_feedback(s, db))


def feedback_count(s, db, name):
    return sum(1 for e in feedback_entries(s, db) if e[0] == name)


def parse_feedback_listing(text):
    """The site's listing: per message a heading "#id  time  peer  name", then the body lines indented by four."""
    entries = []
    for block in text.split("\n\n"):
        lines = block.split("\n")
        if not lines or not lines[0].startswith("#"):
            continue
        fields = lines[0].split("  ", 3)
        name = fields[3] if len(fields) == 4 else ""
        body = "\n".join(line[4:] if line.startswith("    ") else line for line in lines[1:])
        entries.append((name, body))
    return entries


def stored_bytes(db):
    """(name, body) as the bytes the site stored, read from its database."""
    import sqlite3
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=5)
    try:
        return [(bytes(n), bytes(b)) for n, b in con.execute("SELECT name, body FROM message ORDER BY id")]
    finally:
        con.close()


def case_unreachable(s):
    require_free_port(s.args)
    prog = start_program(s)
    wid, (ox, oy, w, h, _) = s.settled_window(MAIN_TITLE, 60)
    check((w, h) == MAIN_CLIENT, f"main window client area is {w}x{h}")
    shot = s.screenshot("unreachable-started")
    # The instruction label shows text (so the picture is of the window) while every slot is blank.
    px = s.region_pixels(shot, (ox + PANEL[0] + INSTRUCTION[0], oy + PANEL[1] + INSTRUCTION[1], *INSTRUCTION[2:]))
    check(any(p != (255, 255, 255) for p in px), "the instruction label is blank: the screenshot shows no window")
    for k, y in enumerate(SLOT_Y, 1):
        px = s.region_pixels(shot, (ox + PANEL[0] + SLOT_X, oy + PANEL[1] + y, *SLOT_SIZE))
        stray = [p for p in px if p != (255, 255, 255)]
        check(not stray, f"slot {k} is not empty with the site unreachable ({len(stray)} non-white pixels)")
    log("ok: seven empty slots")
    s.close_and_expect_exit_zero(prog, wid)


class SilentSite:
    """Accepts connections on the site's address and never answers them."""

    def __init__(self, host, port):
        self.sock = socket.create_server((host, port))
        self.sock.settimeout(0.2)
        self.held = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
                self.held.append(conn)
            except socket.timeout:
                continue
            except OSError:
                return

    def close(self):
        self.stopping.set()
        self.thread.join(timeout=5)
        for c in self.held:
            c.close()
        self.sock.close()


def case_stalled(s):
    require_free_port(s.args)
    site = SilentSite(s.args.host, s.args.port)
    try:
        s.offer_clipboard("clipboard before the run")
        t0 = time.monotonic()
        prog = start_program(s)
        # The window waits for the download, which waits for the stall limit.
        while time.monotonic() - t0 < 10:
            check(s.find_window(MAIN_TITLE) is None,
                  f"the window was shown {time.monotonic() - t0:.1f}s after start, while the page was still pending")
            check(prog.poll() is None, f"the program ended with {prog.returncode} while waiting for the page")
            time.sleep(0.2)
        check(len(site.held) >= 1, "the program never connected to the site")
        wid, (ox, oy, w, h, _) = s.settled_window(MAIN_TITLE, 45)
        log(f"window shown {time.monotonic() - t0:.1f}s after start")
        origin = (ox, oy)
        shot = s.screenshot("stalled-started")
        for k, y in enumerate(SLOT_Y, 1):
            px = s.region_pixels(shot, (ox + PANEL[0] + SLOT_X, oy + PANEL[1] + y, *SLOT_SIZE))
            check(all(p == (255, 255, 255) for p in px), f"slot {k} is not empty after the stalled download")
        # Not frozen: paging and picking an empty slot run, and copying its empty text clears the clipboard.
        s.click(origin, PANEL, NEXT)
        s.click(origin, PANEL, (SLOT_X, SLOT_Y[0], *SLOT_SIZE))
        s.click(origin, PANEL, PREVIEW)
        got = s.clipboard()
        check(got in ("", None), f"copying the empty preview left {got!r} on the clipboard")
        s.close_and_expect_exit_zero(prog, wid)
    finally:
        site.close()


# Feedback window's outer size, frame and caption included, by which it is centred.
FEEDBACK_OUTER = (374, 345)
# A spot of the main window's client area that the centred feedback window leaves uncovered:
# the left end of the instruction label.
UNCOVERED = (PANEL[0] + INSTRUCTION[0] + 4, PANEL[1] + INSTRUCTION[1] + 8)


def case_modal(s):
    items = serve_impressions(s)
    prog = start_program(s)
    wid, (ox, oy, _w, _h, _) = s.settled_window(MAIN_TITLE, 30)
    origin = (ox, oy)

    def open_feedback():
        s.click(origin, PANEL, FEEDBACK_LINK)
        fwid, g = s.settled_window(FEEDBACK_TITLE, 10)
        return fwid, g

    fwid, (fx, fy, fw, fh, _) = open_feedback()
    s.screenshot("modal-opened")

    # What the window manager is told, and what it makes of it.
    transient = s.xprop("WM_TRANSIENT_FOR", fwid) or ""
    check(transient.endswith(hex(int(wid))), f"feedback window is transient for {transient!r}, "
                                             f"not for the main window {hex(int(wid))}")
    state = s.atoms("_NET_WM_STATE", fwid)
    for needed in ("_NET_WM_STATE_MODAL", "_NET_WM_STATE_SKIP_TASKBAR"):
        check(needed in state, f"feedback window state {state} lacks {needed}")
    mwm = [int(v, 0) for v in (s.xprop("_MOTIF_WM_HINTS", fwid) or "0,0,0").split(",")]
    functions, decorations = mwm[1], mwm[2]
    check(mwm[0] & 1 and not functions & (0x08 | 0x10),
          f"_MOTIF_WM_HINTS functions 0x{functions:x} offer minimise or maximise")
    check(mwm[0] & 2 and not decorations & (0x20 | 0x40),
          f"_MOTIF_WM_HINTS decorations 0x{decorations:x} show minimise or maximise buttons")
    allowed = s.atoms("_NET_WM_ALLOWED_ACTIONS", fwid)
    check(not any(a.startswith("_NET_WM_ACTION_MAXIMIZE") for a in allowed),
          f"the window manager allows maximising the feedback window: {allowed}")
    log(f"{s.args.wm} allows on the feedback window: {', '.join(allowed)}")
    sw, sh = s.screen_size()
    want = ((sw - FEEDBACK_OUTER[0]) // 2, (sh - FEEDBACK_OUTER[1]) // 2)
    got = s.frame_origin(fwid)
    check(got == want, f"feedback window frame at {got}, expected centred at {want}")

    # A press on an uncovered part of the main window leaves the feedback window above it.
    ux, uy = ox + UNCOVERED[0], oy + UNCOVERED[1]
    check(not (fx - 10 <= ux < fx + fw + 10 and fy - 40 <= uy < fy + fh + 10),
          "the feedback window covers the spot meant to be uncovered")
    for press in range(2):
        s.press_at(ux, uy)
        time.sleep(STEP_PAUSE)
        check(s.above(fwid, wid), f"press {press + 1} on the main window put it above the feedback window "
                                  f"(stacking {s.stacking()})")
    s.screenshot("modal-after-press")

    # Minimise requests, to either window: the two are minimised together or not at all, so the main
    # window is never shown without the feedback window, nor the feedback window without its owner.
    for target, name in ((fwid, "feedback"), (wid, "main")):
        s.run(["xdotool", "windowminimize", target], check_rc=False)
        time.sleep(1.0)
        main_shown, feedback_shown = s.viewable(wid), s.viewable(fwid)
        log(f"{s.args.wm}: minimise request to the {name} window leaves main "
            f"{'shown' if main_shown else 'hidden'}, feedback {'shown' if feedback_shown else 'hidden'}")
        check(main_shown == feedback_shown, f"after a minimise request to the {name} window only the "
                                            f"{'main' if main_shown else 'feedback'} window is shown")
        if not main_shown:
            # Restored the way a task bar does it: activating the main window brings both back.
            s.run(["xdotool", "windowactivate", wid], check_rc=False)
            s.wait_for(lambda: s.viewable(wid) and s.viewable(fwid), 5,
                       "activating the minimised main window did not bring both windows back")
            time.sleep(0.5)
        check(s.above(fwid, wid), f"after the minimise request to the {name} window the feedback window "
                                  f"is not above the main window (stacking {s.stacking()})")

    # Closing the feedback window gives the main window its input back (that it took none while the
    # feedback window was open is the main case's check).
    s.close_window(fwid, FEEDBACK_TITLE)
    s.click(origin, PANEL, (SLOT_X, SLOT_Y[1], *SLOT_SIZE))
    s.click(origin, PANEL, PREVIEW)
    got = s.clipboard()
    check(got == items[1], f"after the feedback window closed: clipboard {got!r}, expected {items[1]!r}")
    log("ok: the main window takes input again")
    s.close_and_expect_exit_zero(prog, wid)


def main():
    ap = runner_arguments()
    ap.add_argument("--case", required=True, choices=("main", "unreachable", "stalled", "modal"))
    args = parse_runner_arguments(ap)
    cases = {"main": case_main, "unreachable": case_unreachable, "stalled": case_stalled, "modal": case_modal}
    return run_case(args, cases[args.case])


if __name__ == "__main__":
    sys.exit(main())
