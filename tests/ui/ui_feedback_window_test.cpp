// The feedback window: layout, keyboard, the send handler with a fake send,
// a close during a send, and the skin it switches on.

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include "fixtures.h"
#include "ui/control_names.h"
#include "ui/controls.h"
#include "ui/skin.h"
#include "ui/windows.h"

using namespace qyx;
using namespace qyx::test;

class FeedbackWindowTest : public QObject {
    Q_OBJECT

    FakeWeb fake_;
    std::unique_ptr<Program> program_;

    // The feedback window, loaded without the modal loop so the test can drive it.
    QWidget* open_feedback() {
        fake_ = FakeWeb();
        program_ = std::make_unique<Program>();
        program_->web = fake_.access();
        define_windows(*program_);
        if (!load_window(program_->feedback_window, nullptr, false)) return nullptr;
        QWidget* window = open_window(program_->feedback_window);
        if (window) {
            window->activateWindow();
            QApplication::setActiveWindow(window);
        }
        return window;
    }
    static QWidget* control(QWidget* window, const QString& name) { return window->findChild<QWidget*>(name); }
    static QString text_of(QWidget* window, const QString& name) { return uni(get_control_text(window, name)); }
    static QString result(QWidget* window) { return text_of(window, feedback_controls::kResult); }
    static void click_send(QWidget* window) {
        QTest::mouseClick(control(window, feedback_controls::kSend), Qt::LeftButton);
    }

private slots:
    void initTestCase() {
        register_resources();
        // A closed last window must not end the loops of later tests.
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void cleanup() {
        // Each test leaves the skin scheme at 0 again. Opening the feedback window switches it to
        // 1, as the skin test checks.
        QVERIFY(close_all_windows());
        apply_skin_style(0);
    }

    void layout_matches_the_table() {
        QWidget* window = open_feedback();
        QVERIFY(window);
        QCOMPARE(window->windowTitle(), QStringLiteral("在线反馈"));
        // The window has a fixed size: the minimum equals the maximum, so it cannot be resized.
        QCOMPARE(window->size(), QSize(368, 312));
        QCOMPARE(window->minimumSize(), window->maximumSize());
        QCOMPARE(window->windowType(), Qt::Dialog);
        QVERIFY(!(window->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
        QVERIFY(window->windowFlags() & Qt::WindowCloseButtonHint);
        QCOMPARE(window->palette().color(QPalette::Window), QColor(236, 236, 236));
        const QRect screen = window->screen()->geometry();
        // The expected position centres a 374 by 345 box rather than the 368 by 312 size. On a
        // 1920 by 1080 screen that is (773, 367), because integer division drops the half pixel.
        QCOMPARE(window->pos(), QPoint((screen.width() - 374) / 2, (screen.height() - 345) / 2));

        struct Row { QString name; QRect geometry; QString text; };
        // Top of the stacking order first.
        const QList<Row> table = {
            {QStringLiteral("标签3"), {17, 255, 112, 16}, QStringLiteral("结果：等待发送")},
            {QStringLiteral("按钮1"), {208, 245, 112, 29}, QStringLiteral("确定发送")},
            {QStringLiteral("编辑框2"), {80, 64, 248, 168}, QString()},
            {QStringLiteral("标签2"), {16, 56, 80, 24}, QStringLiteral("留言内容：")},
            {QStringLiteral("编辑框1"), {80, 20, 248, 20}, QString()},
            {QStringLiteral("标签1"), {16, 18, 80, 24}, QStringLiteral("姓名或QQ：")},
        };
        QWidget* panel = control(window, QStringLiteral("外形框1"));
        QVERIFY(dynamic_cast<ShapePanel*>(panel));
        QCOMPARE(panel->geometry(), QRect(8, 14, 352, 288));
        QStringList stacking;
        // children() lists the widgets bottom-most first. Prepending each named child turns the
        // list top-first, to match the table. Unnamed children are skipped.
        for (QObject* child : panel->children()) {
            if (!child->objectName().isEmpty()) stacking.prepend(child->objectName());
        }
        QStringList expected;
        for (const Row& row : table) {
            expected << row.name;
            QWidget* widget = control(window, row.name);
            QVERIFY2(widget && widget->parentWidget() == panel, qPrintable(row.name));
            QCOMPARE(widget->geometry(), row.geometry);
            QVERIFY(widget->isVisible() && widget->isEnabled());
            // The button's caption is read from QPushButton. The labels and edits are read through
            // get_control_text.
            if (auto* button = qobject_cast<QPushButton*>(widget)) {
                QCOMPARE(button->text(), row.text);
                // Neither default nor autoDefault is set, so Return and Enter cannot press the
                // button. The keyboard test below relies on this.
                QVERIFY(!button->isDefault() && !button->autoDefault());
            } else {
                QCOMPARE(text_of(window, row.name), row.text);
            }
        }
        QCOMPARE(stacking, expected);

        for (const QString& name : {QStringLiteral("标签1"), QStringLiteral("标签2"), QStringLiteral("标签3")}) {
            auto* label = dynamic_cast<TextLabel*>(control(window, name));
            QVERIFY(label);
            // Only the result label 标签3 is drawn in grey (96, 96, 96); the other captions are
            // black.
            QCOMPARE(label->textColor(), name == QStringLiteral("标签3") ? QColor(96, 96, 96) : QColor(0, 0, 0));
            QCOMPARE(label->backgroundColor(), QColor(255, 255, 255));
            QCOMPARE(label->focusPolicy(), Qt::NoFocus);
        }
        auto* message = qobject_cast<QPlainTextEdit*>(control(window, feedback_controls::kMessage));
        QVERIFY(message && !message->isReadOnly());
        QCOMPARE(message->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        QCOMPARE(message->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QVERIFY(qobject_cast<QLineEdit*>(control(window, feedback_controls::kName)));
    }

    void tab_order_runs_name_message_send() {
        QWidget* window = open_feedback();
        QVERIFY(window);
        QWidget* name = control(window, feedback_controls::kName);
        QWidget* message = control(window, feedback_controls::kMessage);
        QWidget* send = control(window, feedback_controls::kSend);
        name->setFocus();
        // QTRY_COMPARE spins the event loop, since focus may only arrive once the window's
        // activation has been processed.
        QTRY_COMPARE(QApplication::focusWidget(), name);
        // Tab must cycle name, message, send and back to name. Shift+Tab must walk the same ring
        // in reverse.
        for (QWidget* next : {message, send, name}) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), next);
        }
        for (QWidget* previous : {send, message, name}) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
            QCOMPARE(QApplication::focusWidget(), previous);
        }
    }

    void enter_never_sends_space_does() {
        QWidget* window = open_feedback();
        QVERIFY(window);
        QWidget* name = control(window, feedback_controls::kName);
        QWidget* message = control(window, feedback_controls::kMessage);
        QWidget* send = control(window, feedback_controls::kSend);
        name->setFocus();
        QTest::keyClicks(name, QStringLiteral("ab"));
        QTest::keyClick(name, Qt::Key_Return);
        QTest::keyClick(name, Qt::Key_Enter);
        message->setFocus();
        QTest::keyClicks(message, QStringLiteral("x"));
        QTest::keyClick(message, Qt::Key_Return);  // a new line, not a send
        QTest::keyClicks(message, QStringLiteral("y"));
        send->setFocus();
        QTest::keyClick(send, Qt::Key_Return);
        QTest::keyClick(send, Qt::Key_Enter);
        // Escape, like Return and Enter, must neither send nor close. The window must still be
        // open with its result unchanged.
        QTest::keyClick(send, Qt::Key_Escape);  // does not close the window either
        QVERIFY(fake_.sent.empty());
        QCOMPARE(result(window), QStringLiteral("结果：等待发送"));
        QVERIFY(window_is_open(window) && window->isVisible());

        // Only Space on the focused send button triggers the send.
        QTest::keyClick(send, Qt::Key_Space);
        QCOMPARE(fake_.sent.size(), std::size_t(1));
        QCOMPARE(uni(fake_.sent[0].first), QStringLiteral("ab"));
        // The multi-line field gives its line break as CR LF.
        QCOMPARE(fake_.sent[0].second.str(), std::string("x\r\ny"));
        QCOMPARE(result(window), QStringLiteral("结果：成功发送反馈"));
    }

    void send_shows_the_outcome_and_keeps_the_fields_data() {
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("shown");
        QTest::newRow("accepted") << true << QStringLiteral("结果：成功发送反馈");
        QTest::newRow("refused") << false << QStringLiteral("结果：发送失败");
    }
    void send_shows_the_outcome_and_keeps_the_fields() {
        QFETCH(bool, accepted);
        QFETCH(QString, shown);
        QWidget* window = open_feedback();
        QVERIFY(window);
        // QCOMPARE returns from the function it sits in. It is wrapped in a void lambda so that a
        // failure cannot leave this bool-returning callback without a value.
        fake_.on_send = [&](const Text&, const Text&) {
            // Nothing is shown while the send is running.
            [&] { QCOMPARE(result(window), QStringLiteral("结果：等待发送")); }();
            return accepted;
        };
        set_control_text(window, feedback_controls::kName, gbk(QStringLiteral("张三")));
        // A CR LF inside the message must reach the send handler unchanged, and both fields must
        // keep their text afterwards.
        set_control_text(window, feedback_controls::kMessage, gbk(QStringLiteral("第一行\r\n第二行")));
        click_send(window);
        QCOMPARE(result(window), shown);
        QCOMPARE(fake_.sent.size(), std::size_t(1));
        QCOMPARE(uni(fake_.sent[0].first), QStringLiteral("张三"));
        QCOMPARE(uni(fake_.sent[0].second), QStringLiteral("第一行\r\n第二行"));
        QCOMPARE(text_of(window, feedback_controls::kName), QStringLiteral("张三"));
        // The send button is enabled again after the send, and the window stays open whatever the
        // outcome.
        QVERIFY(control(window, feedback_controls::kSend)->isEnabled());
        QVERIFY(window->isVisible());
    }

    void long_fields_are_sent_whole() {
        QWidget* window = open_feedback();
        QVERIFY(window);
        // 40000 name characters and a message of more than 50000 must both arrive in full, with
        // nothing cut off.
        const QString name(40000, QChar(u'名'));
        const QString message = QString(50000, QChar(u'x')) + QStringLiteral("\r\n") + QString(10, QChar(u'y'));
        set_control_text(window, feedback_controls::kName, gbk(name));
        set_control_text(window, feedback_controls::kMessage, gbk(message));
        click_send(window);
        QCOMPARE(fake_.sent.size(), std::size_t(1));
        QCOMPARE(uni(fake_.sent[0].first), name);
        QCOMPARE(uni(fake_.sent[0].second), message);
    }

    void empty_fields_are_sent_as_they_are() {
        QWidget* window = open_feedback();
        QVERIFY(window);
        // Empty fields are not refused: exactly one send is made, with two empty texts.
        click_send(window);
        QCOMPARE(fake_.sent.size(), std::size_t(1));
        QVERIFY(fake_.sent[0].first.empty() && fake_.sent[0].second.empty());
    }

    void each_opening_starts_empty() {
        fake_ = FakeWeb();
        program_ = std::make_unique<Program>();
        program_->web = fake_.access();
        define_windows(*program_);
        for (int opening = 0; opening < 2; ++opening) {
            bool seen = false;
            // The timer is queued before the modal load below, so it runs inside that load's loop.
            // It checks that the fields start empty, types "old", sends and closes.
            QTimer::singleShot(0, this, [&] {
                QWidget* window = open_window(program_->feedback_window);
                if (!window) return;
                [&] {
                    QCOMPARE(text_of(window, feedback_controls::kName), QString());
                    QCOMPARE(text_of(window, feedback_controls::kMessage), QString());
                    QCOMPARE(result(window), QStringLiteral("结果：等待发送"));
                    seen = true;
                }();
                set_control_text(window, feedback_controls::kName, gbk(QStringLiteral("old")));
                click_send(window);
                window->close();
            });
            // The true argument runs the window modally, so this call returns only after the timer
            // has closed the window. Two openings therefore make two sends.
            QVERIFY(load_window(program_->feedback_window, nullptr, true));
            QVERIFY(seen);
            QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty());
        }
        QCOMPARE(fake_.sent.size(), std::size_t(2));
    }

    void closing_during_a_send_drops_the_late_result_data() {
        QTest::addColumn<bool>("pump_after_close");
        QTest::newRow("closed, not yet destroyed") << false;
        QTest::newRow("closed and events run") << true;
    }
    void closing_during_a_send_drops_the_late_result() {
        fake_ = FakeWeb();
        program_ = std::make_unique<Program>();
        program_->web = fake_.access();
        define_windows(*program_);
        QPointer<QWidget> label;
        bool label_survived_the_send = false;
        QString label_after_send;
        QFETCH(bool, pump_after_close);
        fake_.on_send = [&](const Text&, const Text&) {
            // The window is closed from inside the send handler, while the reply is still
            // outstanding. With pumping, the close may already have destroyed the window before
            // the send returns.
            open_window(program_->feedback_window)->close();  // closed while the reply is read
            if (pump_after_close) process_events();            // may destroy it at once
            return true;
        };
        // Inside the modal loop, as in the program.
        QTimer::singleShot(0, this, [&] {
            QWidget* window = open_window(program_->feedback_window);
            if (!window) return;
            label = control(window, feedback_controls::kResult);
            click_send(window);
            // The QPointer becomes null if the label was destroyed during the send, so it shows
            // whether the widget outlived the call.
            label_survived_the_send = !label.isNull();
            if (label) label_after_send = dynamic_cast<TextLabel*>(label.data())->text();
        });
        QVERIFY(load_window(program_->feedback_window, nullptr, true));
        QCOMPARE(fake_.sent.size(), std::size_t(1));
        if (!pump_after_close) QVERIFY(label_survived_the_send);  // closed, not yet destroyed
        // If the label survived, it must still show the waiting text: the result that came after
        // the close was not written.
        if (label_survived_the_send) QCOMPARE(label_after_send, QStringLiteral("结果：等待发送"));
        QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty());
    }

    void second_click_during_a_send_nests() {
        QWidget* window = open_feedback();
        QVERIFY(window);
        int calls = 0;
        fake_.on_send = [&](const Text&, const Text&) {
            const int call = ++calls;
            // The second click arrives while the first send is still inside on_send. That nests a
            // full second send, so on_send runs twice.
            if (call == 1) click_send(window);  // clicked again while the first send reads its reply
            return call == 1;                   // the outer send succeeds, the inner one fails
        };
        click_send(window);
        QCOMPARE(calls, 2);
        // The inner send writes first; the label ends with the first click's outcome.
        QCOMPARE(result(window), QStringLiteral("结果：成功发送反馈"));
    }

    void created_switches_the_skin_on() {
        QWidget* window = open_feedback();
        QVERIFY(window);
        auto* skin = dynamic_cast<SkinStyle*>(QApplication::style());
        QVERIFY(skin);
        // Opening the feedback window installed the skin style with scheme 1.
        QCOMPARE(skin->scheme(), 1);
        for (const QString& name : {feedback_controls::kName, feedback_controls::kMessage}) {
            const QImage image = control(window, name)->grab().toImage();
            // The outermost pixel column carries the skin's border colour (123, 158, 189). The
            // column next to it is white, and the top edge has the border colour too.
            QCOMPARE(image.pixelColor(0, 5), QColor(123, 158, 189));
            QCOMPARE(image.pixelColor(1, 5), QColor(255, 255, 255));
            QCOMPARE(image.pixelColor(image.width() / 2, 0), QColor(123, 158, 189));
        }
        const QImage button = control(window, feedback_controls::kSend)->grab().toImage();
        QCOMPARE(button.pixelColor(0, 10), QColor(123, 158, 189));
        // A second call takes nothing over twice; windows made later get the skin too.
        QStyle* style = QApplication::style();
        // A second call still reports success but installs no new style, so the style pointer is
        // unchanged.
        QVERIFY(apply_skin_style(1));
        QCOMPARE(QApplication::style(), style);
        QLineEdit later;
        later.resize(100, 20);
        // A line edit created after the skin was switched on is drawn with the same border.
        QCOMPARE(later.grab().toImage().pixelColor(0, 5), QColor(123, 158, 189));
        // A borderless text box keeps its look.
        QLineEdit borderless;
        borderless.setFrame(false);
        borderless.resize(100, 20);
        // Without a frame, the edge pixel is just the palette's Base colour, so the skin draws no
        // border there.
        QCOMPARE(borderless.grab().toImage().pixelColor(0, 5), borderless.palette().color(QPalette::Base));
    }
};

QTEST_MAIN(FeedbackWindowTest)
#include "ui_feedback_window_test.moc"
