#!/usr/bin/env python3
"""End-to-end run of the desktop program on Qt's Wayland plugin under weston.

Cases:
  wayland      nested in an X session without a window manager, whose input xdotool drives: shown,
               slots filled, a slot copied (read with wl-paste), and the feedback window stays above
               the main window; skipped (exit 77) without weston, the plugin or wl-clipboard
  wayland-headless
               the same under weston's headless back end, as far as it goes without input devices:
               shown, slots filled (read with weston-screenshooter)

The session, the site and the runner are e2e_session.py's.
"""

import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_session import (  # noqa: E402
    FEEDBACK_LINK, PANEL, PREVIEW, SLOT_SIZE, SLOT_X, SLOT_Y, STEP_PAUSE, Skip, check, log,
    parse_runner_arguments, run_case, runner_arguments, serve_impressions)


def qt_wayland_plugin():
    for d in ("/usr/lib/x86_64-linux-gnu/qt6/plugins/platforms", "/usr/lib/qt6/plugins/platforms",
              "/usr/lib/aarch64-linux-gnu/qt6/plugins/platforms"):
        if os.path.exists(os.path.join(d, "libqwayland-generic.so")):
            return True
    return False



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


def main():
    ap = runner_arguments()
    ap.add_argument("--case", required=True, choices=("wayland", "wayland-headless"))
    args = parse_runner_arguments(ap)
    headless = args.case == "wayland-headless"
    return run_case(args, lambda s: case_wayland(s, headless=headless),
                    start=lambda s: s.start_display(wm="none", screen="1280x1024x24"))


if __name__ == "__main__":
    sys.exit(main())
