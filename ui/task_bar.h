#pragma once
// Keeps a window out of the task bar and pagers where the window system has
// such a hint (X11: _NET_WM_STATE_SKIP_TASKBAR and _SKIP_PAGER). Qt has no
// flag for it. Elsewhere, as on Wayland, a window with a transient parent is
// left out by the shell itself, and this does nothing.

class QWidget;

namespace qyx {

// Call before the window is first shown.
void keep_off_task_bar(QWidget* window);

}  // namespace qyx
