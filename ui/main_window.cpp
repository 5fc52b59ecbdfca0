// The main window: seven slots, the preview on the card picture, the paging
// and the links.

#include <memory>

#include <QApplication>
#include <QPointer>

#include "core/paging.h"
#include "core/site.h"
#include "ui/controls.h"
#include "ui/gbk.h"
#include "ui/control_names.h"
#include "ui/program.h"
#include "ui/windows.h"

namespace qyx {

namespace {

using namespace main_controls;

// White serves as the preview's base and as its unfocused selection, so that selection vanishes on
// the white background.
const QColor kWhite(255, 255, 255);

// The two places paging writes to: the slot labels and the hint label.
class MainOutputs : public SlotOutputs {
public:
    explicit MainOutputs(QWidget* window) : window_(window) {}
    void set_slot_text(std::int32_t k, const Text& text) override { set_control_text(window_, slot(k), text); }
    void set_hint_text(const Text& text) override { set_control_text(window_, kHint, text); }

private:
    // Not owned; each MainOutputs lives for a single handler or created call.
    QWidget* window_;
};

// A label drawn as a link: the link font and the pointing hand.
TextLabel* add_link(QWidget* parent, const QString& name, const QRect& geometry, const QString& text,
                    const QColor& color) {
    TextLabel* label = add_label(parent, name, geometry, text, color);
    label->setFont(link_font());
    label->setCursor(Qt::PointingHandCursor);
    return label;
}

// The created event loads the reply from the impressions address into program.page, or an empty
// block when no fetch routine is set, and paging then starts from the count that load_impressions
// returns.
void created(Program& program, QWidget* window) {
    const ByteBlock reply = program.web.fetch ? program.web.fetch(impressions_url()) : ByteBlock();
    const std::int32_t count = load_impressions(program.page, reply);
    MainOutputs outputs(window);
    start_paging(program.paging, program.page, outputs, count);
}

void pick_slot(QWidget* window, int k) {
    // Reading and then writing through the control names copies the slot's text into the preview,
    // an absent text included.
    const Text text = get_control_text(window, slot(k));
    set_control_text(window, kPreview, text);
    set_control_text(window, kHint, to_text(QStringLiteral("提示：您复制了第 %1 行标签内容").arg(k)));
}

void copy_preview(QWidget* window) {
    const Text text = get_control_text(window, kPreview);
    // An absent text goes to the clipboard as the present empty one, so the copy still replaces
    // what the clipboard held.
    set_clipboard_text(text.absent() ? Text::present_empty() : text);
    // The result line changes only when the preview holds text; after copying an empty preview,
    // the earlier result stays.
    if (!get_control_text(window, kPreview).empty()) {
        set_control_text(window, kResult, to_text(QStringLiteral("结果：成功复制好友印象，可以在QQ上粘贴了")));
    }
}

QWidget* build(Program& program) {
    ShapePanel* panel = nullptr;
    auto window = make_window(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                  Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint,
                              QStringLiteral("签语匣 桌面版 1.0"), QSize(544, 360), QRect(8, 8, 528, 344), &panel);
    window->setWindowIcon(program_icon());

    // Made from the bottom of the stacking order up: a later child lies above.
    auto* card = new PictureBox(panel, QStringLiteral(":/card.bmp"));
    card->setObjectName(kCard);
    card->setGeometry(24, 48, 272, 168);
    card->setDescription(QStringLiteral("名片预览"));  // what screen readers say of the picture

    add_label(panel, kInstruction, QRect(16, 16, 312, 16),
              QStringLiteral("选择右边标签显示好友印象，点击图片里的好友印象复制"), QColor(88, 48, 224));
    // A column of 101 vertical bars, wrapped inside the 8-px-wide label, draws the dividing rule
    // down its 300-px height.
    auto* separator = add_label(panel, kSeparator, QRect(323, 23, 8, 300), QString(101, QChar(u'│')),
                                QColor(128, 128, 128));
    separator->setWrapping(true);

    // There is one top per slot, read as slot_tops[k - 1] for k counting from 1; the gaps between
    // them differ from slot to slot.
    const int slot_tops[] = {28, 65, 99, 137, 175, 212, 253};
    for (int k = 1; k <= kSlotCount; ++k) {
        auto* label = add_link(panel, slot(k), QRect(341, slot_tops[k - 1], 176, 28), QString(), QColor(96, 96, 96));
        on_left_press(label, [w = window.get(), k] { pick_slot(w, k); });
    }

    auto* next = add_link(panel, kNext, QRect(448, 300, 40, 24), QStringLiteral("下一条"), QColor(255, 0, 0));
    auto* previous = add_link(panel, kPrevious, QRect(376, 299, 40, 24), QStringLiteral("上一条"), QColor(255, 0, 0));

    // The preview is a child of the card, so it lies on the picture, placed 87, 79 into the card's
    // client area with a size of 180 by 50.
    auto* preview = new ReadOnlyBox(card);
    preview->setObjectName(kPreview);
    preview->setDescription(QStringLiteral("好友印象预览"));  // what screen readers call the box
    preview->setGeometry(QRect(card->clientRect().topLeft() + QPoint(87, 79), QSize(180, 50)));
    preview->setFrameShape(QFrame::NoFrame);
    preview->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    preview->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    preview->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    preview->setFocusPolicy(Qt::ClickFocus);
    QPalette preview_palette = preview->palette();
    preview_palette.setColor(QPalette::Base, kWhite);
    preview_palette.setColor(QPalette::Text, QColor(128, 0, 0));
    // No selection shows while the box has no focus.
    preview_palette.setColor(QPalette::Inactive, QPalette::Highlight, kWhite);
    preview_palette.setColor(QPalette::Inactive, QPalette::HighlightedText, QColor(128, 0, 0));
    preview->setPalette(preview_palette);
    // In a plain-text box the viewport is the part under the mouse, so the hand cursor is set
    // there.
    preview->viewport()->setCursor(Qt::PointingHandCursor);

    add_label(panel, kResult, QRect(24, 272, 264, 16), QStringLiteral("结果："), QColor(0, 96, 192));
    add_label(panel, kHint, QRect(24, 240, 264, 16), QStringLiteral("提示："), QColor(0, 96, 192));

    // The hidden browser starts its visit while the window is built; without
    // one the window cannot be built and goes with everything made so far.
    QObject* browser = program.web.open_hidden_page ? program.web.open_hidden_page(panel, visit_address()) : nullptr;
    if (!browser) return nullptr;
    // The name lets the browser be found among the panel's children by kBrowser.
    browser->setObjectName(kBrowser);

    auto* feedback = add_link(panel, kFeedbackLink, QRect(80, 312, 48, 16), QStringLiteral("在线反馈"),
                              QColor(0, 136, 255));
    auto* more = add_link(panel, kMoreLink, QRect(192, 312, 48, 16), QStringLiteral("更多软件"), QColor(0, 136, 255));

    QWidget* w = window.get();
    // Handlers reach the program through a pointer; run_program keeps the Program alive through
    // the main loop in which they run.
    Program* p = &program;
    on_left_press(preview, [w] { copy_preview(w); });
    on_left_press(previous, [w, p] {
        MainOutputs outputs(w);
        show_previous(p->paging, p->page, outputs);
    });
    on_left_press(next, [w, p] {
        MainOutputs outputs(w);
        show_next(p->paging, p->page, outputs);
    });
    // This is a modal load: the main window is disabled, and the handler returns only when the
    // feedback window closes.
    on_left_press(feedback, [p] { load_window(p->feedback_window, nullptr, true); });
    on_left_press(more, [] {
        // The command starts without waiting and without a shell; run_command_line splits the line
        // into xdg-open and the address.
        run_command_line(text_concat("xdg-open ", more_software_url()), false);
    });
    return window.release();
}

}  // namespace

QIcon program_icon() {
    QIcon icon;
    // The 2x files only where the screen is scaled, as Qt would add them.
    const bool scaled = qApp->devicePixelRatio() > 1.0;
    for (const QString& file : {QStringLiteral(":/icon-16.png"), QStringLiteral(":/icon-32.png"),
                                QStringLiteral(":/icon-48.png")}) {
        icon.addPixmap(QPixmap::fromImage(read_picture(file)));
        if (!scaled) continue;
        QPixmap at_2x = QPixmap::fromImage(read_picture(picture_at_2x(file)));
        // A ratio of 2 makes each 2x picture count as the same logical size as its base file.
        at_2x.setDevicePixelRatio(2.0);
        icon.addPixmap(at_2x);
    }
    return icon;
}

QFont link_font() {
    QFont font;
    // The families are listed in order of preference; Qt uses the first one that is installed and
    // falls back through the rest.
    font.setFamilies({QStringLiteral("宋体"), QStringLiteral("SimSun"), QStringLiteral("AR PL SungtiL GB"),
                      QStringLiteral("AR PL UMing CN"), QStringLiteral("Noto Serif CJK SC")});
    font.setPixelSize(12);
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    // The font is underlined like a link; the other attributes are set explicitly so the default
    // font's style does not carry over.
    font.setUnderline(true);
    font.setStrikeOut(false);
    return font;
}

// Both functions hold the program by reference, so the definition is valid only while that Program
// lives.
WindowDefinition main_window_definition(Program& program) {
    return WindowDefinition{
        [&program] { return build(program); },
        [&program](QWidget* window) { created(program, window); },
    };
}

}  // namespace qyx
