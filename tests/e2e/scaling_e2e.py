#!/usr/bin/env python3
"""End-to-end run of the desktop program on a scaled X screen.

Cases:
  hidpi        QT_SCALE_FACTOR=2: the window is twice the size and the card comes from its 2x picture
  fractional   QT_SCALE_FACTOR 1.25, 1.5 and 1.75: the window is scaled, and the one-pixel lines stay
               whole: the card picture's right border, the send button's top edge, and the underlines
               of 上一条 and 下一条 equally thick

The session, the site and the runner are e2e_session.py's.
"""

import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_session import (  # noqa: E402
    FB_PANEL, FB_SEND, FEEDBACK_LINK, FEEDBACK_TITLE, HERE, MAIN_CLIENT, MAIN_TITLE, NEXT, PANEL, PREVIOUS,
    check, log, parse_runner_arguments, require_free_port, run_case, runner_arguments, serve_impressions,
    start_program)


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
    s.close_and_expect_exit_zero(prog, wid)


# Fractional scales, and the spots where a one-pixel line used to fall between device pixels.
FRACTIONAL_SCALES = (1.25, 1.5, 1.75)
CARD = (PANEL[0] + 24, PANEL[1] + 48, 272, 168)   # the card picture with its border, in the client area
SEND = (FB_PANEL[0] + FB_SEND[0], FB_PANEL[1] + FB_SEND[1], FB_SEND[2], FB_SEND[3])
SKIN_FRAME = (123, 158, 189)  # the button's outline
LINK_TEXT_WIDTH = 36          # three 12-px characters, as wide as their underline


def on_device(v, scale):
    """A logical coordinate on the device pixel grid, rounded half up as Qt rounds a widget's clip."""
    return math.floor(v * scale + 0.5)


def device_rect(origin, rect, scale):
    x, y, w, h = rect
    left, top = on_device(x, scale), on_device(y, scale)
    return (origin[0] + left, origin[1] + top, on_device(x + w, scale) - left, on_device(y + h, scale) - top)


def rows_of(s, shot, rect):
    pixels = s.region_pixels(shot, rect)
    return [pixels[i:i + rect[2]] for i in range(0, len(pixels), rect[2])]


def right_border_present(s, shot, origin, scale):
    """Some column at the card's right edge is black from top to bottom (leaving out the corners)."""
    x, y, w, h = device_rect(origin, CARD, scale)
    band = (x + w - 4, y + 8, 5, h - 16)
    columns = list(zip(*rows_of(s, shot, band)))
    return any(all(max(p) <= 40 for p in column) for column in columns)


def top_edge_present(s, shot, origin, scale):
    """Some row at the send button's top edge is the outline colour from end to end (leaving out the corners)."""
    x, y, w, _h = device_rect(origin, SEND, scale)
    band = (x + 6, y - 2, w - 12, 5)
    return any(all(all(abs(a - b) <= 8 for a, b in zip(p, SKIN_FRAME)) for p in row)
               for row in rows_of(s, shot, band))


def underline_rows(s, shot, origin, link, scale):
    """How many device rows of the link are an unbroken red line as wide as its text, nearly."""
    rect = device_rect(origin, (PANEL[0] + link[0], PANEL[1] + link[1], link[2], link[3]), scale)
    need = 0.8 * LINK_TEXT_WIDTH * scale
    count = 0
    for row in rows_of(s, shot, rect):
        run = longest = 0
        for r, g, b in row:
            run = run + 1 if (r >= 200 and g <= 90 and b <= 90) else 0
            longest = max(longest, run)
        count += longest >= need
    return count


def case_fractional(s):
    serve_impressions(s)
    for scale in FRACTIONAL_SCALES:
        s.env["QT_SCALE_FACTOR"] = str(scale)
        prog = start_program(s)
        wid, (ox, oy, w, h, _) = s.settled_window(MAIN_TITLE, 60)
        want = (on_device(MAIN_CLIENT[0], scale), on_device(MAIN_CLIENT[1], scale))
        check((w, h) == want, f"at scale {scale} the client area is {w}x{h}, expected {want[0]}x{want[1]}")
        shot = s.screenshot(f"scale-{scale}-main")
        check(right_border_present(s, shot, (ox, oy), scale),
              f"at scale {scale} the card picture has no right border line ({shot})")
        previous = underline_rows(s, shot, (ox, oy), PREVIOUS, scale)
        following = underline_rows(s, shot, (ox, oy), NEXT, scale)
        check(previous > 0 and following > 0, f"at scale {scale} a link has no underline: 上一条 {previous} rows, "
                                             f"下一条 {following} rows ({shot})")
        check(previous == following, f"at scale {scale} the underline of 上一条 is {previous} device pixels "
                                     f"thick, that of 下一条 {following} ({shot})")

        link = device_rect((ox, oy), (PANEL[0] + FEEDBACK_LINK[0], PANEL[1] + FEEDBACK_LINK[1],
                                      *FEEDBACK_LINK[2:]), scale)
        s.press_at(link[0] + link[2] // 2, link[1] + link[3] // 2)
        fwid, (fx, fy, _fw, _fh, _) = s.settled_window(FEEDBACK_TITLE, 10)
        fshot = s.screenshot(f"scale-{scale}-feedback")
        check(top_edge_present(s, fshot, (fx, fy), scale),
              f"at scale {scale} the send button's top edge is missing ({fshot})")
        s.close_window(fwid, FEEDBACK_TITLE)
        s.close_and_expect_exit_zero(prog, wid)
        log(f"ok: scale {scale}: card border, button edge, underlines {previous} = {following} rows")


def main():
    ap = runner_arguments()
    ap.add_argument("--case", required=True, choices=("hidpi", "fractional"))
    args = parse_runner_arguments(ap)
    cases = {"hidpi": (case_hidpi, "2560x1600x24"), "fractional": (case_fractional, "1280x1024x24")}
    case, screen = cases[args.case]
    return run_case(args, case, start=lambda s: s.start_display(screen=screen))


if __name__ == "__main__":
    sys.exit(main())
