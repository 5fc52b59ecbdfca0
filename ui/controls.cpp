#include "ui/controls.h"

#include <algorithm>
#include <cmath>

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QApplication>
#include <QEvent>
#include <QFileInfo>
#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

#include "ui/control_names.h"
#include "ui/device_pixels.h"
#include "ui/services.h"

namespace qyx {

TextLabel::TextLabel(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void TextLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    update();
    // Screen readers hear a changed caption; without one listening nothing is built.
    if (QAccessible::isActive()) {
        QAccessibleEvent event(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
}

void TextLabel::setColors(const QColor& text, const QColor& background) {
    text_color_ = text;
    background_ = background;
    update();
}

void TextLabel::setWrapping(bool wraps) {
    wraps_ = wraps;
    update();
}

void TextLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), background_);
    painter.setPen(text_color_);
    // A single-line link draws its underline itself, on device pixels: Qt's
    // is one or two device pixels thick on a fractionally scaled screen,
    // depending on where the label lies.
    QFont shown = font();
    const bool underline = shown.underline() && !wraps_;
    if (underline) shown.setUnderline(false);
    painter.setFont(shown);
    // No Qt::TextShowMnemonic: "&" is drawn as it is. drawText clips to the rectangle.
    const int flags = wraps_ ? (Qt::AlignLeft | Qt::AlignTop | Qt::TextWrapAnywhere)
                             : (Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine);
    QRectF drawn;
    painter.drawText(QRectF(rect()), flags, text_, &drawn);
    if (!underline || text_.isEmpty()) return;

    const QFontMetricsF metrics(shown);
    // Where Qt puts it: the whole pixel below the font's underline offset, kept within the descent.
    qreal centre = std::ceil(metrics.underlinePos()) + 0.5;
    if (metrics.underlinePos() <= metrics.descent()) centre = std::min(centre, metrics.descent() - 0.5);
    const qreal top = drawn.top() + metrics.ascent() + centre - 0.5;
    const qreal right = std::min(drawn.right(), qreal(width()));
    DevicePixels device(painter);
    const QRect span = device.map(QRectF(drawn.left(), top, right - drawn.left(), 1));
    const int thickness = std::max(1, qRound(metrics.lineWidth())) * device.lineWidth();
    device.fill(QRect(span.left(), span.top(), span.width(), thickness), text_color_);
}

TextLabel* add_label(QWidget* parent, const QString& name, const QRect& geometry, const QString& text,
                     const QColor& color) {
    auto* label = new TextLabel(parent);
    label->setObjectName(name);
    label->setGeometry(geometry);
    label->setText(text);
    label->setColors(color, QColor(255, 255, 255));
    return label;
}

ReadOnlyBox::ReadOnlyBox(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
}

void ReadOnlyBox::setText(const QString& text) {
    text_ = text;
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    setPlainText(shown);
}

ShapePanel::ShapePanel(QWidget* parent, const QColor& fill, const QColor& outline)
    : QWidget(parent), fill_(fill), outline_(outline) {
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void ShapePanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    DevicePixels device(painter);
    const QRect area = device.map(rect());
    device.fill(area, fill_);
    device.frame(area, outline_);
}

QImage read_picture(const QString& file) {
    QImageReader reader(file, QFileInfo(file).suffix().toLatin1());
    reader.setAutoDetectImageFormat(false);
    return reader.read();
}

QString picture_at_2x(const QString& file) {
    const qsizetype dot = file.lastIndexOf(u'.');
    return dot < 0 ? file + QStringLiteral("@2x") : file.left(dot) + QStringLiteral("@2x") + file.mid(dot);
}

PictureBox::PictureBox(QWidget* parent, const QString& file)
    : QWidget(parent), file_(file), picture_(QPixmap::fromImage(read_picture(file))), size_(picture_.size()) {
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

QPixmap PictureBox::picture(qreal device_pixel_ratio) const {
    if (device_pixel_ratio <= 1.0) return picture_;
    if (picture_2x_.isNull()) {
        const QImage image = read_picture(picture_at_2x(file_));
        // Without a 2x file the 1x picture is blown up, as before.
        picture_2x_ = image.isNull() ? picture_ : QPixmap::fromImage(image);
        if (!image.isNull()) picture_2x_.setDevicePixelRatio(2.0);
    }
    return picture_2x_;
}

void PictureBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    DevicePixels device(painter);
    const QRect area = device.map(rect());
    device.fill(area, Qt::white);
    // The picture inside the border, cut at it: on whole device pixels, so
    // that a scaled clip never reaches over the border line.
    const int line = device.lineWidth();
    const QRect inside = area.adjusted(line, line, -line, -line);
    const qreal ratio = devicePixelRatioF();
    const QPixmap shown = picture(ratio);
    painter.save();
    painter.setClipRect(inside);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(QRectF(inside.topLeft(), QSizeF(size_) * ratio), shown, QRectF(shown.rect()));
    painter.restore();
    device.frame(area, Qt::black);
}

namespace {

class LeftPressFilter : public QObject {
public:
    LeftPressFilter(QObject* target, std::function<void()> handler)
        : QObject(target), handler_(std::move(handler)) {
        target->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        // Only a real press: Qt turns the second press of a double click into
        // MouseButtonDblClick, which is left to the control.
        if (event->type() == QEvent::MouseButtonPress &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            press(static_cast<QWidget*>(watched));
        }
        return false;  // the control still handles the press
    }

    // Filters see the input of disabled widgets too; a disabled window takes none.
    bool press(QWidget* watched) {
        if (!watched->isEnabled()) return false;
        run_handler(handler_);
        return true;
    }

private:
    std::function<void()> handler_;
};

}  // namespace

void on_left_press(QWidget* control, std::function<void()> handler) {
    // A text box takes its mouse input in its viewport.
    QObject* target = control;
    if (auto* area = qobject_cast<QAbstractScrollArea*>(control)) target = area->viewport();
    new LeftPressFilter(target, std::move(handler));
}

namespace {

QWidget* press_target(const QWidget* control) {
    if (auto* area = qobject_cast<const QAbstractScrollArea*>(control)) return area->viewport();
    return const_cast<QWidget*>(control);
}

LeftPressFilter* press_filter(const QWidget* target) {
    for (QObject* child : target->children()) {
        if (auto* filter = dynamic_cast<LeftPressFilter*>(child)) return filter;
    }
    return nullptr;
}

}  // namespace

bool has_left_press(const QWidget* control) {
    return control && press_filter(press_target(control));
}

bool press_control(QWidget* control) {
    if (!control) return false;
    // A window behind a modal one takes no input, however the modality is made.
    QWidget* modal = QApplication::activeModalWidget();
    if (modal && modal != control->window()) return false;
    QWidget* target = press_target(control);
    LeftPressFilter* filter = press_filter(target);
    const QPointer<QWidget> guard(control);
    if (!filter || !filter->press(target)) return false;
    if (guard && (guard->focusPolicy() & Qt::ClickFocus)) guard->setFocus(Qt::MouseFocusReason);
    return true;
}

std::unique_ptr<QWidget> make_window(Qt::WindowFlags flags, const QString& title, QSize client_size,
                                     const QRect& panel_geometry, ShapePanel** panel) {
    auto window = std::make_unique<QWidget>(nullptr, flags);
    window->setWindowTitle(title);
    window->setFixedSize(client_size);
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, QColor(236, 236, 236));
    window->setPalette(palette);
    window->setAutoFillBackground(true);

    *panel = new ShapePanel(window.get(), QColor(255, 255, 255), QColor(192, 192, 192));
    (*panel)->setObjectName(kPanelName);
    (*panel)->setGeometry(panel_geometry);
    return window;
}

}  // namespace qyx
