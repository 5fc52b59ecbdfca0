// Wires the windows to the real web access and runs the program.

#include <cstring>

#include <QApplication>

#include "net/feedback.h"
#include "net/http.h"
#include "ui/clipboard_holder.h"
#include "ui/hidden_browser.h"
#include "ui/program.h"
#include "ui/services.h"

int main(int argc, char** argv) {
    // The keeper of the clipboard text after a run has ended: no Qt, no window.
    if (argc == 2 && std::strcmp(argv[1], qyx::kHoldClipboardArgument) == 0) return qyx::run_clipboard_holder();

    QApplication app(argc, argv);
    qyx::http_settings().event_pump = qyx::process_events;

    qyx::Program program;
    program.web.fetch = [](const qyx::Text& url) { return qyx::http_request(url); };
    program.web.send_feedback = qyx::send_feedback;
    program.web.open_hidden_page = [](QObject* parent, const qyx::Text& address) -> QObject* {
        return new qyx::HiddenBrowser(parent, address);
    };

    const int code = qyx::run_program(program);
    qyx::http_shutdown();
    qyx::keep_clipboard();
    return code;
}
