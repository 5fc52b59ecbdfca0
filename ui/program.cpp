#include "ui/program.h"

#include <QApplication>
#include <QDir>

#include "core/fatal.h"
#include "ui/accessibility.h"
#include "ui/gbk.h"
#include "ui/windows.h"

// Q_INIT_RESOURCE must stand outside any namespace; the library is static, so
// its resources are not registered by themselves.
static void init_resources() {
    Q_INIT_RESOURCE(resources);
}

namespace qyx {

void register_resources() {
    init_resources();
}

void define_windows(Program& program) {
    program.main_window = main_window_definition(program);
    program.feedback_window = feedback_window_definition(program.web);
}

int run_program(Program& program) {
    register_resources();
    install_fatal_report();
    install_accessibility();
    QDir::setCurrent(QCoreApplication::applicationDirPath());

    // The end-of-program hook: runs once, at shutdown, and releases the page.
    auto end_of_program = [&program] {
        if (program.ended) return;
        program.ended = true;
        program.page.page_text = Text();
    };

    QApplication::setWindowIcon(program_icon());
    // Lets Wayland compositors and task bars match the windows to the installed desktop entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("cn.qianyuxia.Desktop"));
    define_windows(program);
    if (!load_window(program.main_window, nullptr, false)) fatal_error(to_text(QStringLiteral("载入启动窗口失败")));

    const int code = QApplication::exec();
    end_of_program();
    return code;
}

}  // namespace qyx
