#!/usr/bin/env python3
"""End-to-end run of the desktop program on a real X server.

Starts a private X session (scripts/xsession.sh: Xvfb and the window manager
given by --wm, openbox by default), the site server on the program's built-in
host, and the program with a temporary home; drives it with xdotool and reads
the clipboard with xclip. Screenshots go to the artifacts folder.

Cases:
  main         pick, copy, page (double click included), feedback window, other-software link, exit 0
  unreachable  nothing listens on the site's port: the window still comes, with seven empty slots
  stalled      the site accepts and never answers: no window until the download gives up, then empty
               slots in a window that still takes input
  modal        the feedback window as the window manager sees it: transient for the main window,
               modal, off the task bar, no minimise or maximise offered, centred; a press on the main
               window leaves it on top, a minimise request never leaves the main window shown alone,
               closing it gives the main window its input back
  hidpi        QT_SCALE_FACTOR=2: the window is twice the size and the card comes from its 2x picture
  wayland      the program on Qt's Wayland plugin under weston (nested in the X session, whose input
               xdotool drives): shown, slots filled, a slot copied (read with wl-paste), and the
               feedback window stays above the main window; skipped (exit 77) without weston, the
               plugin or wl-clipboard
  wayland-headless
               the same under weston's headless back end, as far as it goes without input devices:
               shown, slots filled (read with weston-screenshooter)

Every wait is bounded; everything started here is stopped on the way out.
"""

import argparse
import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

_libc = ctypes.CDLL(None, use_errno=True)
HERE = os.path.dirname(os.path.abspath(__file__))


def _die_with_parent():
    """Runs in each child before exec: if this script is killed outright, its children go too."""
    _libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


MAIN_TITLE = "签语匣 桌面版 1.0"
FEEDBACK_TITLE = "在线反馈"

# Client-area sizes the windows must have (outer size less a 3-px frame and a 27-px caption).
MAIN_CLIENT = (544, 360)
FEEDBACK_CLIENT = (368, 312)

# Positions in the main window's client area: the panel lies at 8,8; controls are panel-relative.
PANEL = (8, 8)
SLOT_Y = (28, 65, 99, 137, 175, 212, 253)
SLOT_X, SLOT_SIZE = 341, (176, 28)
PREVIOUS = (376, 299, 40, 24)
NEXT = (448, 300, 40, 24)
FEEDBACK_LINK = (80, 312, 48, 16)
MORE_LINK = (192, 312, 48, 16)
INSTRUCTION = (16, 16, 312, 16)
# The preview box: card picture at 24,48 in the panel, 1-px border, box at 87,79 in its client area.
PREVIEW = (24 + 1 + 87, 48 + 1 + 79, 180, 50)

# The feedback window: its panel lies at 8,14.
FB_PANEL = (8, 14)
FB_NAME = (80, 20, 248, 20)
FB_MESSAGE = (80, 64, 248, 168)
FB_SEND = (208, 245, 112, 29)

STEP_PAUSE = 0.6  # longer than a double-click interval, so two single clicks stay two presses


class Failure(Exception):
    pass


def log(msg):
    print(f"[e2e {time.strftime('%H:%M:%S')}] {msg}", flush=True)


def check(cond, msg):
    if not cond:
        raise Failure(msg)


class Session:
    """Owns every process and temporary folder of one run."""

    def __init__(self, args):
        self.args = args
        self.procs = []          # (name, Popen), stopped in reverse order
        self.tmp = tempfile.mkdtemp(prefix="qyx-e2e-")
        self.env = None
        self.shots = 0
        os.makedirs(args.artifacts, exist_ok=True)
        for old in os.listdir(args.artifacts):
            if old.endswith(".png") or old.endswith(".log"):
                os.remove(os.path.join(args.artifacts, old))

    # Processes -------------------------------------------------------------

    def spawn(self, name, cmd, env=None, stdout=None, stdin=subprocess.DEVNULL):
        with open(os.path.join(self.args.artifacts, f"{name}.log"), "wb") as logf:
            p = subprocess.Popen(cmd, env=env or self.env, stdin=stdin,
                                 stdout=stdout or logf, stderr=logf,
                                 start_new_session=True, preexec_fn=_die_with_parent)
        self.procs.append((name, p))
        return p

    def stop_all(self):
        for _name, p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    continue
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait(timeout=5)
        self.procs.clear()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run(self, cmd, timeout=10, check_rc=True):
        try:
            r = subprocess.run(cmd, env=self.env, capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"timed out after {timeout}s: {' '.join(cmd)}")
        if check_rc and r.returncode != 0:
            raise Failure(f"{' '.join(cmd)} -> {r.returncode}: {r.stderr.decode(errors='replace').strip()}")
        return r

    # X server and window manager ---------------------------------------------

    def start_display(self, wm=None, screen="1024x768x24"):
        """A private X session from scripts/xsession.sh; the window manager is --wm unless given."""
        wm = wm or self.args.wm
        script = os.path.join(HERE, "..", "..", "scripts", "xsession.sh")
        p = self.spawn("xsession", [script, "--wm", wm, "--screen", screen, "--logs",
                                    os.path.join(self.args.artifacts, "xsession")],
                       env=os.environ.copy(), stdout=subprocess.PIPE)
        os.set_blocking(p.stdout.fileno(), False)
        seen = b""
        deadline = time.monotonic() + 20
        while b"\n" not in seen:
            if p.poll() is not None:
                raise Failure(f"xsession.sh ended with {p.returncode} before the session was up; "
                              "see xsession.log")
            if time.monotonic() > deadline:
                raise Failure("the X session did not come up within 20s")
            seen += p.stdout.read() or b""
            time.sleep(0.05)
        line = seen.decode().strip()
        check(line.startswith("DISPLAY="), f"xsession.sh said {line!r}")
        self.display = line.split("=", 1)[1]

        home = os.path.join(self.tmp, "home")
        runtime = os.path.join(self.tmp, "runtime")
        bindir = os.path.join(self.tmp, "bin")
        for d in (home, runtime, bindir):
            os.makedirs(d, mode=0o700)
        # The other-software link opens the browser through xdg-open; a stand-in records the address.
        self.opened = os.path.join(self.tmp, "xdg-open.txt")
        stub = os.path.join(bindir, "xdg-open")
        with open(stub, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{self.opened}"\n')
        os.chmod(stub, 0o755)

        env = {k: v for k, v in os.environ.items() if not k.startswith(("QT_", "XDG_", "DBUS_", "WAYLAND"))}
        env.update(DISPLAY=self.display, HOME=home, XDG_RUNTIME_DIR=runtime, LANG="C.UTF-8",
                   PATH=bindir + os.pathsep + env.get("PATH", "/usr/bin:/bin"), QT_QPA_PLATFORM="xcb")
        self.env = env
        log(f"X session on {self.display} with window manager {wm}")

    # Waiting ------------------------------------------------------------------

    def wait_for(self, probe, timeout, what, interval=0.1):
        deadline = time.monotonic() + timeout
        while True:
            value = probe()
            if value:
                return value
            if time.monotonic() >= deadline:
                raise Failure(f"{what} (waited {timeout}s)")
            time.sleep(interval)

    # Windows --------------------------------------------------------------------

    def find_window(self, title):
        r = self.run(["xdotool", "search", "--onlyvisible", "--name", "^" + title.replace(".", "\\.") + "$"],
                     check_rc=False)
        ids = r.stdout.split()
        return ids[0].decode() if ids else None

    def geometry(self, wid):
        """Absolute x, y of the client area and its width, height."""
        out = self.run(["xwininfo", "-id", wid]).stdout.decode()
        vals = {}
        for line in out.splitlines():
            line = line.strip()
            for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height", "Map State"):
                if line.startswith(key + ":"):
                    vals[key] = line.split(":", 1)[1].strip()
        return (int(vals["Absolute upper-left X"]), int(vals["Absolute upper-left Y"]),
                int(vals["Width"]), int(vals["Height"]), vals.get("Map State"))

    def settled_window(self, title, timeout):
        """Waits for a viewable window with this title whose place has stopped changing."""
        wid = self.wait_for(lambda: self.find_window(title), timeout, f"no window titled {title!r}")
        last = [None]

        def steady():
            g = self.geometry(wid)
            if g[4] != "IsViewable":
                return False
            same = g == last[0]
            last[0] = g
            return same
        self.wait_for(steady, 5, f"window {title!r} did not settle", interval=0.2)
        time.sleep(0.3)  # first paint
        return wid, self.geometry(wid)

    def gone(self, title):
        return self.find_window(title) is None

    # What the window manager knows ------------------------------------------------

    def xprop(self, prop, wid=None):
        """The value of a property as xprop prints it, or None when unset."""
        where = ["-id", str(wid)] if wid else ["-root"]
        out = self.run(["xprop", *where, "-notype", prop], check_rc=False).stdout.decode(errors="replace")
        for sep in (" = ", ": "):  # windows are printed as "PROP: window id # 0x..."
            if sep in out:
                return out.split(sep, 1)[1].strip()
        return None

    def atoms(self, prop, wid):
        value = self.xprop(prop, wid)
        return [a.strip() for a in value.split(",")] if value else []

    def stacking(self):
        """Managed windows, bottom first, as window ids in decimal (as xdotool gives them)."""
        out = self.run(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"], check_rc=False).stdout.decode()
        return [str(int(h, 16)) for h in re.findall(r"0x[0-9a-fA-F]+", out)]

    def above(self, upper, lower):
        order = self.stacking()
        return upper in order and lower in order and order.index(upper) > order.index(lower)

    def viewable(self, wid):
        return self.geometry(wid)[4] == "IsViewable"

    def frame_origin(self, wid):
        """Top-left of the window manager's frame around the window."""
        x, y, _w, _h, _state = self.geometry(wid)
        left, _right, top, _bottom = (int(v) for v in (self.xprop("_NET_FRAME_EXTENTS", wid) or "0,0,0,0").split(","))
        return x - left, y - top

    def screen_size(self):
        out = self.run(["xwininfo", "-root"]).stdout.decode()
        w = int(re.search(r"Width: (\d+)", out).group(1))
        h = int(re.search(r"Height: (\d+)", out).group(1))
        return w, h

    # Input ----------------------------------------------------------------------

    def click(self, origin, offset, rect, repeat=1):
        """Clicks the middle of rect (x, y, w, h) given relative to offset inside a client area at origin."""
        x = origin[0] + offset[0] + rect[0] + rect[2] // 2
        y = origin[1] + offset[1] + rect[1] + rect[3] // 2
        cmd = ["xdotool", "mousemove", "--sync", str(x), str(y), "click"]
        if repeat > 1:
            cmd += ["--repeat", str(repeat), "--delay", "80"]
        self.run(cmd + ["1"])
        time.sleep(STEP_PAUSE)

    def press_at(self, x, y):
        """A left click at an absolute spot."""
        self.run(["xdotool", "mousemove", str(x), str(y)])
        time.sleep(0.2)
        self.run(["xdotool", "click", "1"])

    def keys(self, *names):
        self.run(["xdotool", "key", "--delay", "60", *names])
        time.sleep(0.3)

    def type_text(self, text):
        self.run(["xdotool", "type", "--delay", "40", text], timeout=30)
        time.sleep(0.3)

    # Clipboard --------------------------------------------------------------------

    def clipboard(self):
        """The CLIPBOARD selection as text; None when no one offers text."""
        r = self.run(["xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"], check_rc=False, timeout=5)
        return r.stdout.decode("utf-8", errors="strict") if r.returncode == 0 else None

    def offer_clipboard(self, text):
        """Puts text on the clipboard from a foreground xclip that this run owns."""
        p = self.spawn("xclip-offer", ["xclip", "-quiet", "-i", "-selection", "clipboard"],
                       stdin=subprocess.PIPE)
        p.stdin.write(text.encode("utf-8"))
        p.stdin.close()
        self.wait_for(lambda: self.clipboard() == text, 5, "xclip did not take the clipboard")

    # Screen -------------------------------------------------------------------------

    def screenshot(self, name):
        self.shots += 1
        path = os.path.join(self.args.artifacts, f"{self.shots:02d}-{name}.png")
        self.run(["import", "-window", "root", path], timeout=20)
        log(f"screenshot {os.path.basename(path)}")
        return path

    def region_pixels(self, shot, rect):
        """RGB triples of rect (absolute x, y, w, h) in a screenshot."""
        x, y, w, h = rect
        r = self.run(["convert", shot, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth", "8", "rgb:-"],
                     timeout=20)
        data = r.stdout
        check(len(data) == w * h * 3, f"cropping {rect} from {shot} gave {len(data)} bytes")
        return [tuple(data[i:i + 3]) for i in range(0, len(data), 3)]


# The site ---------------------------------------------------------------------------

def port_in_use(host, port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex((host, port)) == 0


def require_free_port(args):
    if port_in_use(args.host, args.port):
        raise Failure(f"{args.host}:{args.port} (the program's built-in site host) is already in use; "
                      "stop whatever listens there, or configure another SITE_HOST, and run again")


def impressions():
    """The impressions this run serves: enough for four pages, with an ampersand and a long one."""
    items = []
    for n in range(1, 43):
        items.append(f"第{n}条 测试印象 e2e")
    items[2] = "胆大心细 & 说到做到"                              # item 3: ampersand drawn as it is
    items[8] = "一句很长很长的好友印象，" * 4 + "末尾"              # item 9: wider than a slot
    return items


def start_site(s, data_path, db_path):
    require_free_port(s.args)
    listen = f"{s.args.host}:{s.args.port}"
    p = s.spawn("site", [s.args.site, "--listen", listen, "--db", db_path, "--data", data_path],
                stdout=subprocess.PIPE)
    deadline = time.monotonic() + 10
    line = b""
    os.set_blocking(p.stdout.fileno(), False)
    while time.monotonic() < deadline:
        if p.poll() is not None:
            raise Failure(f"site exited with {p.returncode} before listening; see site.log")
        chunk = p.stdout.read() or b""
        line += chunk
        if b"listening on" in line:
            log(f"site: {line.decode(errors='replace').strip()}")
            return p
        time.sleep(0.05)
    raise Failure("site did not report 'listening on' within 10s")


def stored_feedback(s, db_path):
    return s.run([s.args.site, "feedback", "--db", db_path]).stdout.decode("utf-8", errors="replace")


# Cases -------------------------------------------------------------------------------

def start_program(s):
    p = s.spawn("qianyuxia", [s.args.program])
    return p


def expect_exit_zero(s, proc, main_wid):
    s.run(["xdotool", "windowactivate", "--sync", main_wid], check_rc=False)
    s.keys("alt+F4")
    try:
        rc = proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        raise Failure("the program did not end within 15s after its main window was closed")
    check(rc == 0, f"the program ended with exit code {rc}, expected 0")
    log("program ended with exit code 0")


def case_main(s):
    items = impressions()
    data = os.path.join(s.tmp, "impressions.txt")
    with open(data, "w", encoding="utf-8") as f:
        f.write("\n".join(items) + "\n")
    db = os.path.join(s.tmp, "site.db")
    start_site(s, data, db)

    s.offer_clipboard("clipboard before the run")
    prog = start_program(s)
    wid, (ox, oy, w, h, _) = s.settled_window(MAIN_TITLE, 30)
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

    s.run(["xdotool", "windowactivate", "--sync", fwid], check_rc=False)
    s.keys("alt+F4")
    s.wait_for(lambda: s.gone(FEEDBACK_TITLE), 10, "the feedback window did not close")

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
    log("ok: other-software link")

    expect_exit_zero(s, prog, wid)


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
    expect_exit_zero(s, prog, wid)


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
        expect_exit_zero(s, prog, wid)
    finally:
        site.close()


def serve_impressions(s):
    """Starts the site with the run's impressions; returns them."""
    items = impressions()
    data = os.path.join(s.tmp, "impressions.txt")
    with open(data, "w", encoding="utf-8") as f:
        f.write("\n".join(items) + "\n")
    start_site(s, data, os.path.join(s.tmp, "site.db"))
    return items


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
    s.run(["xdotool", "windowactivate", "--sync", fwid], check_rc=False)
    s.keys("alt+F4")
    s.wait_for(lambda: s.gone(FEEDBACK_TITLE), 10, "the feedback window did not close")
    s.click(origin, PANEL, (SLOT_X, SLOT_Y[1], *SLOT_SIZE))
    s.click(origin, PANEL, PREVIEW)
    got = s.clipboard()
    check(got == items[1], f"after the feedback window closed: clipboard {got!r}, expected {items[1]!r}")
    log("ok: the main window takes input again")
    expect_exit_zero(s, prog, wid)


# The card picture's place in the main window's client area: panel, picture box, its 1-px border.
CARD_CLIENT = (PANEL[0] + 24 + 1, PANEL[1] + 48 + 1)
CARD_SEEN = (270, 162)  # of the 278 x 162 picture, within the 270 x 166 client area


def case_hidpi(s):
    require_free_port(s.args)
    s.env["QT_SCALE_FACTOR"] = "2"
    prog = start_program(s)
    wid, (ox, oy, w, h, _) = s.settled_window(MAIN_TITLE, 60)
    check((w, h) == (2 * MAIN_CLIENT[0], 2 * MAIN_CLIENT[1]),
          f"at scale 2 the client area is {w}x{h}, expected {2 * MAIN_CLIENT[0]}x{2 * MAIN_CLIENT[1]}")
    shot = s.screenshot("hidpi-started")
    rect = (ox + 2 * CARD_CLIENT[0], oy + 2 * CARD_CLIENT[1], 2 * CARD_SEEN[0], 2 * CARD_SEEN[1])
    drawn = s.region_pixels(shot, rect)
    picture = os.path.join(HERE, "..", "..", "assets", "card@2x.bmp")
    r = s.run(["convert", picture, "-crop", f"{rect[2]}x{rect[3]}+0+0", "+repage", "-depth", "8", "rgb:-"],
              timeout=20)
    want = [tuple(r.stdout[i:i + 3]) for i in range(0, len(r.stdout), 3)]
    differ = sum(1 for a, b in zip(drawn, want) if a != b)
    check(len(want) == len(drawn) and differ == 0,
          f"the card on screen differs from card@2x.bmp in {differ} of {len(want)} pixels")
    log("ok: twice the size, card drawn from its 2x picture")
    expect_exit_zero(s, prog, wid)


def qt_wayland_plugin():
    for d in ("/usr/lib/x86_64-linux-gnu/qt6/plugins/platforms", "/usr/lib/qt6/plugins/platforms",
              "/usr/lib/aarch64-linux-gnu/qt6/plugins/platforms"):
        if os.path.exists(os.path.join(d, "libqwayland-generic.so")):
            return True
    return False


class Skip(Exception):
    pass


def find_panel(s, shot, width, height):
    """Top-left of a panel (a width x height outline of (192,192,192)) in a screenshot, or None."""
    sw = int(s.run(["identify", "-format", "%w", shot]).stdout)
    data = s.run(["convert", shot, "-depth", "8", "rgb:-"], timeout=20).stdout
    edge = bytes((192, 192, 192)) * width
    start = 0
    while True:
        at = data.find(edge, start)
        if at < 0:
            return None
        start = at + 3
        if at % 3:
            continue
        x, y = (at // 3) % sw, (at // 3) // sw
        bottom = ((y + height - 1) * sw + x) * 3
        if data[bottom:bottom + len(edge)] == edge:
            return x, y


def case_wayland(s, headless=False):
    missing = [tool for tool in ("weston", "wl-paste") if not shutil.which(tool)]
    if missing or not qt_wayland_plugin():
        raise Skip(f"needs weston, wl-clipboard and Qt's Wayland plugin (qt6-wayland); missing: "
                   f"{', '.join(missing) or 'the Qt plugin'}")
    items = serve_impressions(s)
    runtime = s.env["XDG_RUNTIME_DIR"]
    socket_name = "wayland-qyx-e2e"
    weston = ["weston", "--use-pixman", "--no-config", "--idle-time=0", "--width=1024", "--height=768",
              f"--socket={socket_name}"]
    if headless:
        # No input devices there, so nothing can be pressed; --debug lets weston-screenshooter read
        # the screen.
        s.spawn("weston", weston + ["--backend=headless-backend.so", "--debug"],
                env={k: v for k, v in s.env.items() if k != "DISPLAY"})
    else:
        # Nested in the X session its output is an X window that takes xdotool's input.
        s.spawn("weston", weston + ["--backend=x11-backend.so"])
    s.wait_for(lambda: os.path.exists(os.path.join(runtime, socket_name)), 15, "weston did not start")
    time.sleep(1.0)  # its shell and background
    wl_env = {k: v for k, v in s.env.items() if k != "DISPLAY"}
    wl_env.update(WAYLAND_DISPLAY=socket_name, QT_QPA_PLATFORM="wayland")
    if not headless:
        # Weston's output window lies at 0,0 of a larger X screen; it follows the X pointer only
        # once the pointer has entered it.
        s.run(["xdotool", "mousemove", "1200", "1000"])
        time.sleep(0.3)
        s.run(["xdotool", "mousemove", "600", "400"])
        time.sleep(0.3)

    def screenshot(name):
        if not headless:
            return s.screenshot(name)
        shots = os.path.join(s.tmp, "weston-shots")
        os.makedirs(shots, exist_ok=True)
        for old in os.listdir(shots):
            os.remove(os.path.join(shots, old))
        subprocess.run(["weston-screenshooter"], env=wl_env, cwd=shots, capture_output=True, timeout=20)
        taken = sorted(os.listdir(shots))
        check(taken, "weston-screenshooter saved no picture")
        s.shots += 1
        path = os.path.join(s.args.artifacts, f"{s.shots:02d}-{name}.png")
        shutil.move(os.path.join(shots, taken[-1]), path)
        return path

    prog = s.spawn("qianyuxia", [s.args.program], env=wl_env)

    def main_panel():
        check(prog.poll() is None, f"the program ended with {prog.returncode} under Wayland; see qianyuxia.log")
        return find_panel(s, screenshot("wayland-wait"), 528, 344)
    px, py = s.wait_for(main_panel, 30, "the main window's panel never showed under Wayland", interval=1.0)
    origin = (px - PANEL[0], py - PANEL[1])  # the client area, as if X
    log(f"main window panel at {px},{py}")
    time.sleep(0.5)
    shot = screenshot("wayland-started")
    for k, y in enumerate(SLOT_Y, 1):
        pixels = s.region_pixels(shot, (px + SLOT_X, py + y, *SLOT_SIZE))
        check(any(p != (255, 255, 255) for p in pixels), f"slot {k} is blank under Wayland")
    log("ok: shown under Wayland with page 1 in its slots")
    if headless:
        return

    def wl_clipboard():
        r = subprocess.run(["wl-paste", "--no-newline"], env=wl_env, capture_output=True, timeout=10)
        return r.stdout.decode("utf-8", errors="replace") if r.returncode == 0 else None

    s.click(origin, PANEL, (SLOT_X, SLOT_Y[2], *SLOT_SIZE))
    s.click(origin, PANEL, PREVIEW)
    got = s.wait_for(lambda: wl_clipboard() == items[2] and items[2], 5,
                     f"wl-paste never read slot 3's impression {items[2]!r} (last: {wl_clipboard()!r})")
    log(f"ok: slot 3 copied under Wayland: {got!r}")

    # The feedback window: the compositor places it; it stays above the main window after a press there.
    s.click(origin, PANEL, FEEDBACK_LINK)
    fpanel = s.wait_for(lambda: find_panel(s, s.screenshot("wayland-feedback"), 352, 288), 10,
                        "the feedback window's panel never showed under Wayland", interval=1.0)
    log(f"feedback window panel at {fpanel[0]},{fpanel[1]}")
    fx, fy = fpanel
    # Only where the two overlap would a raised main window hide part of the feedback window.
    check(fx < px + 528 and px < fx + 352 and fy < py + 344 and py < fy + 288,
          "the compositor put the feedback window clear of the main window; the stacking cannot be seen")
    spots = [(px + x, py + y) for x, y in ((20, 330), (500, 330), (20, 20), (500, 20))]
    spot = next(((x, y) for x, y in spots if not (fx - 20 <= x < fx + 372 and fy - 50 <= y < fy + 308)), None)
    check(spot is not None, "the feedback window covers every spot of the main window tried")
    s.press_at(*spot)
    time.sleep(STEP_PAUSE)
    check(find_panel(s, s.screenshot("wayland-after-press"), 352, 288) == fpanel,
          "after a press on the main window the feedback window is no longer whole on top")
    log("ok: the feedback window stays above the main window")


def runner_arguments():
    """The options every e2e runner takes; a runner adds its own and calls parse_runner_arguments."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--site", required=True)
    ap.add_argument("--site-host", required=True, help="the program's built-in host, host:port")
    ap.add_argument("--artifacts", required=True)
    ap.add_argument("--wm", default="openbox", help="window manager of the X session (scripts/xsession.sh --wm)")
    return ap


def parse_runner_arguments(ap):
    args = ap.parse_args()
    host, _, port = args.site_host.rpartition(":")
    if not host:
        host, port = args.site_host, "80"
    args.host, args.port = host, int(port)
    return args


def run_case(args, case, start=None, cleanup=None):
    """Runs case(session) in a fresh session: 0 passed, 1 failed, 77 skipped."""
    # CTest ends a test that runs over its time with SIGTERM: clean up then too.
    def on_term(signum, _frame):
        raise Failure(f"stopped by signal {signum}")
    signal.signal(signal.SIGTERM, on_term)

    s = Session(args)
    try:
        (start or Session.start_display)(s)
        case(s)
    except Skip as e:
        log(f"skipped: {e}")
        return 77
    except Failure as e:
        log(f"FAILED: {e}")
        try:
            if s.env:
                s.screenshot("failure")
        except Failure:
            pass
        return 1
    finally:
        s.stop_all()
        if cleanup:
            cleanup()
    log("passed")
    return 0


def main():
    ap = runner_arguments()
    ap.add_argument("--case", required=True, choices=("main", "unreachable", "stalled", "modal", "hidpi",
                                                      "wayland", "wayland-headless"))
    args = parse_runner_arguments(ap)
    cases = {"main": case_main, "unreachable": case_unreachable, "stalled": case_stalled, "modal": case_modal,
             "hidpi": case_hidpi, "wayland": case_wayland,
             "wayland-headless": lambda session: case_wayland(session, headless=True)}
    return run_case(args, cases[args.case], start=lambda s: s.start_display(
        wm="none" if args.case.startswith("wayland") else None,
        screen={"hidpi": "2560x1600x24", "wayland": "1280x1024x24"}.get(args.case, "1024x768x24")))


if __name__ == "__main__":
    sys.exit(main())
