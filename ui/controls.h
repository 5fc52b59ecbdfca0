#pragma once
// The few control kinds the windows are made of, where a stock Qt widget does
// not draw them the way the windows need, and the left-button-pressed event.

#include <functional>
#include <memory>

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QRect>
#include <QString>
#include <QWidget>

namespace qyx {

// A static text: fills its rectangle, then draws its text left-aligned with
// ampersands as they are. Single line centred vertically and cut at the right
// edge, or (wrapping) broken anywhere at the width from the top down.
class TextLabel : public QWidget {
public:
    explicit TextLabel(QWidget* parent);
    QString text() const { return text_; }
    void setText(const QString& text);
    void setColors(const QColor& text, const QColor& background);
    QColor textColor() const { return text_color_; }
    QColor backgroundColor() const { return background_; }
    void setWrapping(bool wraps);
    bool wraps() const { return wraps_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QColor text_color_{0, 0, 0};
    QColor background_{255, 255, 255};
    bool wraps_ = false;
};

// Makes a TextLabel named name at geometry with its text, drawn in color on white.
TextLabel* add_label(QWidget* parent, const QString& name, const QRect& geometry, const QString& text,
                     const QColor& color);

// A multi-line text box that cannot be typed into. It gives back exactly the
// text it was given: the document it shows reads LF, CR and CR LF alike as a
// line break and would hand back CR LF for each.
class ReadOnlyBox : public QPlainTextEdit {
public:
    explicit ReadOnlyBox(QWidget* parent);
    QString text() const { return text_; }
    void setText(const QString& text);
    // What the box is, in words, for screen readers (as PictureBox's description).
    void setDescription(const QString& description) { description_ = description; }
    QString description() const { return description_; }

private:
    QString text_;
    QString description_;
};

// A drawn rectangle that holds other controls: filled, with a one-pixel
// outline inside its edge.
class ShapePanel : public QWidget {
public:
    ShapePanel(QWidget* parent, const QColor& fill, const QColor& outline);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor fill_;
    QColor outline_;
};

// A picture box with a one-pixel single-line border; the picture sits at its
// natural size at the top-left of the client area, cut at its edges. On a
// scaled screen it is drawn from the FILE@2x variant where there is one.
class PictureBox : public QWidget {
public:
    PictureBox(QWidget* parent, const QString& file);
    // Children are placed relative to the client area, inside the border.
    static constexpr int kBorder = 1;
    QRect clientRect() const { return rect().adjusted(kBorder, kBorder, -kBorder, -kBorder); }
    // The picture as drawn at the given device pixel ratio.
    QPixmap picture(qreal device_pixel_ratio = 1.0) const;
    QSize pictureSize() const { return size_; }
    // What the picture shows, in words, for screen readers. A plain member
    // rather than QWidget's accessible name: setting that starts the whole
    // accessibility machinery, which costs start-up time when nobody listens.
    void setDescription(const QString& description) { description_ = description; }
    QString description() const { return description_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString file_;
    QPixmap picture_;             // 1x
    mutable QPixmap picture_2x_;  // FILE@2x, read the first time a scaled screen asks
    QSize size_;
    QString description_;
};

// One of the program's own pictures, read in the format its name ends with:
// letting Qt guess would load every image plugin at start-up.
QImage read_picture(const QString& file);
// FILE@2x beside FILE ("card.bmp" -> "card@2x.bmp").
QString picture_at_2x(const QString& file);

// A fixed-size top-level window on the windows' grey, holding one white panel
// with a grey outline (named 外形框1) at panel_geometry, handed out in *panel.
std::unique_ptr<QWidget> make_window(Qt::WindowFlags flags, const QString& title, QSize client_size,
                                     const QRect& panel_geometry, ShapePanel** panel);

// Runs handler when the left button goes down over the control, before the
// control handles the press itself. The second press of a double click comes
// as a double-click event and raises nothing.
void on_left_press(QWidget* control, std::function<void()> handler);

// Whether a left-button-pressed handler is bound to the control.
bool has_left_press(const QWidget* control);
// A press by other means than the mouse (assistive technology): raises the
// control's left-button-pressed event as a real press would, nothing when its
// window takes no input, then gives it the focus where a click would. True
// when the handler ran.
bool press_control(QWidget* control);

}  // namespace qyx
