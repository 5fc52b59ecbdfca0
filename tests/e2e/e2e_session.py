"""What every e2e runner shares: the windows' layout, one run's session (a private X session
from scripts/xsession.sh, processes, temporary home, screenshots, input, clipboard, closing with
retries), the site on the program's built-in host, the command line and the case runner.

The runners (desktop_e2e.py, clipboard_e2e.py, a11y_e2e.py) import this module and not each other.
"""

import argparse
import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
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
        # The other-software link opens the browser through xdg-open; a stand-in records the address,
        # and the launch id it inherited, if any.
        self.opened = os.path.join(self.tmp, "xdg-open.txt")
        self.opener_startup_id = os.path.join(self.tmp, "xdg-open-startup-id.txt")
        stub = os.path.join(bindir, "xdg-open")
        with open(stub, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{self.opened}"\n'
                    f'printf "%s\\n" "${{DESKTOP_STARTUP_ID-}}" >> "{self.opener_startup_id}"\n')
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

    # Closing ----------------------------------------------------------------------------

    def close_window(self, wid, title):
        """alt+F4 on a window until it has gone: under load a key can come before the window manager
        has given the window the focus."""
        for _attempt in range(3):
            self.run(["xdotool", "windowactivate", "--sync", wid], check_rc=False)
            self.keys("alt+F4")
            try:
                self.wait_for(lambda: self.gone(title), 4, "closing")
                return
            except Failure:
                log(f"{title!r} is still open after alt+F4; once more")
        raise Failure(f"{title!r} did not close on alt+F4")

    def close_and_expect_exit_zero(self, prog, wid):
        """Closes the main window; tells a close that never happened from a program that does not end."""
        self.close_window(wid, MAIN_TITLE)
        try:
            rc = prog.wait(timeout=15)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end within 15s after its main window had closed")
        check(rc == 0, f"the program ended with exit code {rc}, expected 0")
        log("program ended with exit code 0")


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

def serve_impressions(s):
    """Starts the site with the run's impressions; returns them."""
    items = impressions()
    data = os.path.join(s.tmp, "impressions.txt")
    with open(data, "w", encoding="utf-8") as f:
        f.write("\n".join(items) + "\n")
    start_site(s, data, os.path.join(s.tmp, "site.db"))
    return items


def start_program(s, env=None):
    return s.spawn("qianyuxia", [s.args.program], env=env)


# Running a case ------------------------------------------------------------------------

class Skip(Exception):
    pass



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
