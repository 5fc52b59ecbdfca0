// The feedback window: a name, a message, a send button and its result.

#include <limits>
#include <memory>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>

#include "ui/control_names.h"
#include "ui/controls.h"
#include "ui/gbk.h"
#include "ui/web.h"
#include "ui/windows.h"

namespace qyx {

namespace {

using namespace feedback_controls;

const QColor kWhite(255, 255, 255);

// Black on white; the selection shows only while the field has the focus.
void set_field_look(QWidget* field) {
    QPalette palette = field->palette();
    palette.setColor(QPalette::Base, kWhite);
    palette.setColor(QPalette::Text, Qt::black);
    palette.setColor(QPalette::Inactive, QPalette::Highlight, kWhite);
    palette.setColor(QPalette::Inactive, QPalette::HighlightedText, Qt::black);
    field->setPalette(palette);
    field->setFocusPolicy(Qt::StrongFocus);
}

void send(const WebAccess& web, QWidget* window_at_click) {
    const QPointer<QWidget> window(window_at_click);
    const Text name = get_control_text(window, kName);
    const Text message = get_control_text(window, kMessage);
    const bool accepted = web.send_feedback ? web.send_feedback(name, message) : false;
    // Closed while the reply was being read: the late result has nowhere to go.
    if (!window || !window_is_open(window)) return;
    set_control_text(window, kResult, to_text(accepted ? QStringLiteral("结果：成功发送反馈") : QStringLiteral("结果：发送失败")));
}

QWidget* build(const WebAccess& web) {
    ShapePanel* panel = nullptr;
    auto window = make_window(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                  Qt::WindowCloseButtonHint,
                              QStringLiteral("在线反馈"), QSize(368, 312), QRect(8, 14, 352, 288), &panel);

    // Made from the bottom of the stacking order up.
    add_label(panel, kNameCaption, QRect(16, 18, 80, 24), QStringLiteral("姓名或QQ："), Qt::black);

    auto* name = new QLineEdit(panel);
    name->setObjectName(kName);
    name->setGeometry(80, 20, 248, 20);
    name->setMaxLength(std::numeric_limits<int>::max());  // no limit of its own (Qt's default is 32767)
    name->setAccessibleName(QStringLiteral("姓名或QQ："));  // screen readers name a field by its caption
    set_field_look(name);

    add_label(panel, kMessageCaption, QRect(16, 56, 80, 24), QStringLiteral("留言内容："), Qt::black);

    auto* message = new QPlainTextEdit(panel);
    message->setObjectName(kMessage);
    message->setGeometry(80, 64, 248, 168);
    message->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    message->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    message->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    message->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    message->setTabChangesFocus(true);  // Tab moves on; Enter starts a new line
    message->setAccessibleName(QStringLiteral("留言内容："));
    set_field_look(message);

    auto* button = new QPushButton(QStringLiteral("确定发送"), panel);
    button->setObjectName(kSend);
    button->setGeometry(208, 245, 112, 29);
    // Not a default button: Enter never presses it, only a click or the space bar.
    button->setAutoDefault(false);
    button->setDefault(false);
    button->setFocusPolicy(Qt::StrongFocus);

    add_label(panel, kResult, QRect(17, 255, 112, 16), QStringLiteral("结果：等待发送"), QColor(96, 96, 96));

    QWidget::setTabOrder(name, message);
    QWidget::setTabOrder(message, button);
    QWidget::setTabOrder(button, name);
    name->setFocus();

    QWidget* w = window.get();
    QObject::connect(button, &QPushButton::clicked, w, [&web, w] { run_handler([&] { send(web, w); }); });
    return window.release();
}

}  // namespace

WindowDefinition feedback_window_definition(const WebAccess& web) {
    return WindowDefinition{
        [&web] { return build(web); },
        [](QWidget*) { apply_skin_style(1); },
    };
}

}  // namespace qyx
