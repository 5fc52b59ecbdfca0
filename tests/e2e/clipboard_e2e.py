#!/usr/bin/env python3
"""End-to-end run of the clipboard after the program has ended, on a real X server.

Cases:
  keep     copy, close the main window: exit code 0, and the copied text is still pasteable in every
           text form (no clipboard manager runs); once another client takes the clipboard nothing of
           the program is left running; after an empty copy nothing is kept at all
  manager  a clipboard manager runs: the text goes to it at exit, and no process of the program stays

The X session, the site and the window helpers are e2e_session.py's.
"""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_session as e2e  # noqa: E402
from e2e_session import check, log  # noqa: E402

# The copied impression: ASCII, Latin-1 and CJK, so every text form shows its conversion.
COPIED = "Café 胆大心细 & 说到做到"
LATIN1 = "Café ???? & ????".encode("latin-1")


def program_processes(program):
    """Pids of every running process whose executable is the program."""
    want = os.path.realpath(program)
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe") == want:
                pids.append(int(entry))
        except OSError:
            continue
    return pids


def read_clipboard(s, target):
    """The CLIPBOARD in one target as bytes; None when no one offers it."""
    r = s.run(["xclip", "-o", "-selection", "clipboard", "-t", target], check_rc=False, timeout=5)
    return r.stdout if r.returncode == 0 else None


def targets(s):
    raw = read_clipboard(s, "TARGETS")
    return set(raw.decode().split()) if raw is not None else set()


def copy_impression(s):
    """Starts the site and the program, picks slot 1 (the impression above) and copies it."""
    data = os.path.join(s.tmp, "impressions.txt")
    with open(data, "w", encoding="utf-8") as f:
        f.write("\n".join([COPIED] + [f"第{n}条" for n in range(2, 10)]) + "\n")
    e2e.start_site(s, data, os.path.join(s.tmp, "site.db"))
    s.offer_clipboard("clipboard before the run")
    prog = e2e.start_program(s)
    wid, (ox, oy, _w, _h, _) = s.settled_window(e2e.MAIN_TITLE, 30)
    origin = (ox, oy)
    s.click(origin, e2e.PANEL, (e2e.SLOT_X, e2e.SLOT_Y[0], *e2e.SLOT_SIZE))
    s.click(origin, e2e.PANEL, e2e.PREVIEW)
    check(s.clipboard() == COPIED, f"while running the clipboard holds {s.clipboard()!r}, expected {COPIED!r}")
    return prog, wid


def probe(s, *targets, multiple=False):
    """{target: (type, bytes)} or {target: None} when refused, read by the probe."""
    cmd = [s.args.probe] + (["--multiple"] if multiple else []) + list(targets)
    out = s.run(cmd, timeout=10).stdout.decode()
    got = {}
    for line in out.splitlines():
        parts = line.split(" ")
        if parts[1] == "refused":
            got[parts[0]] = None
        else:
            got[parts[0]] = (parts[1], bytes.fromhex(parts[2]) if parts[1] != "ATOM" else parts[2])
    return got


def expect_forms(s, where, text_form):
    """The copied text in each form a paste target may ask for, with the type each comes in."""
    utf8 = COPIED.encode("utf-8")
    # As xclip reads it.
    for target, want in (("UTF8_STRING", utf8), ("STRING", LATIN1)):
        got = read_clipboard(s, target)
        check(got == want, f"{where}: xclip read {target} as {got!r}, expected {want!r}")
    want = {
        "UTF8_STRING": ("UTF8_STRING", utf8),
        "text/plain;charset=utf-8": ("text/plain;charset=utf-8", utf8),
        "text/plain": ("text/plain", utf8),
        "STRING": ("STRING", LATIN1),
        "TEXT": text_form,  # the owner picks the encoding of TEXT
        "NO_SUCH_FORM": None,
    }
    for multiple in (False, True):
        got = probe(s, *want, multiple=multiple)
        how = "in one MULTIPLE request" if multiple else "one by one"
        check(got == want, f"{where}, {how}: {got!r}, expected {want!r}")
    stamp = probe(s, "TIMESTAMP")["TIMESTAMP"]
    check(stamp is not None and stamp[0] == "INTEGER" and len(stamp[1]) == 4, f"{where}: TIMESTAMP gave {stamp!r}")


def case_keep(s):
    prog, wid = copy_impression(s)
    running = targets(s)
    log(f"targets while running: {sorted(running)}")
    # Qt answers TEXT in Latin-1; the keeper in UTF-8 when Latin-1 cannot hold the text.
    expect_forms(s, "while running", ("TEXT", LATIN1))

    t0 = time.monotonic()
    s.close_and_expect_exit_zero(prog, wid)
    log(f"program ended {time.monotonic() - t0:.2f}s after alt+F4")
    s.screenshot("after-exit")

    expect_forms(s, "after the program ended", ("UTF8_STRING", COPIED.encode("utf-8")))
    kept = targets(s)
    check(running - {"SAVE_TARGETS"} <= kept, f"targets lost at exit: {sorted(running - kept)}")
    holders = program_processes(s.args.program)
    check(len(holders) == 1, f"expected one process keeping the clipboard, found {holders}")
    # Detached: not in the process group of the run's program, no terminal.
    check(os.getsid(holders[0]) == holders[0], "the clipboard keeper is not in a session of its own")
    with open(f"/proc/{holders[0]}/smaps_rollup") as f:
        memory = {k: v.strip() for k, v in (line.split(":", 1) for line in f if ":" in line)}
    log(f"ok: text kept by pid {holders[0]} (resident {memory.get('Rss')}, private "
        f"{memory.get('Private_Dirty')} dirty) after exit, targets {sorted(kept)}")

    # Another program takes the clipboard: the keeper goes at once.
    s.offer_clipboard("taken by another program")
    s.wait_for(lambda: not program_processes(s.args.program), 5,
               "a process of the program is still running after another program took the clipboard")
    check(s.clipboard() == "taken by another program", "the other program's text is not on the clipboard")
    log("ok: nothing of the program runs once another program owns the clipboard")

    # An empty copy replaces the other program's text, and nothing stays behind to hold it.
    s.run(["xdotool", "mousemove", "0", "0"])  # a --sync move to where the pointer already is never ends
    prog = e2e.start_program(s)
    wid, (ox, oy, _w, _h, _) = s.settled_window(e2e.MAIN_TITLE, 30)
    s.click((ox, oy), e2e.PANEL, e2e.PREVIEW)
    check(s.clipboard() in ("", None), "copying the empty preview did not empty the clipboard")
    s.close_and_expect_exit_zero(prog, wid)
    check(s.clipboard() in ("", None), f"after an empty copy and exit the clipboard holds {s.clipboard()!r}")
    check(not program_processes(s.args.program), "a process of the program stays after an empty copy")
    log("ok: an empty copy leaves nothing running")


def case_manager(s):
    manager_log = os.path.join(s.tmp, "manager.txt")
    manager = s.spawn("fake-manager", [s.args.manager, manager_log])
    s.wait_for(lambda: os.path.exists(manager_log), 5, "the fake clipboard manager did not start")
    prog, wid = copy_impression(s)
    s.close_and_expect_exit_zero(prog, wid)
    s.wait_for(lambda: "saved" in open(manager_log).read(), 5, "the clipboard manager got no SAVE_TARGETS request")
    got = read_clipboard(s, "UTF8_STRING")
    check(got == COPIED.encode("utf-8"), f"after exit the manager offers {got!r}, expected {COPIED!r}")
    check(not program_processes(s.args.program), "a process of the program runs although a manager took the text")
    check(manager.poll() is None, "the fake clipboard manager ended")
    log("ok: the text went to the clipboard manager at exit")


def main():
    ap = e2e.runner_arguments()
    ap.add_argument("--manager", help="the fake clipboard manager (case manager)")
    ap.add_argument("--probe", required=True, help="reads the clipboard per target with its type")
    ap.add_argument("--case", choices=("keep", "manager"), required=True)
    args = e2e.parse_runner_arguments(ap)

    def end_keepers():
        # A keeper left by a failed run ends with its display; make sure of it.
        for pid in program_processes(args.program):
            try:
                if os.getsid(pid) == pid:
                    os.kill(pid, signal.SIGTERM)
            except OSError:
                pass

    return e2e.run_case(args, {"keep": case_keep, "manager": case_manager}[args.case], cleanup=end_keepers)


if __name__ == "__main__":
    sys.exit(main())
