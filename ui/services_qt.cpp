// The window services on Qt Widgets.

#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QEventLoop>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QStyleFactory>
#include <QWindow>

#include "core/fatal.h"
#include "ui/clipboard_holder.h"
#include "ui/controls.h"
#include "ui/gbk.h"
#include "ui/services.h"
#include "ui/skin.h"
#include "ui/task_bar.h"

namespace qyx {

namespace {

const char kClosedProperty[] = "qyx_closed";

struct OpenWindow {
    QPointer<QWidget> window;
    bool modal = false;
    unsigned order = 0;  // later loads count higher
};

// One entry per window definition that has been loaded.
std::map<const WindowDefinition*, OpenWindow>& open_windows() {
    static std::map<const WindowDefinition*, OpenWindow> windows;
    return windows;
}

// Watches one loaded window for its closing: a disabled window refuses to
// close; a modal one gives the windows it disabled their state back and ends
// its modal loop.
class WindowWatch : public QObject {
public:
    explicit WindowWatch(QWidget* window) : QObject(window), window_(window) { window->installEventFilter(this); }
    ~WindowWatch() override { restore(); }

    void disable_others(const std::vector<QPointer<QWidget>>& others) {
        for (const auto& other : others) {
            disabled_.emplace_back(other, other->isEnabled());
            other->setEnabled(false);
        }
    }
    void set_loop(QEventLoop* loop) { loop_ = loop; }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != window_ || event->type() != QEvent::Close) return false;
        if (!window_->isEnabled()) {  // a disabled window takes no input, its close box included
            event->ignore();
            return true;
        }
        window_->setProperty(kClosedProperty, true);
        restore();
        if (loop_) loop_->quit();
        return false;
    }

private:
    void restore() {
        QWidget* to_activate = nullptr;
        for (auto& [other, was_enabled] : disabled_) {
            if (!other) continue;
            other->setEnabled(was_enabled);
            if (was_enabled && !to_activate) to_activate = other;
        }
        disabled_.clear();
        // The window that was waiting takes the input back.
        if (to_activate) to_activate->activateWindow();
    }

    QWidget* window_;
    QPointer<QEventLoop> loop_;
    std::vector<std::pair<QPointer<QWidget>, bool>> disabled_;
};

QWidget* find_control(QWidget* window, const QString& control) {
    return window ? window->findChild<QWidget*>(control) : nullptr;
}

ErrorBox& error_box() {
    static ErrorBox box = [](const QString& caption, const QString& text) {
        QMessageBox message(QMessageBox::Critical, caption, text, QMessageBox::Ok);
        message.exec();
    };
    return box;
}

bool start_process(const QString& program, const QStringList& arguments, bool wait) {
    if (!wait) return QProcess::startDetached(program, arguments);
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted()) return false;
    process.waitForFinished(-1);
    return true;
}

ProcessStarter& process_starter() {
    static ProcessStarter starter = start_process;
    return starter;
}

}  // namespace

Text get_control_text(QWidget* window, const QString& control) {
    QWidget* widget = find_control(window, control);
    QString text;
    if (auto* label = dynamic_cast<TextLabel*>(widget)) {
        text = label->text();
    } else if (auto* view = dynamic_cast<ReadOnlyBox*>(widget)) {
        text = view->text();
    } else if (auto* line = qobject_cast<QLineEdit*>(widget)) {
        text = line->text();
    } else if (auto* box = qobject_cast<QPlainTextEdit*>(widget)) {
        // A multi-line box the user types into gives its line breaks as CR LF,
        // as form posts carry them.
        text = box->toPlainText();
        text.replace(u'\n', QStringLiteral("\r\n"));
    }
    return to_text(text);
}

void set_control_text(QWidget* window, const QString& control, const Text& text) {
    QWidget* widget = find_control(window, control);
    QString string = to_qstring(text);
    if (auto* label = dynamic_cast<TextLabel*>(widget)) {
        label->setText(string);
    } else if (auto* view = dynamic_cast<ReadOnlyBox*>(widget)) {
        view->setText(string);
    } else if (auto* line = qobject_cast<QLineEdit*>(widget)) {
        line->setText(string);
    } else if (auto* box = qobject_cast<QPlainTextEdit*>(widget)) {
        string.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        box->setPlainText(string);
    }
}

bool window_is_open(const QWidget* window) {
    return window && !window->property(kClosedProperty).toBool();
}

QWidget* open_window(const WindowDefinition& definition) {
    auto found = open_windows().find(&definition);
    if (found == open_windows().end() || !window_is_open(found->second.window)) return nullptr;
    return found->second.window;
}

bool load_window(const WindowDefinition& definition, QWidget* /*parent*/, bool modal) {
    if (QWidget* open = open_window(definition)) {
        if (open->isMinimized()) open->showNormal();
        open->raise();
        open->activateWindow();
        return true;
    }

    QWidget* window = definition.build ? definition.build() : nullptr;
    if (!window) return false;
    window->setAttribute(Qt::WA_DeleteOnClose);

    // The windows a modal one disables; the one loaded last owns it.
    std::vector<QPointer<QWidget>> others;
    QWidget* owner = nullptr;
    unsigned owner_order = 0;
    static unsigned loads = 0;
    if (modal) {
        for (const auto& [other_definition, entry] : open_windows()) {
            if (!entry.window || entry.modal || !window_is_open(entry.window)) continue;
            others.push_back(entry.window);
            if (!owner || entry.order > owner_order) {
                owner = entry.window;
                owner_order = entry.order;
            }
        }
        // Transient for its owner and modal in the toolkit's terms: window
        // managers and compositors keep it above the owner, move, minimise and
        // restore the two together, and give it no task-bar entry of its own.
        // It stays parentless as a widget, so it is still placed on the screen
        // rather than on the owner.
        window->setWindowFlags((window->windowFlags() & ~Qt::WindowType_Mask) | Qt::Dialog);
        window->setWindowModality(Qt::ApplicationModal);
    }

    // Centred on the screen by the outer size, frame and caption included.
    const QSize outer = window->size() + QSize(2 * kFrameWidth, kCaptionHeight + 2 * kFrameWidth);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    window->move(screen.x() + (screen.width() - outer.width()) / 2,
                 screen.y() + (screen.height() - outer.height()) / 2);
    if (modal) {
        // After the move: the native window made here takes the position with the frame.
        window->winId();
        if (owner && owner->windowHandle()) window->windowHandle()->setTransientParent(owner->windowHandle());
        keep_off_task_bar(window);
    }

    auto* watch = new WindowWatch(window);
    open_windows()[&definition] = OpenWindow{window, modal, ++loads};
    QObject::connect(window, &QObject::destroyed, [key = &definition] {
        auto entry = open_windows().find(key);
        if (entry != open_windows().end() && entry->second.window.isNull()) open_windows().erase(entry);
    });

    QPointer<QWidget> guard(window);
    if (definition.created) run_handler([&] { definition.created(window); });
    if (!guard || !window_is_open(window)) return true;
    window->show();
    window->raise();
    window->activateWindow();
    if (!modal) return true;

    watch->disable_others(others);
    QEventLoop loop;
    watch->set_loop(&loop);
    loop.exec();
    return true;
}

bool run_command_line(const Text& command_line, bool wait) {
    QStringList parts = QProcess::splitCommand(to_qstring(command_line));
    if (parts.isEmpty()) return false;
    const QString program = parts.takeFirst();
    return process_starter()(program, parts, wait);
}

bool set_clipboard_text(const Text& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return false;
    // The empty text too replaces what the clipboard held. Besides Qt's own
    // plain-text forms, the charset-labelled one that newer toolkits ask for.
    const QString string = to_qstring(text);
    auto* data = new QMimeData;
    data->setText(string);
    data->setData(QStringLiteral("text/plain;charset=utf-8"), string.toUtf8());
    clipboard->setMimeData(data, QClipboard::Clipboard);
    return true;
}

void keep_clipboard() {
#if QT_CONFIG(xcb)
    // Only X11 ties a selection to the life of its owner.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* data = clipboard->ownsClipboard() ? clipboard->mimeData(QClipboard::Clipboard) : nullptr;
    // An empty text and no owner paste alike: nothing to keep then.
    if (!data || !data->hasText() || data->text().isEmpty()) return;
    // Taken by another program since the last events were read.
    if (!owns_clipboard_selection(x11->connection())) return;
    // A clipboard manager gets the text from Qt itself when the application object goes.
    if (clipboard_manager_running(x11->connection())) return;
    start_clipboard_holder(data->text().toStdString());
#endif
}

void process_events() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

bool apply_skin_style(int style) {
    auto* current = dynamic_cast<SkinStyle*>(QApplication::style());
    const QString base_name = current ? current->baseStyle()->name() : QApplication::style()->name();
    if (style >= 1 && style <= 3) {
        if (current && current->scheme() == style) return true;  // already on: nothing is taken over twice
        QStyle* base = QStyleFactory::create(base_name);
        if (!base) return false;
        QApplication::setStyle(new SkinStyle(base, style));
        return true;
    }
    if (current) {
        QStyle* base = QStyleFactory::create(base_name);
        if (!base) return false;
        QApplication::setStyle(base);
    }
    return true;
}

void run_handler(const std::function<void()>& body) noexcept {
    try {
        body();
    } catch (const std::exception& error) {
        fatal_error(to_text(QString::fromLocal8Bit(error.what())));
    } catch (...) {
        fatal_error(to_text(QStringLiteral("未知异常")));
    }
}

void install_fatal_report() {
    set_fatal_hook([](const Text& message) {
        const QString text = QStringLiteral("运行时出错!\r\n\r\n错误信息：") + to_qstring(message) + QStringLiteral("\r\n");
        if (qApp) error_box()(QStringLiteral("错误"), text);
        // At once, without the end-of-program hook: exit code -1.
        std::_Exit(-1);
    });
}

ErrorBox set_error_box(ErrorBox box) {
    return std::exchange(error_box(), std::move(box));
}

ProcessStarter set_process_starter(ProcessStarter starter) {
    return std::exchange(process_starter(), std::move(starter));
}

}  // namespace qyx
