#pragma once
// Window services the handlers and the HTTP routine call: control texts,
// windows (modal or not), the clipboard, process start, the event pump, the
// control skin and the fatal error report. The toolkit stays behind this
// header; services_qt.cpp is the Qt implementation.

#include <functional>

#include <QString>
#include <QStringList>

#include "core/text.h"

class QWidget;

namespace qyx {

// How to build one window. A definition has at most one open instance.
struct WindowDefinition {
    // The window with all its controls, still invisible; nullptr when any
    // part of it cannot be made (everything made so far already destroyed).
    std::function<QWidget*()> build;
    // The created event: runs after build, before the window is first shown.
    std::function<void(QWidget* window)> created;
};

// A label's caption or a text box's content; absent when empty. A read-only
// box gives back exactly what was set; a box the user types into gives its
// line breaks as CR LF.
Text get_control_text(QWidget* window, const QString& control);
void set_control_text(QWidget* window, const QString& control, const Text& text);

// Opens the window centred on the screen by its outer size. A modal load
// disables the program's other windows until this one closes and returns only
// then. The parent is ignored: a modal window is made transient for the open
// window loaded last and gets no task-bar entry.
bool load_window(const WindowDefinition& definition, QWidget* parent, bool modal);
// The open instance of a definition, or nullptr.
QWidget* open_window(const WindowDefinition& definition);
// False once the window has been closed, even before it is destroyed.
bool window_is_open(const QWidget* window);

// Splits the command line into program and arguments and starts it without a shell.
bool run_command_line(const Text& command_line, bool wait);
bool set_clipboard_text(const Text& text);
// At shutdown, while the application object still exists: what the program
// put on the clipboard stays there for pasting after the program has ended.
void keep_clipboard();
// Runs pending events and returns; never waits.
void process_events();
// 1 to 3 switch the flat skin on for every window, present and later; any other value switches it off.
bool apply_skin_style(int style);

// Runs a handler body so that no exception leaves it: one that escapes is a
// condition the program cannot go on from.
void run_handler(const std::function<void()>& body) noexcept;

// Installs the error box and the exit with -1 as core's fatal hook.
void install_fatal_report();

// Test seams: each returns the previous one.
using ErrorBox = std::function<void(const QString& caption, const QString& text)>;
ErrorBox set_error_box(ErrorBox box);
using ProcessStarter = std::function<bool(const QString& program, const QStringList& arguments, bool wait)>;
ProcessStarter set_process_starter(ProcessStarter starter);

// Outer size of a window whose client area has the given size, under a 3-px
// frame and a 27-px caption.
inline constexpr int kFrameWidth = 3;
inline constexpr int kCaptionHeight = 27;

}  // namespace qyx
