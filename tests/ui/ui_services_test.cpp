// The window services, the GBK boundary, start-up and shutdown, and the fatal
// error report (run in a child process, since it ends the process).

#include <cstdio>
#include <cstring>

#include <QClipboard>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <QWindow>

#include "core/fatal.h"
#include "fixtures.h"
#include "ui/controls.h"

using namespace qyx;
using namespace qyx::test;

namespace {

// Flags that make main run one of the child bodies instead of the test suite. run_child passes
// exactly one of them, so argc is 2 in the child.
const char kFatalChild[] = "--fatal-child";
const char kThrowingHandlerChild[] = "--throwing-handler-child";

// A window with one control of each kind the services read and write.
WindowDefinition plain_window(int* built = nullptr, std::function<void(QWidget*)> created = {}) {
    // Each call of the builder makes a fresh top-level widget with four named children, one of
    // each kind the services handle. The optional counter lets a test see how often load_window
    // really built it. The created callback is passed through unchanged.
    return WindowDefinition{
        [built] {
            if (built) ++*built;
            auto* window = new QWidget;
            window->resize(200, 100);
            auto* label = new TextLabel(window);
            label->setObjectName(QStringLiteral("标签1"));
            auto* line = new QLineEdit(window);
            line->setObjectName(QStringLiteral("编辑框1"));
            auto* box = new QPlainTextEdit(window);
            box->setObjectName(QStringLiteral("编辑框2"));
            auto* view = new ReadOnlyBox(window);
            view->setObjectName(QStringLiteral("编辑框3"));
            return window;
        },
        std::move(created),
    };
}

// Prints what the error box would show, so the parent test can read it.
void answer_error_box_on_stdout() {
    // Replaces the error box with a printer that flushes at once. The fatal path ends the process
    // without returning, so output left in stdio's buffer would be lost and the parent would read
    // nothing.
    set_error_box([](const QString& caption, const QString& text) {
        std::printf("BOX[%s|%s]\n", caption.toUtf8().constData(), text.toUtf8().constData());
        std::fflush(stdout);
    });
}

// Child process body. A failing browser makes run_program's start-up fail. The atexit hook and the
// RETURNED line are markers the parent expects never to see, which shows the report ends the
// process without a normal exit or return.
int fatal_child(int argc, char** argv) {
    QApplication app(argc, argv);
    Program program;
    FakeWeb fake;
    fake.browser_fails = true;
    program.web = fake.access();
    // Registered before run_program so that an ordinary exit() would print it. Its absence in the
    // output shows the process ended without running atexit handlers.
    std::atexit([] { std::printf("ATEXIT\n"); });
    // run_program installs the real report; only its box is answered here.
    answer_error_box_on_stdout();
    const int code = run_program(program);
    std::printf("RETURNED %d\n", code);
    return code;
}

// Child process body. There is no run_program here, so the report is installed by hand before a
// handler throws. The parent expects the exception message in the box text and no RETURNED line.
int throwing_handler_child(int argc, char** argv) {
    QApplication app(argc, argv);
    install_fatal_report();
    answer_error_box_on_stdout();
    run_handler([] { throw std::runtime_error("boom"); });
    std::printf("RETURNED\n");
    return 0;
}

struct ChildResult {
    int exit_code = 0;
    QString out;
};

// Starts this same test binary again with one flag. Stderr is forwarded into the test log, while
// stdout is captured for the BOX and marker lines. It waits up to 30 s, then reads the exit code
// and all of stdout.
ChildResult run_child(const char* flag) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(flag)});
    child.waitForFinished(30000);
    return {child.exitCode(), QString::fromUtf8(child.readAllStandardOutput())};
}

}  // namespace

class ServicesTest : public QObject {
    Q_OBJECT

private slots:
    // Windows are closed in cleanup, so quitting on the last closed window stays off and the
    // application survives from test to test. The one test that needs it turns it on and off
    // again.
    void initTestCase() {
        register_resources();
        QApplication::setQuitOnLastWindowClosed(false);
    }
    // Each test must leave no window open. If close_all_windows fails here, the test that left one
    // behind fails.
    void cleanup() { QVERIFY(close_all_windows()); }

    // Each row pairs bytes with the text they must decode to. The last two rows are malformed
    // input, and the expected text puts U+FFFD where a sequence cannot be completed.
    void gbk_boundary_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QByteArray() << QString();
        QTest::newRow("ascii") << QByteArray("a&b") << QStringLiteral("a&b");
        QTest::newRow("two-byte") << QByteArray("\xD6\xD0\xCE\xC4") << QStringLiteral("中文");
        QTest::newRow("box drawing") << QByteArray("\xA9\xA6") << QStringLiteral("│");
        QTest::newRow("bad trail byte") << QByteArray("\x81 ab") << (QString(QChar(0xFFFD)) + QStringLiteral(" ab"));
        QTest::newRow("lead byte at the end") << QByteArray("ab\xD6") << (QStringLiteral("ab") + QChar(0xFFFD));
    }
    void gbk_boundary() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        const Text gbk_text = Text::from_bytes(std::string_view(bytes.constData(), bytes.size()));
        QCOMPARE(to_qstring(gbk_text), text);
        // The way back to bytes is checked only for rows without U+FFFD, because a replacement
        // character cannot give back the malformed bytes it stands for.
        if (!text.contains(QChar(0xFFFD))) QCOMPARE(to_text(text), gbk_text);
    }

    void text_gbk_cannot_hold_becomes_a_question_mark() {
        // A character the encoding cannot hold becomes one '?' and its neighbours stay as they
        // are. A null QString gives an absent Text, not an empty one.
        QCOMPARE(to_text(QStringLiteral("a") + QChar(0x263A) + QStringLiteral("b")).str(), std::string("a?b"));
        QVERIFY(to_text(QString()).absent());
    }

    void control_texts() {
        WindowDefinition definition = plain_window();
        QVERIFY(load_window(definition, nullptr, false));
        QWidget* window = open_window(definition);
        for (const QString& name : {QStringLiteral("标签1"), QStringLiteral("编辑框1"), QStringLiteral("编辑框2"),
                                    QStringLiteral("编辑框3")}) {
            // All four control kinds start empty, and empty reads back as absent. Each then gets
            // text with an '&' and must return it unchanged.
            QVERIFY(get_control_text(window, name).absent());  // absent when empty
            set_control_text(window, name, gbk(QStringLiteral("你好&1")));
            QCOMPARE(uni(get_control_text(window, name)), QStringLiteral("你好&1"));
        }
        // What the user types is read back.
        QTest::keyClicks(window->findChild<QLineEdit*>(QStringLiteral("编辑框1")), QStringLiteral("x"));
        // The expected value shows that typing adds after the text that was set, rather than
        // replacing it.
        QCOMPARE(uni(get_control_text(window, QStringLiteral("编辑框1"))), QStringLiteral("你好&1x"));
        // A multi-line box holds lines and gives them back with CR LF.
        set_control_text(window, QStringLiteral("编辑框2"), Text("a\r\nb\r\n\r\nc"));
        // Four blocks: "a", "b", an empty line and "c". The empty line between the two CR LF pairs
        // is kept as a block of its own.
        QCOMPARE(window->findChild<QPlainTextEdit*>(QStringLiteral("编辑框2"))->blockCount(), 4);
        QCOMPARE(get_control_text(window, QStringLiteral("编辑框2")).str(), std::string("a\r\nb\r\n\r\nc"));
        // Lines the user types come back as CR LF; a read-only box gives back exactly what it was given.
        auto* box = window->findChild<QPlainTextEdit*>(QStringLiteral("编辑框2"));
        box->clear();
        QTest::keyClicks(box, QStringLiteral("x"));
        QTest::keyClick(box, Qt::Key_Return);
        QTest::keyClicks(box, QStringLiteral("y"));
        // Return starts a new block, and the read joins blocks with CR LF. That gives "x\r\ny"
        // with no trailing break.
        QCOMPARE(get_control_text(window, QStringLiteral("编辑框2")).str(), std::string("x\r\ny"));
        set_control_text(window, QStringLiteral("编辑框3"), Text("a\nb\r\nc\rd\n"));
        // In the read-only box, LF, CR LF and a lone CR each break a line, so the text shows as
        // five blocks, the last one empty. Reading still returns the original line endings byte
        // for byte.
        QCOMPARE(window->findChild<QPlainTextEdit*>(QStringLiteral("编辑框3"))->blockCount(), 5);
        QCOMPARE(get_control_text(window, QStringLiteral("编辑框3")).str(), std::string("a\nb\r\nc\rd\n"));
        // Writing an absent Text clears the label, and the cleared label reads back as absent.
        set_control_text(window, QStringLiteral("标签1"), Text());
        QVERIFY(get_control_text(window, QStringLiteral("标签1")).absent());
    }

    void clipboard_takes_the_text_and_the_empty_text() {
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->setText(QStringLiteral("old"));
        QVERIFY(set_clipboard_text(gbk(QStringLiteral("复制我"))));
        QCOMPARE(clipboard->text(), QStringLiteral("复制我"));
        // Unlike an absent Text, present_empty is accepted. It replaces the earlier clipboard text
        // with nothing.
        QVERIFY(set_clipboard_text(Text::present_empty()));
        QCOMPARE(clipboard->text(), QString());
    }

    void process_events_runs_what_waits_and_returns() {
        bool ran = false;
        QTimer::singleShot(0, this, [&] { ran = true; });
        // The zero-delay timer is already queued, so it must run during this call. The second call
        // below proves an empty queue does not block.
        process_events();
        QVERIFY(ran);
        process_events();  // an empty queue: returns at once
    }

    // created sees the window before it is shown. A second load of the same definition reuses the
    // open instance instead of building a new one.
    void load_window_builds_one_instance() {
        int built = 0;
        bool visible_at_created = true;
        WindowDefinition definition = plain_window(&built, [&](QWidget* window) { visible_at_created = window->isVisible(); });
        QVERIFY(load_window(definition, nullptr, false));
        QWidget* first = open_window(definition);
        QVERIFY(first && first->isVisible());
        QVERIFY(!visible_at_created);
        QVERIFY(load_window(definition, nullptr, false));
        QCOMPARE(open_window(definition), first);
        QCOMPARE(built, 1);

        first->close();
        // After close(), open_window reports no window even though the widget may still exist. The
        // next load therefore builds a second one.
        QVERIFY(!open_window(definition));  // closed counts as gone even before it is destroyed
        QVERIFY(load_window(definition, nullptr, false));
        QCOMPARE(built, 2);
    }

    void window_that_cannot_be_built() {
        // A builder that returns null makes load_window fail, and nothing is left registered as
        // open.
        WindowDefinition definition{[]() -> QWidget* { return nullptr; }, {}};
        QVERIFY(!load_window(definition, nullptr, false));
        QVERIFY(!open_window(definition));
    }

    void modal_load_disables_the_others_and_restores_them() {
        WindowDefinition enabled_definition = plain_window();
        WindowDefinition disabled_definition = plain_window();
        QVERIFY(load_window(enabled_definition, nullptr, false));
        QVERIFY(load_window(disabled_definition, nullptr, false));
        QWidget* enabled = open_window(enabled_definition);
        QWidget* disabled = open_window(disabled_definition);
        disabled->setEnabled(false);

        WindowDefinition modal_definition = plain_window();
        bool inside = false;
        // This body runs inside the modal load, since load_window with true returns only after the
        // modal window closes. That is why inside can be checked straight after.
        QTimer::singleShot(0, this, [&] {
            QWidget* modal = open_window(modal_definition);
            if (!modal) return;
            // Transient for the window loaded last, modal for the toolkit too.
            inside = !enabled->isEnabled() && !disabled->isEnabled() && modal->isEnabled() &&
                     modal->windowType() == Qt::Dialog && modal->windowModality() == Qt::ApplicationModal &&
                     modal->windowHandle()->transientParent() == disabled->windowHandle();
            enabled->close();  // a disabled window does not close
            modal->close();
        });
        QVERIFY(load_window(modal_definition, nullptr, true));
        QVERIFY(inside);
        // close() was called on it while the modal window held input, yet it is still open,
        // visible and enabled again. The window that was disabled before the load stays disabled,
        // so only what the load took away is restored.
        QVERIFY(window_is_open(enabled) && enabled->isVisible());
        QVERIFY(enabled->isEnabled());
        QVERIFY(!disabled->isEnabled());
    }

    void command_line_is_split_without_a_shell_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QStringList>("expected");
        // The rows show the rules. Spaces separate words and double quotes group them. Shell
        // characters such as ';' arrive as plain text. An empty line starts nothing.
        QTest::newRow("opener") << QStringLiteral("xdg-open http://h:1/?gengduo")
                                << QStringList{QStringLiteral("xdg-open"), QStringLiteral("http://h:1/?gengduo")};
        QTest::newRow("quoted") << QStringLiteral("prog \"a b\" ;rm")
                                << QStringList{QStringLiteral("prog"), QStringLiteral("a b"), QStringLiteral(";rm")};
        QTest::newRow("empty") << QString() << QStringList();
    }
    void command_line_is_split_without_a_shell() {
        QFETCH(QString, line);
        QFETCH(QStringList, expected);
        QStringList started;
        // The starter is swapped for one that records the program and its arguments instead of
        // launching anything. The previous starter is put back after the call.
        ProcessStarter previous = set_process_starter([&](const QString& program, const QStringList& arguments, bool) {
            started << program << arguments;
            return true;
        });
        // run_command_line returns true exactly when the row expects something to start, so the
        // empty row expects false.
        QCOMPARE(run_command_line(gbk(line), false), !expected.isEmpty());
        set_process_starter(previous);
        QCOMPARE(started, expected);
    }

    void command_that_cannot_start_reports_false() {
        // This uses the real starter. A path that does not exist cannot start, and the failure
        // comes back as false.
        QVERIFY(!run_command_line(Text("/nonexistent/qyx-no-such-program"), false));
    }

    void normal_run_ends_with_zero_and_releases_the_page() {
        // With quit-on-last-window on, closing the main window ends run_program's loop. It is
        // switched off right after, before any check, so a failing check cannot leave it on.
        QApplication::setQuitOnLastWindowClosed(true);
        Program program;
        FakeWeb fake;
        fake.page = make_page(100, 70);
        program.web = fake.access();
        bool shown = false;
        QTimer::singleShot(0, this, [&] {
            QWidget* window = open_window(program.main_window);
            shown = window && window->isVisible();
            if (window) window->close();
        });
        const int code = run_program(program);
        QApplication::setQuitOnLastWindowClosed(false);
        QCOMPARE(code, 0);
        QVERIFY(shown);
        QVERIFY(program.ended);
        // After a normal run the page text is released, and exactly one fetch was made.
        QVERIFY(program.page.page_text.absent());
        QCOMPARE(fake.fetched.size(), std::size_t(1));
    }

    void fatal_error_shows_the_box_and_exits_with_minus_one() {
        const ChildResult child = run_child(kFatalChild);
        // An exit status keeps only its low 8 bits, so exiting with -1 reads back as 255.
        QCOMPARE(child.exit_code, 255);
        // Caption and text as the report builds them, with CR LF pairs around the message and a
        // trailing CR LF.
        QVERIFY2(child.out.contains(QStringLiteral("BOX[错误|运行时出错!\r\n\r\n错误信息：载入启动窗口失败\r\n]")),
                 qPrintable(child.out));
        QVERIFY2(!child.out.contains(QStringLiteral("RETURNED")), qPrintable(child.out));
        QVERIFY2(!child.out.contains(QStringLiteral("ATEXIT")), qPrintable(child.out));
    }

    void exception_in_a_handler_is_a_fatal_error() {
        const ChildResult child = run_child(kThrowingHandlerChild);
        QCOMPARE(child.exit_code, 255);
        QVERIFY2(child.out.contains(QStringLiteral("错误信息：boom")), qPrintable(child.out));
        // The exception's message becomes the error text, and the throw ends the process before
        // the RETURNED print.
        QVERIFY(!child.out.contains(QStringLiteral("RETURNED")));
    }
};

int main(int argc, char** argv) {
    // Child flags are checked before an application is made here, since each child builds its own.
    // Only a call with exactly one argument equal to a flag runs a child.
    if (argc == 2 && std::strcmp(argv[1], kFatalChild) == 0) return fatal_child(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], kThrowingHandlerChild) == 0) return throwing_handler_child(argc, argv);
    QApplication app(argc, argv);
    ServicesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "ui_services_test.moc"
