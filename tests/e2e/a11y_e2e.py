#!/usr/bin/python3
"""End-to-end run of what a screen reader sees of the program, over AT-SPI.

Starts a private D-Bus session bus (the AT-SPI bus is activated on it), the X
session and the site of e2e_session.py, and the program with accessibility
switched on. Reads the accessible tree: every control's name and role, the
press action of the links and of the preview box; presses a slot and the
preview through AT-SPI and checks what the windows then show, the name-change
event of the hint label, the clipboard, the feedback window's fields and its
modal state, and the exit code.

Needs the system Python: Debian's python3-gi and gir1.2-atspi-2.0 are for it.
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_session as e2e  # noqa: E402
from e2e_session import check, log  # noqa: E402

ITEMS = [f"第{n}条 无障碍印象" for n in range(1, 21)]


def start_bus(s):
    """A session bus of this run only; its address goes to the program and to this script."""
    bus = s.spawn("dbus", ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                  stdout=subprocess.PIPE)
    line = s.wait_for(lambda: bus.stdout.readline().decode().strip(), 10, "dbus-daemon gave no address")
    s.env["DBUS_SESSION_BUS_ADDRESS"] = line
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = line
    os.environ["DISPLAY"] = s.display
    log(f"session bus {line}")


def at_spi():
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi, GLib
    return Atspi, GLib


def descendants(obj):
    for i in range(obj.get_child_count()):
        child = obj.get_child_at_index(i)
        if child is not None:
            yield child
            yield from descendants(child)


def find_app(Atspi, name):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == name:
            return app
    return None


def actions(obj):
    if "Action" not in obj.get_interfaces():
        return []
    return [Atspi.Action.get_action_name(obj, i) for i in range(Atspi.Action.get_n_actions(obj))]


def press(obj):
    names = actions(obj)
    check("Press" in names, f"{obj.get_name()!r} offers no Press action ({names})")
    Atspi.Action.do_action(obj, names.index("Press"))


def text_of(obj):
    return Atspi.Text.get_text(obj, 0, -1)


def pump(GLib, seconds, until):
    """Runs the GLib main context (AT-SPI events arrive through it) until until() holds."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        while context.pending():
            context.iteration(False)
        if until():
            return True
        time.sleep(0.05)
    return until()


def top_window(app, title):
    """The application's window with this title (its direct child: a link may bear the same name)."""
    for i in range(app.get_child_count()):
        w = app.get_child_at_index(i)
        if w is not None and w.get_name() == title:
            return w
    return None


def snapshot(window):
    """(role name, name) of every control under a window, in tree order."""
    return [(o.get_role_name(), o.get_name()) for o in descendants(window)]


def by_name(window, name, role=None):
    for o in descendants(window):
        if o.get_name() == name and (role is None or o.get_role_name() == role):
            return o
    return None


def case_tree(s):
    global Atspi
    data = os.path.join(s.tmp, "impressions.txt")
    with open(data, "w", encoding="utf-8") as f:
        f.write("\n".join(ITEMS) + "\n")
    e2e.start_site(s, data, os.path.join(s.tmp, "site.db"))
    start_bus(s)
    Atspi, GLib = at_spi()

    env = dict(s.env, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
    prog = s.spawn("qianyuxia", [s.args.program], env=env)
    wid, _ = s.settled_window(e2e.MAIN_TITLE, 30)
    app = s.wait_for(lambda: find_app(Atspi, os.path.basename(s.args.program)), 15,
                     "the program did not appear on the AT-SPI bus")
    main = s.wait_for(lambda: top_window(app, e2e.MAIN_TITLE), 10, "no accessible main window")
    check(main.get_role_name() == "frame", f"the main window's role is {main.get_role_name()!r}, expected frame")

    # Names and roles of everything a screen reader meets.
    tree = snapshot(main)
    log(f"accessible tree: {tree}")
    expected = [("link", ITEMS[k]) for k in range(7)] + [
        ("link", "上一条"), ("link", "下一条"), ("link", "在线反馈"), ("link", "更多软件"),
        ("label", "选择右边标签显示好友印象，点击图片里的好友印象复制"), ("label", "提示："), ("label", "结果："),
        ("image", "名片预览"), ("separator", ""),
    ]
    for entry in expected:
        check(entry in tree, f"{entry} is not in the accessible tree")
    nameless_labels = [e for e in tree if e[0] in ("label", "link") and not e[1]]
    check(not nameless_labels, f"labels without a name: {nameless_labels}")
    previews = [o for o in descendants(main) if o.get_role_name() == "text"]
    check(len(previews) == 1, f"expected one text object (the preview box), found {len(previews)}")
    preview = previews[0]
    check(preview.get_name() == "好友印象预览", f"the preview box is named {preview.get_name()!r}")
    check(preview.get_state_set().contains(Atspi.StateType.READ_ONLY), "the preview box is not read-only")
    check(not main.get_state_set().contains(Atspi.StateType.MODAL), "the main window says it is modal")
    check(text_of(preview) == "", f"the preview box starts with {text_of(preview)!r}")
    for role, name in expected[:11]:
        check(actions(by_name(main, name, role)) == ["Press"], f"{name!r} offers {actions(by_name(main, name, role))}")
    check(actions(by_name(main, "提示：", "label")) == [], "a plain label offers an action")
    log("ok: names, roles and actions")

    # Press slot 3 as a screen reader does: the preview shows its text, the hint says so, and the
    # hint's new name is announced.
    renamed = []
    listener = Atspi.EventListener.new(lambda event: renamed.append(event.source.get_name()))
    listener.register("object:property-change:accessible-name")
    hint = by_name(main, "提示：", "label")
    press(by_name(main, ITEMS[2], "link"))
    want_hint = "提示：您复制了第 3 行标签内容"
    check(pump(GLib, 5, lambda: text_of(preview) == ITEMS[2]),
          f"after pressing slot 3 the preview shows {text_of(preview)!r}, expected {ITEMS[2]!r}")
    check(hint.get_name() == want_hint, f"the hint label reads {hint.get_name()!r}")
    check(pump(GLib, 5, lambda: want_hint in renamed), f"no name-change event for the hint label (saw {renamed})")
    log("ok: slot pressed over AT-SPI")

    # Pressing the preview copies, as a click does.
    press(preview)
    s.wait_for(lambda: s.clipboard() == ITEMS[2], 5, "pressing the preview over AT-SPI did not copy its text")
    result = by_name(main, "结果：成功复制好友印象，可以在QQ上粘贴了", "label")
    check(result is not None, "the result label did not change after the copy")

    # Paging over AT-SPI: slot 1 becomes item 8.
    press(by_name(main, "下一条", "link"))
    check(pump(GLib, 5, lambda: by_name(main, ITEMS[7], "link") is not None), "next over AT-SPI did not page")

    # The feedback link: the action answers at once, the modal window opens, its fields bear their captions.
    press(by_name(main, "在线反馈", "link"))
    fwid, _ = s.settled_window(e2e.FEEDBACK_TITLE, 10)
    dialog = s.wait_for(lambda: top_window(app, e2e.FEEDBACK_TITLE), 10, "no accessible feedback window")
    check(dialog.get_role_name() == "dialog", f"the feedback window's role is {dialog.get_role_name()!r}")
    check(dialog.get_state_set().contains(Atspi.StateType.MODAL), "the feedback window does not say it is modal")
    fields = [(o.get_role_name(), o.get_name()) for o in descendants(dialog) if o.get_role_name() == "text"]
    check(fields == [("text", "姓名或QQ："), ("text", "留言内容：")], f"feedback fields: {fields}")
    # The main window takes no press while the modal window is open, over AT-SPI neither.
    press(by_name(main, "下一条", "link"))
    time.sleep(0.5)
    check(by_name(main, ITEMS[7], "link") is not None, "the main window paged while the feedback window was open")
    s.close_window(fwid, e2e.FEEDBACK_TITLE)
    log("ok: feedback window over AT-SPI")
    s.close_and_expect_exit_zero(prog, wid)


def main():
    args = e2e.parse_runner_arguments(e2e.runner_arguments())
    return e2e.run_case(args, case_tree)


if __name__ == "__main__":
    sys.exit(main())
