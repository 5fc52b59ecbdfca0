// The main window on a screen scaled by two (run with QT_SCALE_FACTOR=2): the
// layout doubles and the card and the icon come from their 2x pictures, not
// from blown-up 1x pixels.

#include <QImage>
#include <QWindow>

#include "fixtures.h"
#include "ui/control_names.h"
#include "ui/controls.h"

using namespace qyx;
using namespace qyx::test;

class HiDpiTest : public QObject {
    Q_OBJECT

    FakeWeb fake_;
    std::unique_ptr<Program> program_;

private slots:
    void initTestCase() {
        register_resources();
        QApplication::setQuitOnLastWindowClosed(false);
        if (qApp->devicePixelRatio() != 2.0) QSKIP("needs QT_SCALE_FACTOR=2");
    }
    void cleanup() { QVERIFY(close_all_windows()); }

    void main_window_draws_at_twice_the_size_from_2x_pictures() {
        fake_.page = make_page(100, 70);
        program_ = std::make_unique<Program>();
        program_->web = fake_.access();
        define_windows(*program_);
        QVERIFY(load_window(program_->main_window, nullptr, false));
        QWidget* window = open_window(program_->main_window);
        QVERIFY(window);
        QCOMPARE(window->windowHandle()->devicePixelRatio(), 2.0);

        const QPixmap shown = window->grab();
        QCOMPARE(shown.size(), QSize(1088, 720));
        QCOMPARE(shown.deviceIndependentSize().toSize(), QSize(544, 360));

        // The card's client area starts one logical pixel in; the 2x picture
        // is seen to the client area's right and bottom edges.
        auto* card = dynamic_cast<PictureBox*>(window->findChild<QWidget*>(main_controls::kCard));
        QVERIFY(card);
        const QImage drawn = card->grab().toImage().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(drawn.size(), QSize(544, 336));
        const QImage picture = QImage(QStringLiteral(":/card@2x.bmp")).convertToFormat(QImage::Format_RGB32);
        QCOMPARE(picture.size(), QSize(556, 324));
        QCOMPARE(drawn.copy(2, 2, 540, 324), picture.copy(0, 0, 540, 324));
        // Not the 1x picture scaled up: the two differ.
        const QImage blown_up = QImage(QStringLiteral(":/card.bmp"))
                                    .scaled(556, 324)
                                    .convertToFormat(QImage::Format_RGB32);
        QVERIFY(blown_up.copy(0, 0, 540, 324) != picture.copy(0, 0, 540, 324));

        for (const int size : {16, 32, 48}) {
            const QImage icon = window->windowIcon().pixmap(QSize(size, size), 2.0).toImage();
            const QImage expected(QStringLiteral(":/icon-%1@2x.png").arg(size));
            QCOMPARE(icon.size(), QSize(2 * size, 2 * size));
            QCOMPARE(icon.convertToFormat(QImage::Format_ARGB32_Premultiplied),
                     expected.convertToFormat(QImage::Format_ARGB32_Premultiplied));
        }
    }
};

QTEST_MAIN(HiDpiTest)
#include "ui_hidpi_test.moc"
