#pragma once
// Shared pieces of the widget tests: a fake web and impressions pages.

#include <functional>
#include <utility>
#include <vector>

#include <QApplication>
#include <QString>
#include <QTest>
#include <QWidget>

#include "core/text.h"
#include "ui/gbk.h"
#include "ui/program.h"
#include "ui/services.h"

namespace qyx::test {

inline Text gbk(const QString& text) { return to_text(text); }
inline QString uni(const Text& text) { return to_qstring(text); }

// The impression of item n on the test pages.
inline QString item(int n) { return QStringLiteral("印象%1").arg(n); }

// A page announcing `count` impressions and carrying items 1 to `items`.
inline ByteBlock make_page(int count, int items, const std::function<QString(int)>& text = item) {
    QString page = QStringLiteral("<html><h1>共%1条印象</h1>\n").arg(count);
    for (int n = 1; n <= items; ++n) page += QStringLiteral("<p>%1-%2/%1</p>\n").arg(n).arg(text(n));
    return ByteBlock::from_bytes(gbk(page).view());
}

// Records what the windows ask of the web and answers from fields.
struct FakeWeb {
    ByteBlock page;
    std::vector<QString> fetched;
    bool any_window_visible_at_fetch = false;
    std::vector<std::pair<Text, Text>> sent;
    std::function<bool(const Text&, const Text&)> on_send = [](const Text&, const Text&) { return true; };
    bool browser_fails = false;

    WebAccess access() {
        WebAccess web;
        web.fetch = [this](const Text& url) {
            fetched.push_back(uni(url));
            for (QWidget* w : QApplication::topLevelWidgets()) any_window_visible_at_fetch |= w->isVisible();
            return page;
        };
        web.send_feedback = [this](const Text& name, const Text& message) {
            sent.emplace_back(name, message);
            return on_send(name, message);
        };
        web.open_hidden_page = [this](QObject* parent, const Text&) -> QObject* {
            return browser_fails ? nullptr : new QObject(parent);
        };
        return web;
    }
};

// Closes every window left open and waits until they are gone.
inline bool close_all_windows() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isWindow()) {
            w->setEnabled(true);
            w->close();
        }
    }
    QTest::qWait(0);
    for (int i = 0; i < 50 && !QApplication::topLevelWidgets().isEmpty(); ++i) QTest::qWait(10);
    return QApplication::topLevelWidgets().isEmpty();
}

}  // namespace qyx::test
