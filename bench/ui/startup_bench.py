#!/usr/bin/env python3
"""Start-up time and peak memory of the desktop program against a floor.

The floor is a minimal Qt window that does one curl GET of the same page before
it shows itself. Both run on Xvfb + openbox with the page served on loopback by
the site server; start-up time is from launch to the MapNotify of the window's
frame (read from the X server's events, not polled), peak memory is the maximum
resident set size that /usr/bin/time -v reports. Each program runs one
unmeasured warm-up, then --runs times, alternating.

usage: startup_bench.py --program P --floor F --site S --site-host HOST:PORT [--runs N]
"""

import argparse
import ctypes
import ctypes.util
import os
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    """Runs in each child before exec: if this script is killed outright, its children go too."""
    _libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


TITLE = "签语匣 桌面版 1.0"
FLOOR_TITLE = "qyx startup floor"
PAGE_PATH = "/list/xiaohua/1.html"

MAP_NOTIFY = 19
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19


class X:
    """Just enough Xlib, through ctypes, to see top-level windows being mapped."""

    def __init__(self, display):
        self.lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.lib.XDefaultRootWindow.restype = ctypes.c_ulong
        self.lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.lib.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        self.lib.XConnectionNumber.argtypes = [ctypes.c_void_p]
        self.lib.XPending.argtypes = [ctypes.c_void_p]
        self.lib.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        self.lib.XFlush.argtypes = [ctypes.c_void_p]
        self.lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.dpy = self.lib.XOpenDisplay(display.encode())
        if not self.dpy:
            raise SystemExit(f"cannot open display {display}")
        root = self.lib.XDefaultRootWindow(self.dpy)
        self.lib.XSelectInput(self.dpy, root, SUBSTRUCTURE_NOTIFY_MASK)
        self.lib.XFlush(self.dpy)
        self.fd = self.lib.XConnectionNumber(self.dpy)
        self.event = (ctypes.c_long * 24)()

    def drain(self):
        while self.lib.XPending(self.dpy):
            self.lib.XNextEvent(self.dpy, self.event)

    def wait_map(self, timeout):
        """Time of the next map of a managed (not override-redirect) top-level window, or None."""
        deadline = time.monotonic() + timeout
        while True:
            while self.lib.XPending(self.dpy):
                self.lib.XNextEvent(self.dpy, self.event)
                now = time.monotonic()
                raw = bytes(self.event)
                etype = int.from_bytes(raw[0:4], "little")
                override = int.from_bytes(raw[48:52], "little")
                if etype == MAP_NOTIFY and not override:
                    return now
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            select.select([self.fd], [], [], left)

    def close(self):
        self.lib.XCloseDisplay(self.dpy)


def start_display(env, procs):
    """A private X session with openbox from scripts/xsession.sh; sets DISPLAY in env."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "xsession.sh")
    p = subprocess.Popen([script, "--wm", "openbox"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         start_new_session=True, preexec_fn=_die_with_parent)
    procs.append(p)
    ready, _, _ = select.select([p.stdout], [], [], 20)
    line = p.stdout.readline().decode().strip() if ready else ""
    if not line.startswith("DISPLAY="):
        raise SystemExit(f"the X session did not start (xsession.sh said {line!r})")
    env["DISPLAY"] = line.split("=", 1)[1]


def stop(p, timeout=5):
    if p.poll() is None:
        try:
            os.killpg(p.pid, signal.SIGTERM)
            p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait(timeout=timeout)
        except ProcessLookupError:
            pass


def start_site(args, tmp, procs):
    with socket.socket() as s:
        s.settimeout(1)
        if s.connect_ex((args.host, args.port)) == 0:
            raise SystemExit(f"{args.host}:{args.port} (the program's built-in site host) is already in use")
    p = subprocess.Popen([args.site, "--listen", f"{args.host}:{args.port}", "--db", os.path.join(tmp, "site.db")],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         start_new_session=True, preexec_fn=_die_with_parent)
    procs.append(p)
    os.set_blocking(p.stdout.fileno(), False)
    seen = b""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if p.poll() is not None:
            raise SystemExit(f"the site server exited with {p.returncode}")
        seen += p.stdout.read() or b""
        if b"listening on" in seen:
            return
        time.sleep(0.05)
    raise SystemExit("the site server did not start listening")


def one_run(cmd, title, env, x, tmp):
    """(seconds to the window's map, peak RSS in KiB) of one launch."""
    report = os.path.join(tmp, "time.txt")
    x.drain()
    t0 = time.monotonic()
    p = subprocess.Popen(["/usr/bin/time", "-v", "-o", report, *cmd], env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         start_new_session=True, preexec_fn=_die_with_parent)
    mapped = x.wait_map(60)
    if mapped is None:
        stop(p)
        raise SystemExit(f"{cmd[0]}: no window was mapped within 60s")
    time.sleep(1.0)  # let it paint and settle, so the peak covers a shown window
    # Close it the way a user does, through the window manager. Found by its title and activated
    # first: on a loaded machine the key could otherwise come before the window has the focus.
    try:
        subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name",
                        "^" + title.replace(".", "\\.") + "$", "windowactivate", "--sync"],
                       env=env, capture_output=True, timeout=20)
    except subprocess.TimeoutExpired:
        pass  # reported below: it will not have ended
    subprocess.run(["xdotool", "key", "alt+F4"], env=env, capture_output=True, timeout=10)
    try:
        p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        stop(p)
    rss = None
    with open(report) as f:
        for line in f:
            if "Maximum resident set size" in line:
                rss = int(line.rsplit(":", 1)[1])
    if rss is None:
        raise SystemExit(f"{cmd[0]}: /usr/bin/time gave no peak memory (not closed by alt+F4 within 10s?)")
    return mapped - t0, rss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--floor", required=True)
    ap.add_argument("--site", required=True)
    ap.add_argument("--site-host", required=True)
    ap.add_argument("--runs", type=int, default=9)
    args = ap.parse_args()
    host, _, port = args.site_host.rpartition(":")
    args.host, args.port = (host, int(port)) if host else (args.site_host, 80)
    if not os.access("/usr/bin/time", os.X_OK):
        raise SystemExit("/usr/bin/time is missing (QYX_BENCH_DEPS=1 scripts/deps.sh installs it)")

    tmp = tempfile.mkdtemp(prefix="qyx-bench-ui-")
    home = os.path.join(tmp, "home")
    runtime = os.path.join(tmp, "runtime")
    for d in (home, runtime):
        os.makedirs(d, mode=0o700)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QT_", "XDG_", "DBUS_", "WAYLAND"))}
    env.update(HOME=home, XDG_RUNTIME_DIR=runtime, LANG="C.UTF-8", QT_QPA_PLATFORM="xcb")
    procs = []
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        start_display(env, procs)
        start_site(args, tmp, procs)
        x = X(env["DISPLAY"])
        url = f"http://{args.host}:{args.port}{PAGE_PATH}"
        subjects = {
            "qianyuxia": ([args.program], TITLE),
            "floor": ([args.floor, url, FLOOR_TITLE], FLOOR_TITLE),
            "floor+text": ([args.floor, url, FLOOR_TITLE, "--text"], FLOOR_TITLE),
        }
        results = {name: [] for name in subjects}
        for name, (cmd, title) in subjects.items():
            one_run(cmd, title, env, x, tmp)  # warm-up: page cache, font cache
        for i in range(args.runs):
            order = list(subjects) if i % 2 == 0 else list(reversed(subjects))
            for name in order:
                results[name].append(one_run(*subjects[name], env, x, tmp))
        x.close()
    finally:
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"start-up to window mapped, and peak RSS; {args.runs} runs each, page on {args.host}:{args.port}")
    print(f"{'':10} {'median ms':>10} {'min ms':>8} {'max ms':>8} {'peak RSS MiB (median)':>22}")
    med, low = {}, {}
    for name, runs in results.items():
        ms = [t * 1000 for t, _ in runs]
        rss = [r / 1024 for _, r in runs]
        med[name] = (statistics.median(ms), statistics.median(rss))
        low[name] = min(ms)
        print(f"{name:10} {med[name][0]:10.1f} {min(ms):8.1f} {max(ms):8.1f} {med[name][1]:22.1f}")
    for floor in ("floor", "floor+text"):
        t_ratio = med["qianyuxia"][0] / med[floor][0]
        t_low = low["qianyuxia"] / low[floor]
        m_ratio = med["qianyuxia"][1] / med[floor][1]
        # On a shared machine the minimum is the steadier figure for time.
        print(f"ratio to {floor}: time {t_ratio:.2f}x (median), {t_low:.2f}x (min); memory {m_ratio:.2f}x "
              "(target: within 1.3x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
