#include "ui/accessibility.h"

#include <algorithm>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAbstractTextDocumentLayout>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextCursor>
#include <QTimer>

#include "ui/controls.h"

namespace qyx {

namespace {

// Presses the control as the mouse would, from the event queue: the caller
// (a screen reader waiting for its answer) is not held while, say, the modal
// feedback window runs.
void queue_press(QWidget* control) {
    QTimer::singleShot(0, control, [control = QPointer<QWidget>(control)] { press_control(control); });
}

// A caption made only of box-drawing characters is a drawn rule, not words to read out.
bool is_drawn_rule(const QString& text) {
    if (text.isEmpty()) return false;
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x2500 && c.unicode() <= 0x257F; });
}

// A label: static text named by its caption, a link when a press does something,
// or a separator when it only draws a rule.
class LabelAccessible : public QAccessibleWidget {
public:
    explicit LabelAccessible(TextLabel* label) : QAccessibleWidget(label, QAccessible::StaticText) {}

    // Asked each time: the press handler is bound, and the caption set, after the label is made.
    QAccessible::Role role() const override {
        if (has_left_press(widget())) return QAccessible::Link;
        return is_drawn_rule(caption()) ? QAccessible::Separator : QAccessible::StaticText;
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.linked = role() == QAccessible::Link;
        return state;
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) {
            const QString name = widget()->accessibleName();
            if (!name.isEmpty()) return name;
            return role() == QAccessible::Separator ? QString() : caption();
        }
        return QAccessibleWidget::text(t);
    }
    QStringList actionNames() const override {
        return role() == QAccessible::Link ? QStringList{pressAction()} : QStringList{};
    }
    void doAction(const QString& action) override {
        if (action == pressAction() && role() == QAccessible::Link) queue_press(widget());
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QString caption() const { return static_cast<const TextLabel*>(widget())->text(); }
};

// The preview box: read-only text with its content, and the press that copies it.
class PreviewAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit PreviewAccessible(QPlainTextEdit* box) : QAccessibleWidget(box, QAccessible::EditableText) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.readOnly = true;
        state.editable = false;
        state.multiLine = true;
        state.selectableText = true;
        return state;
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return content();
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) {
            if (const auto* box = dynamic_cast<const ReadOnlyBox*>(widget())) return box->description();
        }
        return QAccessibleWidget::text(t);
    }
    // Its text is all it offers: the viewport and the scroll bars it never shows stay out of the tree.
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& action) override {
        if (action == pressAction()) queue_press(widget());
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

    // The text, as the box holds it.
    QString text(int start, int end) const override { return content().mid(start, end - start); }
    int characterCount() const override { return static_cast<int>(content().size()); }
    int cursorPosition() const override { return box()->textCursor().position(); }
    void setCursorPosition(int position) override { setSelection(0, position, position); }
    int selectionCount() const override { return box()->textCursor().hasSelection() ? 1 : 0; }
    void selection(int index, int* start, int* end) const override {
        const QTextCursor cursor = box()->textCursor();
        const bool any = index == 0 && cursor.hasSelection();
        *start = any ? cursor.selectionStart() : 0;
        *end = any ? cursor.selectionEnd() : 0;
    }
    void addSelection(int start, int end) override { setSelection(0, start, end); }
    void removeSelection(int) override { setSelection(0, cursorPosition(), cursorPosition()); }
    void setSelection(int, int start, int end) override {
        QTextCursor cursor = box()->textCursor();
        cursor.setPosition(qBound(0, start, characterCount()));
        cursor.setPosition(qBound(0, end, characterCount()), QTextCursor::KeepAnchor);
        box()->setTextCursor(cursor);
    }
    QRect characterRect(int offset) const override {
        QTextCursor cursor = box()->textCursor();
        cursor.setPosition(qBound(0, offset, characterCount()));
        QRect rect = box()->cursorRect(cursor);
        rect.setWidth(box()->fontMetrics().horizontalAdvance(content().mid(offset, 1)));
        return QRect(box()->viewport()->mapToGlobal(rect.topLeft()), rect.size());
    }
    int offsetAtPoint(const QPoint& point) const override {
        const QPoint local = box()->viewport()->mapFromGlobal(point);
        if (!box()->viewport()->rect().contains(local)) return -1;
        return box()->cursorForPosition(local).position();
    }
    void scrollToSubstring(int, int) override {}  // the box never scrolls
    QString attributes(int, int* start, int* end) const override {
        *start = 0;
        *end = characterCount();
        return {};
    }

private:
    QPlainTextEdit* box() const { return static_cast<QPlainTextEdit*>(widget()); }
    QString content() const { return box()->toPlainText(); }
};

// A picture, named by what it shows.
class PictureAccessible : public QAccessibleWidget {
public:
    explicit PictureAccessible(PictureBox* picture) : QAccessibleWidget(picture, QAccessible::Graphic) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return static_cast<const PictureBox*>(widget())->description();
        return QAccessibleWidget::text(t);
    }
};

// A window: a dialog or a frame with its title, modal while it holds the others' input.
class WindowAccessible : public QAccessibleWidget {
public:
    explicit WindowAccessible(QWidget* window)
        : QAccessibleWidget(window, window->windowType() == Qt::Dialog ? QAccessible::Dialog : QAccessible::Window) {}
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        // Asked each time: the modality is set after the window is made.
        state.modal = widget()->isModal();
        return state;
    }
};

QAccessibleInterface* make_interface(const QString&, QObject* object) {
    if (!object || !object->isWidgetType()) return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    if (auto* label = dynamic_cast<TextLabel*>(widget)) return new LabelAccessible(label);
    if (auto* picture = dynamic_cast<PictureBox*>(widget)) return new PictureAccessible(picture);
    // The windows are plain widgets: a window (or a dialog) with its title, not an anonymous pane.
    if (widget->isWindow() && widget->metaObject() == &QWidget::staticMetaObject) return new WindowAccessible(widget);
    // A read-only text box with a press handler: the preview box. Other text boxes keep Qt's interface.
    auto* box = qobject_cast<QPlainTextEdit*>(widget);
    if (box && box->isReadOnly() && has_left_press(box)) return new PreviewAccessible(box);
    return nullptr;
}

}  // namespace

void install_accessibility() {
    QAccessible::installFactory(make_interface);
}

}  // namespace qyx
