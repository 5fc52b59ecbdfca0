#pragma once
// The flat control skin: push buttons drawn flat and bordered text boxes
// framed by a one-pixel line in the scheme's frame colour with a one-pixel
// line of the window colour inside it. Everything else keeps the base look.

#include <QColor>
#include <QProxyStyle>

namespace qyx {

class SkinStyle : public QProxyStyle {
public:
    SkinStyle(QStyle* base, int scheme);
    int scheme() const { return scheme_; }
    QColor frameColor() const { return frame_; }

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override;
    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override;

private:
    void drawBoxFrame(const QRect& rect, const QPalette& palette, QPainter* painter) const;

    int scheme_;
    QColor frame_;
};

}  // namespace qyx
