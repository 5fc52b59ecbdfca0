// The windows on a screen scaled by a fraction (run with QT_SCALE_FACTOR=1.5),
// where a control's edge can fall between device pixels: its one-pixel lines
// stay whole and equally thick. tests/e2e/scaling_e2e.py checks the same on X
// at 1.25, 1.5 and 1.75.

#include <algorithm>

#include <QImage>
#include <QWindow>

#include "fixtures.h"
#include "ui/control_names.h"
#include "ui/services.h"

using namespace qyx;
using namespace qyx::test;

namespace {

constexpr qreal kScale = 1.5;

// A logical edge on the device pixel grid, rounded as Qt rounds a widget's clip.
int on_device(qreal v) {
    return qFloor(v * kScale + 0.5);
}

// How many rows of the rectangle (device pixels) are a pure red line at least wide long.
int red_rows(const QImage& image, const QRect& rect, int wide) {
    int rows = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        int run = 0, longest = 0;
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            run = (c.red() >= 200 && c.green() <= 90 && c.blue() <= 90) ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        rows += longest >= wide;
    }
    return rows;
}

// Whether some column (vertical) or row of the band is entirely of the colour.
bool has_line(const QImage& image, const QRect& band, const QColor& color, bool vertical) {
    const int lines = vertical ? band.width() : band.height();
    const int length = vertical ? band.height() : band.width();
    for (int i = 0; i < lines; ++i) {
        bool whole = true;
        for (int j = 0; j < length && whole; ++j) {
            const QPoint p = vertical ? QPoint(band.left() + i, band.top() + j) : QPoint(band.left() + j, band.top() + i);
            whole = image.pixelColor(p) == color;
        }
        if (whole) return true;
    }
    return false;
}

}  // namespace

class FractionalScaleTest : public QObject {
    Q_OBJECT

    FakeWeb fake_;
    std::unique_ptr<Program> program_;

    QWidget* open(WindowDefinition Program::*which) {
        fake_ = FakeWeb();
        fake_.page = make_page(20, 20);
        program_ = std::make_unique<Program>();
        program_->web = fake_.access();
        define_windows(*program_);
        if (!load_window((*program_).*which, nullptr, false)) return nullptr;
        return open_window((*program_).*which);
    }

private slots:
    void initTestCase() {
        register_resources();
        QApplication::setQuitOnLastWindowClosed(false);
        if (qApp->devicePixelRatio() != kScale) QSKIP("needs QT_SCALE_FACTOR=1.5");
    }
    void cleanup() {
        QVERIFY(close_all_windows());
        apply_skin_style(0);
    }

    void the_card_keeps_its_right_border_and_both_paging_links_the_same_underline() {
        QWidget* window = open(&Program::main_window);
        QVERIFY(window);
        const QImage shot = window->grab().toImage();
        QCOMPARE(shot.size(), QSize(on_device(544), on_device(360)));

        // The card with its border lies at 32,56 (272 x 168) in the window.
        const int right = on_device(32 + 272);
        const QRect band(right - 4, on_device(56) + 8, 5, on_device(168) - 16);
        QVERIFY2(has_line(shot, band, Qt::black, true), "the card's right border is missing");

        // 上一条 at 384,307 and 下一条 at 456,308 (40 x 24); three 12-px characters underlined.
        const int wide = qRound(0.8 * 36 * kScale);
        const auto link = [](int x, int y) {
            return QRect(QPoint(on_device(x), on_device(y)), QPoint(on_device(x + 40) - 1, on_device(y + 24) - 1));
        };
        const int previous = red_rows(shot, link(384, 307), wide);
        const int following = red_rows(shot, link(456, 308), wide);
        QVERIFY(previous > 0);
        QCOMPARE(previous, following);
    }

    void the_send_button_keeps_its_top_edge() {
        QWidget* window = open(&Program::feedback_window);
        QVERIFY(window);
        apply_skin_style(1);  // as the window's creation does when it is loaded for real
        const QImage shot = window->grab().toImage();
        // The button lies at 216,259 (112 x 29) in the window.
        const QRect band(on_device(216) + 6, on_device(259) - 2, on_device(112) - 12, 5);
        QVERIFY2(has_line(shot, band, QColor(123, 158, 189), false), "the send button's top edge is missing");
    }
};

QTEST_MAIN(FractionalScaleTest)
#include "ui_fractional_test.moc"
