// The main window against its layout table, and each handler's effect through
// the real labels with a recording fake web.

#include <QClipboard>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScreen>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWindow>

#include "core/site.h"
#include "fixtures.h"
#include "ui/control_names.h"
#include "ui/controls.h"
#include "ui/hidden_browser.h"
#include "ui/skin.h"
#include "ui/windows.h"

using namespace qyx;
using namespace qyx::test;

namespace {

enum class Kind { Label, TextBox, Picture, Shape, Browser };

struct Row {
    QString name;
    Kind kind;
    QString parent;
    // Each row names one control, the kind is_kind must find, the object name of its parent and
    // its text at start; the panel's own row has an empty parent name, so its parent is compared
    // with the window's object name and it stays out of the stacking map.
    QRect geometry;  // in the client area of the parent
    QString text;
};

// Top of the stacking order first.
QList<Row> layout_table() {
    // Every control but the edit box sits directly in this panel; the edit box sits in the picture
    // box, so its geometry is read inside the picture's client area.
    const QString panel = QStringLiteral("外形框1");
    const QString none;
    // The browser row has an empty rectangle and no text because it is no widget, so only its
    // name, kind and parent are checked. The separator row's text is 101 box-drawing characters in
    // an 8 x 300 label, which is why only that label wraps.
    return {
        {QStringLiteral("标签15"), Kind::Label, panel, {192, 312, 48, 16}, QStringLiteral("更多软件")},
        {QStringLiteral("标签14"), Kind::Label, panel, {80, 312, 48, 16}, QStringLiteral("在线反馈")},
        {QStringLiteral("超文本浏览框1"), Kind::Browser, panel, {}, none},
        {QStringLiteral("标签9"), Kind::Label, panel, {24, 240, 264, 16}, QStringLiteral("提示：")},
        {QStringLiteral("标签8"), Kind::Label, panel, {24, 272, 264, 16}, QStringLiteral("结果：")},
        {QStringLiteral("编辑框1"), Kind::TextBox, QStringLiteral("图片框1"), {87, 79, 180, 50}, none},
        {QStringLiteral("标签5111"), Kind::Label, panel, {376, 299, 40, 24}, QStringLiteral("上一条")},
        {QStringLiteral("标签410000000004"), Kind::Label, panel, {448, 300, 40, 24}, QStringLiteral("下一条")},
        {QStringLiteral("标签7"), Kind::Label, panel, {341, 253, 176, 28}, none},
        {QStringLiteral("标签6"), Kind::Label, panel, {341, 212, 176, 28}, none},
        {QStringLiteral("标签5"), Kind::Label, panel, {341, 175, 176, 28}, none},
        {QStringLiteral("标签4"), Kind::Label, panel, {341, 137, 176, 28}, none},
        {QStringLiteral("标签3"), Kind::Label, panel, {341, 99, 176, 28}, none},
        {QStringLiteral("标签2"), Kind::Label, panel, {341, 65, 176, 28}, none},
        {QStringLiteral("标签1"), Kind::Label, panel, {341, 28, 176, 28}, none},
        {QStringLiteral("标签0100"), Kind::Label, panel, {323, 23, 8, 300}, QString(101, QChar(u'│'))},
        {QStringLiteral("标签000"), Kind::Label, panel, {16, 16, 312, 16},
         QStringLiteral("选择右边标签显示好友印象，点击图片里的好友印象复制")},
        {QStringLiteral("图片框1"), Kind::Picture, panel, {24, 48, 272, 168}, none},
        {panel, Kind::Shape, none, {8, 8, 528, 344}, none},
    };
}

// Uses dynamic_cast for the program's own classes and qobject_cast for the Qt edit box; a null
// object fails every kind, because each cast of null gives null and the browser case tests the
// pointer first.
bool is_kind(QObject* object, Kind kind) {
    switch (kind) {
    case Kind::Label: return dynamic_cast<TextLabel*>(object) != nullptr;
    case Kind::TextBox: return qobject_cast<QPlainTextEdit*>(object) != nullptr;
    case Kind::Picture: return dynamic_cast<PictureBox*>(object) != nullptr;
    case Kind::Shape: return dynamic_cast<ShapePanel*>(object) != nullptr;
    case Kind::Browser: return object && !object->isWidgetType();  // never a window of its own
    }
    // Reached only for a value outside the enumeration; it gives the function a return on every
    // path.
    return false;
}

// Where a child's client-area position starts inside its parent widget.
QPoint client_origin(QWidget* parent) {
    // Children of a picture box are placed inside its client area, so their table position is
    // shifted by its top-left: with the client rect at 1,1 the edit box's 87,79 becomes 88,80 in
    // the picture box's own coordinates. Any other parent adds nothing.
    if (auto* picture = dynamic_cast<PictureBox*>(parent)) return picture->clientRect().topLeft();
    return {};
}

}  // namespace

// Each test builds a fresh program and window through open_main, drives the real controls with
// clicks, and reads results back through the labels, the clipboard and what fake_ recorded.
class MainWindowTest : public QObject {
    Q_OBJECT

    FakeWeb fake_;
    // Replaced by each open_main, so paging state such as current_page never carries over from an
    // earlier test.
    std::unique_ptr<Program> program_;

    // Loads the main window the way start-up does and returns it.
    QWidget* open_main(const ByteBlock& page) {
        // Resetting the fake clears the list of fetched addresses, so
        // created_downloads_before_the_window_shows sees only this load's download.
        fake_ = FakeWeb();
        fake_.page = page;
        program_ = std::make_unique<Program>();
        // Set before define_windows and load_window, so the download made while the window loads
        // is answered by the fake with the given page.
        program_->web = fake_.access();
        define_windows(*program_);
        // A failed load gives null, which each caller's QVERIFY(window) turns into a test failure.
        if (!load_window(program_->main_window, nullptr, false)) return nullptr;
        QWidget* window = open_window(program_->main_window);
        // Making the window active lets a click give the preview keyboard focus, which
        // copying_the_preview checks.
        QApplication::setActiveWindow(window);
        return window;
    }
    // findChild searches the whole tree, so the edit box inside the picture box is found from the
    // window as well.
    static QWidget* control(QWidget* window, const QString& name) { return window->findChild<QWidget*>(name); }
    static QString text_of(QWidget* window, const QString& name) {
        return uni(get_control_text(window, name));
    }
    // QVERIFY2 here ends only this helper; the failure is still recorded against the running test.
    static void press(QWidget* window, const QString& name) {
        QWidget* target = control(window, name);
        QVERIFY2(target, qPrintable(name));
        // Mouse input of a QPlainTextEdit arrives at its viewport, so the click is sent there; 5,5
        // lies inside every control in the table.
        if (auto* box = qobject_cast<QPlainTextEdit*>(target)) target = box->viewport();
        QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(5, 5));
    }

private slots:
    // Runs once, before the first test.
    void initTestCase() {
        register_resources();
        // A closed last window must not end the loops of later tests.
        QApplication::setQuitOnLastWindowClosed(false);
    }
    // Runs before each test, so a test that installs a recording starter is undone for the next
    // one.
    void init() {
        // Nothing a test does may start a real program.
        set_process_starter([](const QString&, const QStringList&, bool) { return true; });
    }
    // Fails the test that just ran if any of its windows will not close, and leaves no window for
    // the next test.
    void cleanup() { QVERIFY(close_all_windows()); }

    void layout_matches_the_table() {
        QWidget* window = open_main(ByteBlock());  // nothing loaded: the texts at start stay
        QVERIFY(window);
        QCOMPARE(window->windowTitle(), QStringLiteral("签语匣 桌面版 1.0"));
        QCOMPARE(window->size(), QSize(544, 360));
        // Equal minimum and maximum sizes fix the window at 544 x 360.
        QCOMPARE(window->minimumSize(), window->maximumSize());
        QVERIFY(window->windowFlags() & Qt::WindowMinimizeButtonHint);
        QVERIFY(!(window->windowFlags() & Qt::WindowMaximizeButtonHint));
        QCOMPARE(window->windowType(), Qt::Window);
        QCOMPARE(window->palette().color(QPalette::Window), QColor(236, 236, 236));
        const QRect screen = window->screen()->geometry();
        // The window is centred for a 550 x 393 box: on a 1920 x 1080 screen that is (1920 − 550)
        // / 2 = 685 and (1080 − 393) / 2 = 343 after integer division.
        QCOMPARE(window->pos(), QPoint((screen.width() - 550) / 2, (screen.height() - 393) / 2));
        const QList<QSize> icon_sizes = window->windowIcon().availableSizes();
        for (const QSize size : {QSize(16, 16), QSize(32, 32), QSize(48, 48)}) QVERIFY(icon_sizes.contains(size));

        const QList<Row> table = layout_table();
        QMap<QString, QStringList> stacking;  // parent -> children, bottom first
        // Walking the table backwards fills each parent's list bottom first, the order children()
        // reports.
        for (auto row = table.rbegin(); row != table.rend(); ++row) {
            QObject* object = window->findChild<QObject*>(row->name);
            QVERIFY2(object, qPrintable(row->name));
            QVERIFY2(is_kind(object, row->kind), qPrintable(row->name));
            QCOMPARE(object->parent()->objectName(), row->parent);
            if (!row->parent.isEmpty()) stacking[row->parent] << row->name;
            if (auto* widget = qobject_cast<QWidget*>(object)) {
                // The table is in client coordinates, so the expected rectangle is moved by the
                // parent's client origin before it is compared with geometry().
                QRect expected = row->geometry.translated(client_origin(widget->parentWidget()));
                QCOMPARE(widget->geometry(), expected);
                QVERIFY2(widget->isVisible(), qPrintable(row->name));
                QVERIFY2(widget->isEnabled(), qPrintable(row->name));
                // No control may take focus from the Tab key.
                QVERIFY2(!(widget->focusPolicy() & Qt::TabFocus), qPrintable(row->name));
            }
            // Only labels and text boxes have start texts to compare; picture, shape and browser
            // rows carry none.
            if (row->kind == Kind::Label || row->kind == Kind::TextBox) {
                QCOMPARE(text_of(window, row->name), row->text);
            }
        }
        // For each parent, its named children in children() order must equal the table's order
        // bottom first; children without an object name are not compared.
        for (auto it = stacking.begin(); it != stacking.end(); ++it) {
            QStringList actual;
            for (QObject* child : window->findChild<QObject*>(it.key())->children()) {
                if (!child->objectName().isEmpty()) actual << child->objectName();
            }
            QCOMPARE(actual, it.value());
        }
    }

    // Opens with a full page, so the slot labels hold impressions while their colours, cursors and
    // fonts are checked.
    void labels_look_as_the_table_says() {
        QWidget* window = open_main(make_page(100, 70));
        QVERIFY(window);
        struct Look { QStringList names; QColor color; bool link; };
        QStringList slots_;
        // Slots 1 to 7 are the seven impression labels on the card's right.
        for (int k = 1; k <= 7; ++k) slots_ << main_controls::slot(k);
        const QList<Look> looks = {
            {slots_, QColor(96, 96, 96), true},
            {{main_controls::kPrevious, main_controls::kNext}, QColor(255, 0, 0), true},
            {{main_controls::kFeedbackLink, main_controls::kMoreLink}, QColor(0, 136, 255), true},
            {{main_controls::kHint, main_controls::kResult}, QColor(0, 96, 192), false},
            {{main_controls::kInstruction}, QColor(88, 48, 224), false},
            {{main_controls::kSeparator}, QColor(128, 128, 128), false},
        };
        // Link labels get a pointing hand, an underline and a fixed 12-pixel font; plain labels
        // keep the application font unchanged.
        for (const Look& look : looks) {
            for (const QString& name : look.names) {
                auto* label = dynamic_cast<TextLabel*>(control(window, name));
                QVERIFY2(label, qPrintable(name));
                QCOMPARE(label->textColor(), look.color);
                QCOMPARE(label->backgroundColor(), QColor(255, 255, 255));
                QCOMPARE(label->cursor().shape(), look.link ? Qt::PointingHandCursor : Qt::ArrowCursor);
                QCOMPARE(label->font().underline(), look.link);
                if (look.link) {
                    QCOMPARE(label->font().families().value(0), QStringLiteral("宋体"));
                    QCOMPARE(label->font().pixelSize(), 12);
                    QCOMPARE(label->font().weight(), QFont::Normal);
                    QVERIFY(!label->font().italic() && !label->font().strikeOut());
                } else {
                    QCOMPARE(label->font(), QApplication::font());
                }
                // Only the separator wraps, which lets its column of characters run down its
                // 8-pixel width.
                QCOMPARE(label->wraps(), name == main_controls::kSeparator);
            }
        }

        auto* preview = qobject_cast<QPlainTextEdit*>(control(window, main_controls::kPreview));
        QVERIFY(preview->isReadOnly());
        QCOMPARE(preview->frameShape(), QFrame::NoFrame);
        QCOMPARE(preview->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(preview->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(preview->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        QCOMPARE(preview->palette().color(QPalette::Text), QColor(128, 0, 0));
        QCOMPARE(preview->palette().color(QPalette::Base), QColor(255, 255, 255));
        // The hand cursor is set on the viewport, the widget the mouse actually moves over.
        QCOMPARE(preview->viewport()->cursor().shape(), Qt::PointingHandCursor);

        auto* card = dynamic_cast<PictureBox*>(control(window, main_controls::kCard));
        // The picture is 278 x 162 but the client area is 270 x 166: the picture is cut 8 pixels
        // at the right, and it ends 4 rows short at the bottom.
        QCOMPARE(card->picture().size(), QSize(278, 162));
        QCOMPARE(card->picture().toImage(), QImage(QStringLiteral(":/card.bmp")));
        QCOMPARE(card->clientRect(), QRect(1, 1, 270, 166));
        // The bitmap is cut at the client area: a white strip shows below it, the border is drawn.
        const QImage drawn = card->grab().toImage();
        // Pixel 0,0 lies on the border outside the client area, so it is black.
        QCOMPARE(drawn.pixelColor(0, 0), QColor(0, 0, 0));
        // The client area starts at y 1 and the picture covers rows 1 to 162, so row 165 is in the
        // white strip below it.
        QCOMPARE(drawn.pixelColor(100, 165), QColor(255, 255, 255));

        const QImage panel = control(window, kPanelName)->grab().toImage();
        // The panel's left edge is a grey line one pixel wide with white right inside it.
        QCOMPARE(panel.pixelColor(0, 100), QColor(192, 192, 192));
        QCOMPARE(panel.pixelColor(1, 100), QColor(255, 255, 255));
    }

    // The impressions are fetched once, while no window is visible yet, and the first page's seven
    // items are in the slots when the window appears.
    void created_downloads_before_the_window_shows() {
        QWidget* window = open_main(make_page(100, 70));
        QVERIFY(window);
        QCOMPARE(fake_.fetched, std::vector<QString>{uni(impressions_url())});
        QVERIFY(!fake_.any_window_visible_at_fetch);
        QVERIFY(window->isVisible());
        for (int k = 1; k <= 7; ++k) QCOMPARE(text_of(window, main_controls::slot(k)), item(k));
        QCOMPARE(text_of(window, main_controls::kHint), QStringLiteral("提示："));
        QCOMPARE(program_->paging.current_page, 1);
    }

    // With no page the slots read as absent rather than as empty text, and the hint keeps its
    // start text.
    void unreachable_site_shows_seven_empty_slots() {
        QWidget* window = open_main(ByteBlock());
        QVERIFY(window);
        QVERIFY(window->isVisible());
        for (int k = 1; k <= 7; ++k) QVERIFY(get_control_text(window, main_controls::slot(k)).absent());
        QCOMPARE(text_of(window, main_controls::kHint), QStringLiteral("提示："));
    }

    // Two rows: one where the fake's browser maker fails, and one where the maker is removed from
    // the web access altogether.
    void hidden_browser_that_cannot_be_made_fails_the_load_data() {
        QTest::addColumn<bool>("wired");
        QTest::newRow("the maker fails") << true;
        QTest::newRow("no maker wired: no stand-in of the window's own") << false;
    }
    // The load must fail before any download and leave no top-level widget behind.
    void hidden_browser_that_cannot_be_made_fails_the_load() {
        QFETCH(bool, wired);
        fake_ = FakeWeb();
        fake_.browser_fails = true;
        program_ = std::make_unique<Program>();
        program_->web = fake_.access();
        // Without a maker, the load gets no hidden browser at all.
        if (!wired) program_->web.open_hidden_page = nullptr;
        define_windows(*program_);
        QVERIFY(!load_window(program_->main_window, nullptr, false));
        QVERIFY(fake_.fetched.empty());
        QVERIFY(QApplication::topLevelWidgets().isEmpty());
    }

    // The page has 5 items, so slot 6 gives an empty preview, yet the hint still names row 6; the
    // order 3, 1, 6, 5 shows that each pick replaces the one before.
    void picking_a_slot_fills_the_preview_and_the_hint() {
        QWidget* window = open_main(make_page(100, 5));  // slots 6 and 7 stay empty
        QVERIFY(window);
        for (int k : {3, 1, 6, 5}) {
            press(window, main_controls::slot(k));
            QCOMPARE(text_of(window, main_controls::kPreview), k <= 5 ? item(k) : QString());
            QCOMPARE(text_of(window, main_controls::kHint), QStringLiteral("提示：您复制了第 %1 行标签内容").arg(k));
            QCOMPARE(text_of(window, main_controls::kResult), QStringLiteral("结果："));
        }
    }

    // Pressing an empty preview replaces the clipboard's old text with empty text and leaves the
    // result line alone; only a non-empty copy sets the success message.
    void copying_the_preview() {
        QWidget* window = open_main(make_page(100, 70));
        QVERIFY(window);
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->setText(QStringLiteral("old"));
        press(window, main_controls::kPreview);  // empty preview: an empty clipboard, no result text
        QCOMPARE(clipboard->text(), QString());
        QCOMPARE(text_of(window, main_controls::kResult), QStringLiteral("结果："));

        press(window, main_controls::slot(4));
        press(window, main_controls::kPreview);
        QCOMPARE(clipboard->text(), item(4));
        QCOMPARE(text_of(window, main_controls::kResult), QStringLiteral("结果：成功复制好友印象，可以在QQ上粘贴了"));
        // The press still reaches the box: it takes the focus.
        QVERIFY(control(window, main_controls::kPreview)->hasFocus());
    }

    // A 61-character impression, one with ampersands and a one-character one: the long text must
    // come back whole and the ampersands must be kept as written, not taken as shortcut marks.
    void odd_impressions_survive_the_round_trip() {
        const QString long_text = QString(60, QChar(u'长')) + QStringLiteral("尾");
        QWidget* window = open_main(make_page(100, 3, [&](int n) {
            return n == 1 ? long_text : n == 2 ? QStringLiteral("A&&B & C") : QStringLiteral("好");
        }));
        QVERIFY(window);
        QCOMPARE(text_of(window, main_controls::slot(1)), long_text);
        press(window, main_controls::slot(1));
        QCOMPARE(text_of(window, main_controls::kPreview), long_text);  // whole, wrapped in the box
        press(window, main_controls::slot(2));
        QCOMPARE(text_of(window, main_controls::kPreview), QStringLiteral("A&&B & C"));
        press(window, main_controls::kPreview);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("A&&B & C"));
    }

    // Each row's bytes become the first impression; CR, LF and CR LF must each come back
    // unchanged, with none turned into another.
    void preview_gives_back_the_line_breaks_it_was_given_data() {
        QTest::addColumn<QByteArray>("impression");
        QTest::newRow("bare LF") << QByteArray("a\nb");
        QTest::newRow("CR LF") << QByteArray("a\r\nb");
        QTest::newRow("bare CR") << QByteArray("a\rb");
        QTest::newRow("mixed, trailing") << QByteArray("\na\r\n\rb\n");
    }
    // The page is built as text and encoded with gbk; the preview's bytes and the clipboard's
    // Latin-1 bytes are both compared with the impression as given.
    void preview_gives_back_the_line_breaks_it_was_given() {
        QFETCH(QByteArray, impression);
        const std::string page = "<h1>共9条印象</h1><p>1-" + impression.toStdString() + "/1</p>";
        QWidget* window = open_main(ByteBlock::from_bytes(gbk(QString::fromStdString(page)).view()));
        QVERIFY(window);
        press(window, main_controls::slot(1));
        QCOMPARE(QByteArray::fromStdString(get_control_text(window, main_controls::kPreview).str()), impression);
        press(window, main_controls::kPreview);
        QCOMPARE(QGuiApplication::clipboard()->text().toLatin1(), impression);
    }

    void undecodable_bytes_show_as_replacement_characters() {
        // 0x81 0x20 is no GBK character; the text around it must come through.
        const std::string bytes = gbk(QStringLiteral("<h1>共9条印象</h1>1-好")).str() + "\x81 ab/1</p>";
        QWidget* window = open_main(ByteBlock::from_bytes(bytes));
        QVERIFY(window);
        // The label shows U+FFFD; read back as GBK it is "?", the rest intact.
        const QString shown = dynamic_cast<TextLabel*>(control(window, main_controls::slot(1)))->text();
        // On failure the message shows the label's text as UTF-8 hex, so the replacement character
        // can be seen.
        QVERIFY2(shown.startsWith(QStringLiteral("好")) && shown.contains(QChar(0xFFFD)) && shown.endsWith(QStringLiteral(" ab")),
                 shown.toUtf8().toHex(' ').constData());
        press(window, main_controls::slot(1));
        press(window, main_controls::kPreview);
        const QString copied = QGuiApplication::clipboard()->text();
        // Only the start and end are compared, so whatever the bad byte becomes in the copy does
        // not decide the test.
        QVERIFY2(copied.startsWith(QStringLiteral("好")) && copied.endsWith(QStringLiteral(" ab")), qPrintable(copied));
    }

    // Slot 1 shows item 7 × (page − 1) + 1: page 2 gives 8, page 9 gives 57, page 10 gives 64. The
    // hint's page total is count / 10 rounded down, so 95 gives 9 and 5 gives 0; with 120 the page
    // reaches 12, but slot 1 keeps page 10's items because only 70 were given.
    void paging_clamps_through_the_labels_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("items");
        QTest::addColumn<QString>("steps");  // n: next link, p: previous link
        QTest::addColumn<QString>("hint");
        QTest::addColumn<int>("first_item");  // shown in slot 1 at the end; 0: empty
        QTest::newRow("previous on page 1") << 100 << 70 << QString::fromUtf8("p") << QString::fromUtf8("提示：共 100 条 当前页数 10 / 1") << 1;
        QTest::newRow("next once") << 100 << 70 << QString::fromUtf8("n") << QString::fromUtf8("提示：共 100 条 当前页数 10 / 2") << 8;
        QTest::newRow("past the last page") << 100 << 70 << QString::fromUtf8("nnnnnnnnnnn") << QString::fromUtf8("提示：共 100 条 当前页数 10 / 10") << 64;
        QTest::newRow("95 stops at page 9") << 95 << 70 << QString::fromUtf8("nnnnnnnnnn") << QString::fromUtf8("提示：共 95 条 当前页数 9 / 9") << 57;
        QTest::newRow("5 clamps to page 0") << 5 << 5 << QString::fromUtf8("n") << QString::fromUtf8("提示：共 5 条 当前页数 0 / 0") << 1;
        QTest::newRow("5 then back to -1") << 5 << 5 << QString::fromUtf8("np") << QString::fromUtf8("提示：共 5 条 当前页数 0 / -1") << 1;
        QTest::newRow("120 keeps page 10's items") << 120 << 70 << QString::fromUtf8("nnnnnnnnnnn") << QString::fromUtf8("提示：共 120 条 当前页数 12 / 12")
                                                   << 64;
        QTest::newRow("failed download") << 0 << 0 << QString::fromUtf8("n") << QString::fromUtf8("提示：共 0 条 当前页数 0 / 0") << 0;
    }
    void paging_clamps_through_the_labels() {
        QFETCH(int, count);
        QFETCH(int, items);
        QFETCH(QString, steps);
        QFETCH(QString, hint);
        QFETCH(int, first_item);
        // A row with no items gets no page at all, as a failed download does.
        QWidget* window = open_main(items ? make_page(count, items) : ByteBlock());
        QVERIFY(window);
        for (QChar step : steps) {
            press(window, step == u'n' ? main_controls::kNext : main_controls::kPrevious);
        }
        QCOMPARE(text_of(window, main_controls::kHint), hint);
        QCOMPARE(text_of(window, main_controls::slot(1)), first_item ? item(first_item) : QString());
    }

    void double_click_on_next_moves_one_page() {
        QWidget* window = open_main(make_page(100, 70));
        QVERIFY(window);
        // Through the window system's path: press, release, press, release in
        // quick succession, which Qt turns into a press and a double click.
        QWidget* next = control(window, main_controls::kNext);
        // Sent to the QWindow so Qt itself builds the double click; the page must move by one, not
        // two.
        QTest::mouseDClick(window->windowHandle(), Qt::LeftButton, {}, next->mapTo(window, QPoint(5, 5)));
        // Ends the second press so no button is left held down.
        QTest::mouseRelease(window->windowHandle(), Qt::LeftButton, {}, next->mapTo(window, QPoint(5, 5)));
        QCOMPARE(program_->paging.current_page, 2);
        QCOMPARE(text_of(window, main_controls::slot(1)), item(8));
        // Only the left button picks.
        QTest::mouseClick(control(window, main_controls::kNext), Qt::RightButton, {}, QPoint(5, 5));
        QCOMPARE(program_->paging.current_page, 2);
    }

    void feedback_link_opens_the_modal_window() {
        QWidget* window = open_main(make_page(100, 70));
        QVERIFY(window);
        bool checked = false;
        bool closed = false;
        // Opening the feedback window runs a modal loop inside the link's handler, so the checks
        // must run from a timer inside that loop.
        QTimer::singleShot(0, this, [&] {
            // The checks sit in their own lambda so a failing QVERIFY returns only from it, and
            // the window is still closed below, which lets the modal loop end.
            [&] {
                QWidget* feedback = open_window(program_->feedback_window);
                QVERIFY(feedback);
                QVERIFY(feedback->isVisible());
                QVERIFY(!window->isEnabled());
                QCOMPARE(feedback->windowType(), Qt::Dialog);
                QVERIFY(!feedback->parentWidget());  // centred on the screen, not on the main window
                // Modal and transient for the main window, so window managers keep the two together.
                QCOMPARE(feedback->windowModality(), Qt::ApplicationModal);
                QVERIFY(feedback->windowHandle() && window->windowHandle());
                QCOMPARE(feedback->windowHandle()->transientParent(), window->windowHandle());
                const QRect screen = feedback->screen()->geometry();
                QCOMPARE(feedback->pos(), QPoint((screen.width() - 374) / 2, (screen.height() - 345) / 2));
                // The main window takes no input meanwhile.
                press(window, main_controls::kNext);
                // The main window is disabled, so the click on the next link must not change the
                // page.
                QCOMPARE(program_->paging.current_page, 1);
                checked = true;
            }();
            closed = true;
            // Closing the feedback window ends its modal loop and lets the link's handler return.
            if (QWidget* feedback = open_window(program_->feedback_window)) feedback->close();
        });
        press(window, main_controls::kFeedbackLink);
        QVERIFY(closed);  // the link's handler returned only after the window closed
        QVERIFY(checked);
        QVERIFY(window->isEnabled());
        QVERIFY(!open_window(program_->feedback_window));
        press(window, main_controls::kNext);
        QCOMPARE(program_->paging.current_page, 2);
    }

    // Opening the feedback window installs the skin style, as the SkinStyle check shows; the
    // preview and the panel must look the same after it as before.
    void skin_leaves_the_borderless_preview_alone() {
        QWidget* window = open_main(make_page(100, 70));
        QVERIFY(window);
        press(window, main_controls::slot(2));
        QWidget* preview = control(window, main_controls::kPreview);
        QWidget* panel = control(window, kPanelName);
        const QImage preview_before = preview->grab().toImage();
        const QImage panel_before = panel->grab().toImage();
        QTimer::singleShot(0, this, [&] {
            if (QWidget* feedback = open_window(program_->feedback_window)) feedback->close();
        });
        press(window, main_controls::kFeedbackLink);
        QVERIFY(dynamic_cast<SkinStyle*>(QApplication::style()));
        QCOMPARE(preview->grab().toImage(), preview_before);
        QCOMPARE(panel->grab().toImage(), panel_before);
        // Restores style 0, so the next test draws without the skin.
        apply_skin_style(0);
    }

    void more_software_link_opens_the_site_page() {
        QWidget* window = open_main(make_page(100, 70));
        QVERIFY(window);
        QStringList started;
        // Replaces the starter installed by init so the program, its arguments and the wait flag
        // are recorded.
        set_process_starter([&](const QString& program, const QStringList& arguments, bool wait) {
            started << program << arguments << (wait ? QStringLiteral("wait") : QStringLiteral("no wait"));
            return true;
        });
        press(window, main_controls::kMoreLink);
        // The site page is opened with xdg-open and not waited for, and the hint stays unchanged.
        QCOMPARE(started, (QStringList{QStringLiteral("xdg-open"), uni(site_url("/?gengduo")),
                                       QStringLiteral("no wait")}));
        QCOMPARE(text_of(window, main_controls::kHint), QStringLiteral("提示："));
    }

    // A local server on a free port receives the hidden browser's request, so the request line and
    // Host header can be checked byte for byte.
    void hidden_browser_requests_its_page_without_waiting() {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        const QString address = QStringLiteral("127.0.0.1:%1/yinxiang").arg(server.serverPort());
        QObject owner;
        new HiddenBrowser(&owner, gbk(address));  // returns at once; the visit runs from the event loop
        QVERIFY(server.waitForNewConnection(5000));
        QTcpSocket* peer = server.nextPendingConnection();
        QByteArray request;
        // Reads are added up until the blank line that ends the headers has arrived, since a
        // request may come in several pieces.
        QTRY_VERIFY((request += peer->readAll()).contains("\r\n\r\n"));
        QVERIFY2(request.startsWith("GET /yinxiang HTTP/1.1\r\n"), request.constData());
        QVERIFY(request.contains("\r\nHost: 127.0.0.1:" + QByteArray::number(server.serverPort()) + "\r\n"));
        // A short complete reply, so the browser gets a normal end to its visit.
        peer->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        peer->disconnectFromHost();
        QTest::qWait(50);  // the reply is read and dropped without trouble
    }
};

// QTEST_MAIN provides main, creates the application object and runs every private slot as a test.
QTEST_MAIN(MainWindowTest)
#include "ui_main_window_test.moc"
