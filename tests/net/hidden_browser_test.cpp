// The hidden page visit on the event loop: it completes against a loopback
// server, sleeps while the server stalls instead of waking on a clock, and
// ends cleanly when its window goes mid-request.

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>

#include "tests/net/loopback_server.h"
#include "ui/hidden_browser.h"

using namespace std::chrono_literals;
using qyx::HiddenBrowser;
using qyx::Text;
using qyx::testing::Connection;
using qyx::testing::LoopbackServer;
using qyx::testing::Request;

namespace {

// Counts the timer events of the whole program: nothing but the visit runs
// on this event loop.
class TimerCount : public QObject {
public:
    int fired = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Timer) ++fired;
        return false;
    }
};

Text address_of(const LoopbackServer& server, const char* path) {
    return Text::from_bytes(server.host() + path);
}

}  // namespace

class HiddenBrowserTest : public QObject {
    Q_OBJECT

private slots:
    void visit_completes_and_lets_go() {
        std::atomic<bool> closed{false};
        LoopbackServer server([&](Connection& c, const Request&) {
            c.send(qyx::testing::ok_reply("dropped"));
            c.wait_for_close();  // the finished visit closes its connection
            closed = true;
            return false;
        });
        QObject window;
        auto* browser = new HiddenBrowser(&window, address_of(server, "/yinxiang"));
        QTRY_VERIFY_WITH_TIMEOUT(closed, 5000);
        QCOMPARE(server.requests().size(), std::size_t{1});
        QVERIFY(server.requests()[0].head.starts_with("GET /yinxiang HTTP/1.1\r\n"));
        // Nothing is left to wake the program.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        for (auto* n : browser->findChildren<QSocketNotifier*>()) QVERIFY(!n->isEnabled());
        for (auto* t : browser->findChildren<QTimer*>()) QVERIFY(!t->isActive());
    }

    void stalled_request_wakes_nothing() {
        std::atomic<bool> answered{false};
        LoopbackServer server([&](Connection& c, const Request&) {
            if (!c.pause(1000ms)) return false;
            c.send(qyx::testing::ok_reply("late"));
            answered = true;
            c.wait_for_close();
            return false;
        });
        QObject window;
        new HiddenBrowser(&window, address_of(server, "/slow"));
        QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), std::size_t{1}, 5000);
        TimerCount count;
        QCoreApplication::instance()->installEventFilter(&count);
        QTest::qWait(800);  // the server is silent all this time
        QCoreApplication::instance()->removeEventFilter(&count);
        // A clock that steps the visit would fire dozens of times here; the
        // visit's own limit is seconds away.
        QVERIFY2(count.fired <= 5, QByteArray::number(count.fired));
        QTRY_VERIFY_WITH_TIMEOUT(answered, 5000);
    }

    void window_that_goes_mid_request_ends_the_visit() {
        std::atomic<bool> closed{false};
        LoopbackServer server([&](Connection& c, const Request&) {
            c.wait_for_close();
            closed = true;
            return false;
        });
        auto window = std::make_unique<QObject>();
        new HiddenBrowser(window.get(), address_of(server, "/never"));
        QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), std::size_t{1}, 5000);
        window.reset();  // the browser goes with it, the request still open
        QTRY_VERIFY_WITH_TIMEOUT(closed, 2000);
        QTest::qWait(20);  // no notifier of the gone browser fires
    }
};

QTEST_GUILESS_MAIN(HiddenBrowserTest)
#include "hidden_browser_test.moc"
