// What assistive technology sees of the two windows: names, roles and the
// press action, which must do exactly what a mouse press does.

#include <algorithm>

#include <QAccessible>
#include <QClipboard>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTimer>

#include "fixtures.h"
#include "ui/accessibility.h"
#include "ui/controls.h"

using namespace qyx;
using namespace qyx::test;

namespace {

// installUpdateHandler takes a plain function pointer, which cannot capture. The recorded events
// therefore live in this function-local static, shared by record_event and the test.
std::vector<std::pair<QObject*, QAccessible::Event>>& seen_events() {
    static std::vector<std::pair<QObject*, QAccessible::Event>> events;
    return events;
}

void record_event(QAccessibleEvent* event) {
    seen_events().emplace_back(event->object(), event->type());
}

// This returns nullptr when the window is null or has no child with that object name, so callers
// check before using it.
QAccessibleInterface* interface_of(QWidget* window, const QString& name) {
    QWidget* control = window ? window->findChild<QWidget*>(name) : nullptr;
    return control ? QAccessible::queryAccessibleInterface(control) : nullptr;
}

QString text_of(QWidget* window, const QString& name) {
    return uni(get_control_text(window, name));
}

}  // namespace

class AccessibilityTest : public QObject {
    Q_OBJECT

    FakeWeb fake_;
    std::unique_ptr<Program> program_;
    QStringList started_;

    // Each call replaces the fake web and the Program, so no state carries over from an earlier
    // test. The page announces 20 impressions and carries all 20. The false argument loads the
    // window without entering a modal loop, so the test keeps control.
    QWidget* open_main() {
        fake_ = FakeWeb();
        fake_.page = make_page(20, 20);
        program_ = std::make_unique<Program>();
        program_->web = fake_.access();
        define_windows(*program_);
        if (!load_window(program_->main_window, nullptr, false)) return nullptr;
        return open_window(program_->main_window);
    }

    // The press runs from the event queue, after the caller has had its answer.
    static void press_action(QWidget* window, const QString& name) {
        QAccessibleInterface* iface = interface_of(window, name);
        QVERIFY(iface && iface->actionInterface());
        iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QCoreApplication::processEvents();
    }

private slots:
    // Accessibility is installed before any window exists. The process starter records each
    // command line instead of launching it, and answers true as if the launch worked.
    void initTestCase() {
        register_resources();
        install_accessibility();
        QApplication::setQuitOnLastWindowClosed(false);
        set_process_starter([this](const QString& program, const QStringList& arguments, bool) {
            started_ << (QStringList{program} + arguments).join(u' ');
            return true;
        });
    }
    void cleanup() {
        // The update handler is removed first, so events raised while closing windows are not
        // recorded into the shared list.
        QAccessible::installUpdateHandler(nullptr);
        QVERIFY(close_all_windows());
    }

    void labels_are_named_by_their_captions() {
        QWidget* window = open_main();
        QVERIFY(window);
        struct Expected {
            QString control;
            QAccessible::Role role;
            QString name;
        };
        const QList<Expected> table = {
            {QStringLiteral("标签1"), QAccessible::Link, item(1)},
            {QStringLiteral("标签7"), QAccessible::Link, item(7)},
            {QStringLiteral("标签5111"), QAccessible::Link, QStringLiteral("上一条")},
            {QStringLiteral("标签410000000004"), QAccessible::Link, QStringLiteral("下一条")},
            {QStringLiteral("标签14"), QAccessible::Link, QStringLiteral("在线反馈")},
            {QStringLiteral("标签15"), QAccessible::Link, QStringLiteral("更多软件")},
            {QStringLiteral("标签000"), QAccessible::StaticText,
             QStringLiteral("选择右边标签显示好友印象，点击图片里的好友印象复制")},
            {QStringLiteral("标签8"), QAccessible::StaticText, QStringLiteral("结果：")},
            {QStringLiteral("标签9"), QAccessible::StaticText, QStringLiteral("提示：")},
            {QStringLiteral("图片框1"), QAccessible::Graphic, QStringLiteral("名片预览")},
            {QStringLiteral("编辑框1"), QAccessible::EditableText, QStringLiteral("好友印象预览")},
        };
        for (const Expected& e : table) {
            QAccessibleInterface* iface = interface_of(window, e.control);
            QVERIFY2(iface, qPrintable(e.control));
            QCOMPARE(iface->role(), e.role);
            QCOMPARE(iface->text(QAccessible::Name), e.name);
            // A control with no action interface is treated as having no actions. The comparisons
            // below then expect an empty list.
            const QStringList actions = iface->actionInterface() ? iface->actionInterface()->actionNames() : QStringList();
            const QStringList press_only{QAccessibleActionInterface::pressAction()};
            // The preview is the one editable control. It has only the press action and is
            // read-only, and the link and focus checks below do not apply to it.
            if (e.role == QAccessible::EditableText) {
                // The preview: pressed to copy, read-only, focused by a click.
                QCOMPARE(actions, press_only);
                QVERIFY(iface->state().readOnly);
                continue;
            }
            // Links must offer exactly the press action and carry the linked state. Static text
            // must offer no action. No label may take focus.
            QCOMPARE(actions, e.role == QAccessible::Link ? press_only : QStringList());
            QCOMPARE(bool(iface->state().linked), e.role == QAccessible::Link);
            QVERIFY(!iface->state().focusable);  // no label takes the focus
        }
        QAccessibleInterface* frame = QAccessible::queryAccessibleInterface(window);
        QCOMPARE(frame->role(), QAccessible::Window);
        QCOMPARE(frame->text(QAccessible::Name), QStringLiteral("签语匣 桌面版 1.0"));
        QVERIFY(!frame->state().modal);
        // The separator's caption is a drawn rule: a separator with nothing to read out.
        QAccessibleInterface* separator = interface_of(window, QStringLiteral("标签0100"));
        QCOMPARE(separator->role(), QAccessible::Separator);
        QCOMPARE(separator->text(QAccessible::Name), QString());
    }

    void pressing_a_slot_by_its_action_picks_it_and_copying_works_the_same() {
        QWidget* window = open_main();
        QVERIFY(window);
        // Pressing slot 标签3 must do what a click does: put item 3 in the preview and write the
        // copy hint.
        press_action(window, QStringLiteral("标签3"));
        QCOMPARE(text_of(window, QStringLiteral("编辑框1")), item(3));
        QCOMPARE(text_of(window, QStringLiteral("标签9")), QStringLiteral("提示：您复制了第 3 行标签内容"));

        // The preview: read-only text with its content, pressed to copy.
        QAccessibleInterface* preview = interface_of(window, QStringLiteral("编辑框1"));
        QVERIFY(preview && preview->textInterface());
        QCOMPARE(preview->role(), QAccessible::EditableText);
        QVERIFY(preview->state().readOnly);
        QCOMPARE(preview->textInterface()->text(0, preview->textInterface()->characterCount()), item(3));
        QCOMPARE(preview->text(QAccessible::Value), item(3));
        // The clipboard is set to a different text first, so finding item 3 there afterwards
        // proves the press copied it.
        QGuiApplication::clipboard()->setText(QStringLiteral("old"));
        press_action(window, QStringLiteral("编辑框1"));
        QCOMPARE(QGuiApplication::clipboard()->text(), item(3));
        QCOMPARE(text_of(window, QStringLiteral("标签8")), QStringLiteral("结果：成功复制好友印象，可以在QQ上粘贴了"));
        // Focus can only be checked when the window is active, because an inactive window gives no
        // widget the focus.
        QVERIFY(window->findChild<QWidget*>(QStringLiteral("编辑框1"))->hasFocus() || !window->isActiveWindow());

        // Paging and the other-software link run their handlers too.
        press_action(window, QStringLiteral("标签410000000004"));
        QCOMPARE(text_of(window, QStringLiteral("标签1")), item(8));
        press_action(window, QStringLiteral("标签5111"));
        QCOMPARE(text_of(window, QStringLiteral("标签1")), item(1));
        // The list is cleared so that the count below holds only what the 标签15 press started.
        started_.clear();
        press_action(window, QStringLiteral("标签15"));
        QCOMPARE(started_.size(), 1);
        QVERIFY(started_.first().startsWith(QStringLiteral("xdg-open http://")));
    }

    void a_window_that_takes_no_input_takes_no_press_from_assistive_technology_either() {
        QWidget* window = open_main();
        QVERIFY(window);
        // A disabled window stands for the main window while another window has taken input. The
        // press must leave the preview absent and the hint at its bare caption.
        window->setEnabled(false);  // as while the feedback window is open
        press_action(window, QStringLiteral("标签2"));
        QVERIFY(get_control_text(window, QStringLiteral("编辑框1")).absent());
        QCOMPARE(text_of(window, QStringLiteral("标签9")), QStringLiteral("提示："));
        window->setEnabled(true);
        {
            // Nor while a window of Qt's own modality is up.
            QWidget modal;
            modal.setWindowModality(Qt::ApplicationModal);
            modal.show();
            press_action(window, QStringLiteral("标签2"));
            QVERIFY(get_control_text(window, QStringLiteral("编辑框1")).absent());
        }
        press_action(window, QStringLiteral("标签2"));
        QCOMPARE(text_of(window, QStringLiteral("编辑框1")), item(2));
    }

    void the_feedback_link_opens_the_window_whose_fields_bear_their_captions() {
        QWidget* window = open_main();
        QVERIFY(window);
        QPointer<QWidget> feedback;
        // Accessible interfaces are destroyed with their window, so everything checked is copied
        // into strings while the window is still open.
        QStringList seen;  // read while the window is open: its interfaces go with it
        // The action returns at once; the modal load runs from the event queue
        // and returns only when the window has closed.
        interface_of(window, QStringLiteral("标签14"))->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        // doAction has only queued the press, so the feedback window cannot be open yet.
        QVERIFY(!open_window(program_->feedback_window));
        // The timer fires inside the modal loop that the queued press starts. It is then the only
        // code that can inspect and close the window before that loop returns.
        QTimer::singleShot(20, [&] {
            feedback = open_window(program_->feedback_window);
            if (!feedback) return;
            QAccessibleInterface* frame = QAccessible::queryAccessibleInterface(feedback);
            seen << QString::number(frame->role()) << frame->text(QAccessible::Name)
                 << (frame->state().modal ? QStringLiteral("modal") : QStringLiteral("modeless"));
            for (const QString& field : {QStringLiteral("编辑框1"), QStringLiteral("编辑框2")}) {
                QAccessibleInterface* iface = interface_of(feedback, field);
                seen << QString::number(iface->role()) << iface->text(QAccessible::Name);
            }
            feedback->close();
        });
        // QTRY_VERIFY spins the event loop. This runs the queued press, its modal loop and the
        // timer, and it waits until the window is gone.
        QTRY_VERIFY(!seen.isEmpty() && !open_window(program_->feedback_window));
        const QString editable = QString::number(QAccessible::EditableText);
        // Roles are compared as numbers in text form, next to the names and the modality read from
        // the dialog and its two fields.
        QCOMPARE(seen, (QStringList{QString::number(QAccessible::Dialog), QStringLiteral("在线反馈"),
                                    QStringLiteral("modal"), editable,
                                    QStringLiteral("姓名或QQ："), editable, QStringLiteral("留言内容：")}));
    }

    void a_changed_caption_is_announced_only_while_someone_listens() {
        QWidget* window = open_main();
        QVERIFY(window);
        seen_events().clear();
        QAccessible::installUpdateHandler(record_event);
        QWidget* hint = window->findChild<QWidget*>(QStringLiteral("标签9"));
        // This counts only NameChanged events whose object is the hint label. Events from other
        // controls do not affect the count.
        const auto name_changes = [hint] {
            return std::count(seen_events().begin(), seen_events().end(),
                              std::make_pair(static_cast<QObject*>(hint), QAccessible::NameChanged));
        };

        // While accessibility is inactive, a caption change must raise no event.
        QAccessible::setActive(false);
        set_control_text(window, QStringLiteral("标签9"), gbk(QStringLiteral("不听")));
        QCOMPARE(name_changes(), 0);

        QAccessible::setActive(true);
        // Some platforms keep accessibility off whatever is asked, so the rest of the test is
        // skipped there.
        if (!QAccessible::isActive()) QSKIP("this platform has no accessibility to switch on");
        // Pressing 标签4 sets the hint to the fourth-row copy text. That is one real name change.
        press_action(window, QStringLiteral("标签4"));
        QCOMPARE(name_changes(), 1);
        // Writing the identical caption again must not announce anything, so the count stays at 1.
        set_control_text(window, QStringLiteral("标签9"), gbk(QStringLiteral("提示：您复制了第 4 行标签内容")));
        QCOMPARE(name_changes(), 1);  // the same caption again changes nothing
        // Accessibility is switched off again so later tests start inactive.
        QAccessible::setActive(false);
    }
};

QTEST_MAIN(AccessibilityTest)
#include "ui_accessibility_test.moc"
