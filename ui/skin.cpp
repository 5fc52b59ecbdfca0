#include "ui/skin.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QFrame>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QStyleOption>
#include <QTextEdit>

#include "ui/device_pixels.h"

namespace qyx {

namespace {

// Text boxes are the only framed controls the skin redraws.
bool is_text_box(const QWidget* widget) {
    return qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QPlainTextEdit*>(widget) ||
           qobject_cast<const QTextEdit*>(widget);
}

}  // namespace

SkinStyle::SkinStyle(QStyle* base, int scheme) : QProxyStyle(base), scheme_(scheme), frame_(123, 158, 189) {}

void SkinStyle::drawBoxFrame(const QRect& rect, const QPalette& palette, QPainter* painter) const {
    DevicePixels device(*painter);
    const QRect outer = device.map(rect);
    const int line = device.lineWidth();
    device.frame(outer, frame_);
    device.frame(outer.adjusted(line, line, -line, -line), palette.color(QPalette::Base));
}

void SkinStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                              const QWidget* widget) const {
    switch (element) {
    case PE_PanelLineEdit: {
        const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
        painter->fillRect(option->rect, option->palette.brush(QPalette::Base));
        if (frame && frame->lineWidth > 0) drawBoxFrame(option->rect, option->palette, painter);
        return;
    }
    case PE_FrameLineEdit:
        drawBoxFrame(option->rect, option->palette, painter);
        return;
    case PE_Frame:
        if (is_text_box(widget)) {
            drawBoxFrame(option->rect, option->palette, painter);
            return;
        }
        break;
    case PE_PanelButtonCommand: {
        // Flat face: no bevel, no gradient; a darker face while pressed.
        const bool pressed = option->state & (State_Sunken | State_On);
        const bool hover = (option->state & State_MouseOver) && (option->state & State_Enabled);
        QColor face = pressed ? QColor(208, 222, 234) : hover ? QColor(232, 240, 247) : QColor(250, 250, 250);
        // On whole device pixels: a scaled screen would otherwise cut an edge off at the button's clip.
        DevicePixels device(*painter);
        const QRect face_rect = device.map(option->rect);
        device.fill(face_rect, face);
        device.frame(face_rect, (option->state & State_Enabled) ? frame_ : QColor(192, 192, 192));
        if (option->state & State_HasFocus) {
            const QRect dotted = device.map(QRectF(option->rect).adjusted(3, 3, -3, -3));
            painter->setPen(QPen(QColor(96, 96, 96), 0, Qt::DotLine));  // cosmetic: one device pixel
            painter->setBrush(Qt::NoBrush);
            painter->drawRect(dotted.adjusted(0, 0, -1, -1));
        }
        return;
    }
    case PE_FrameFocusRect:
        // The flat face draws its own focus mark.
        if (qobject_cast<const QAbstractButton*>(widget)) return;
        break;
    default:
        break;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

void SkinStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                            const QWidget* widget) const {
    if (element == CE_ShapedFrame && is_text_box(widget)) {
        const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
        if (frame && frame->frameShape != QFrame::NoFrame && frame->lineWidth > 0) {
            drawBoxFrame(option->rect, option->palette, painter);
        }
        return;
    }
    if (element == CE_PushButtonBevel) {
        drawPrimitive(PE_PanelButtonCommand, option, painter, widget);
        return;
    }
    QProxyStyle::drawControl(element, option, painter, widget);
}

int SkinStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const {
    // Two pixels: the frame line and the window-colour line inside it.
    if (metric == PM_DefaultFrameWidth && is_text_box(widget)) return 2;
    if (metric == PM_ButtonShiftHorizontal || metric == PM_ButtonShiftVertical) return 0;
    return QProxyStyle::pixelMetric(metric, option, widget);
}

}  // namespace qyx
