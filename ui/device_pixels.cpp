/*
 * Lets a painter draw on whole device pixels: the constructor saves the painter's state and
 * cancels its device transform, map rounds logical rectangles onto that grid, fill and frame draw
 * them there, and the destructor restores the state.
 */
#include "ui/device_pixels.h"

#include <algorithm>

namespace qyx {

// The line width is the horizontal scale rounded, at least 1: a scale of 1.25 gives 1, and 1.5 or
// 1.75 give 2.
DevicePixels::DevicePixels(QPainter& painter)
    : painter_(painter),
      to_device_(painter.deviceTransform()),
      line_(std::max(1, static_cast<int>(std::lround(to_device_.m11())))) {
    painter_.save();
    // Undoes the scale and the offsets: what is drawn now lands on device pixels as given.
    painter_.setWorldTransform(to_device_.inverted(), true);
    painter_.setRenderHint(QPainter::Antialiasing, false);
}

DevicePixels::~DevicePixels() {
    painter_.restore();
}

QRect DevicePixels::map(const QRectF& logical) const {
    const QRectF d = to_device_.mapRect(logical);
    const int left = qRound(d.left());
    const int top = qRound(d.top());
    // Width and height come from the rounded edges rather than from the rounded sizes, so two
    // rectangles that share a logical edge also share a device edge.
    return QRect(left, top, qRound(d.right()) - left, qRound(d.bottom()) - top);
}

void DevicePixels::fill(const QRect& device, const QBrush& brush) {
    painter_.fillRect(device, brush);
}

void DevicePixels::frame(const QRect& device, const QColor& color) {
    const int w = std::min({line_, device.width(), device.height()});
    if (w <= 0) return;
    painter_.fillRect(QRect(device.left(), device.top(), device.width(), w), color);
    painter_.fillRect(QRect(device.left(), device.bottom() - w + 1, device.width(), w), color);
    painter_.fillRect(QRect(device.left(), device.top(), w, device.height()), color);
    painter_.fillRect(QRect(device.right() - w + 1, device.top(), w, device.height()), color);
}

}  // namespace qyx
