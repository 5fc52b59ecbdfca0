#pragma once
// Lines and fills on whole device pixels. On a screen scaled by a fraction
// (1.25, 1.5, 1.75) a one-pixel line at a logical coordinate falls between
// device pixels: Qt draws it one or two pixels thick depending on where the
// control lies, or the control's clip, rounded differently, cuts it off.
// Mapped through this, every edge is rounded the way Qt rounds a widget's
// clip, and every line is as thick on every side and in every control.

#include <QBrush>
#include <QColor>
#include <QPainter>
#include <QRect>
#include <QRectF>
#include <QTransform>

namespace qyx {

class DevicePixels {
public:
    // Until it goes, painter draws in device pixels.
    explicit DevicePixels(QPainter& painter);
    ~DevicePixels();
    DevicePixels(const DevicePixels&) = delete;
    DevicePixels& operator=(const DevicePixels&) = delete;

    // A logical rectangle on device pixels, each edge rounded to the nearest.
    QRect map(const QRectF& logical) const;
    // How many device pixels a one-pixel line is: the scale rounded, at least one.
    int lineWidth() const { return line_; }

    void fill(const QRect& device, const QBrush& brush);
    // A frame of lineWidth() inside the device rectangle's edge.
    void frame(const QRect& device, const QColor& color);

private:
    QPainter& painter_;
    QTransform to_device_;
    int line_;
};

}  // namespace qyx
