#include "ui/hidden_browser.h"

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>

#include "net/visit.h"

namespace qyx {

namespace {

// A notifier may be the one whose signal is running: it is switched off at
// once and deleted once control is back in the event loop.
void retire(QSocketNotifier*& n) {
    if (!n) return;
    n->setEnabled(false);
    n->deleteLater();
    n = nullptr;
}

}  // namespace

HiddenBrowser::HiddenBrowser(QObject* parent, const Text& address) : QObject(parent), timer_(new QTimer(this)) {
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, [this] {
        if (visit_) visit_->timeout();
    });
    PageVisit::Watcher watcher;
    watcher.socket = [this](int fd, PageVisit::Want want) {
        using Want = PageVisit::Want;
        if (want == Want::nothing) {
            forget(fd);
        } else {
            watch(fd, want == Want::read || want == Want::read_write, want == Want::write || want == Want::read_write);
        }
    };
    watcher.timer = [this](long ms) {
        if (ms < 0) {
            timer_->stop();
        } else {
            timer_->start(static_cast<int>(std::min<long>(ms, 24L * 3600 * 1000)));
        }
    };
    visit_ = std::make_unique<PageVisit>(address, std::move(watcher));
}

HiddenBrowser::~HiddenBrowser() {
    // Watchers first, while their sockets are still open; the visit then ends
    // without calling back.
    for (auto& [fd, n] : notifiers_) {
        delete n.read;
        delete n.write;
    }
    notifiers_.clear();
    visit_.reset();
}

void HiddenBrowser::watch(int fd, bool read, bool write) {
    Notifiers& n = notifiers_[fd];
    auto want = [&](QSocketNotifier*& notifier, QSocketNotifier::Type type, bool wanted) {
        if (!wanted) {
            if (notifier) notifier->setEnabled(false);
            return;
        }
        if (!notifier) {
            notifier = new QSocketNotifier(fd, type, this);
            const bool readable = type == QSocketNotifier::Read;
            connect(notifier, &QSocketNotifier::activated, this, [this, fd, readable] { ready(fd, readable, !readable); });
        }
        notifier->setEnabled(true);
    };
    want(n.read, QSocketNotifier::Read, read);
    want(n.write, QSocketNotifier::Write, write);
}

void HiddenBrowser::forget(int fd) {
    auto it = notifiers_.find(fd);
    if (it == notifiers_.end()) return;
    retire(it->second.read);
    retire(it->second.write);
    notifiers_.erase(it);
}

void HiddenBrowser::ready(int fd, bool readable, bool writable) {
    if (!visit_) return;
    visit_->socket_ready(fd, readable, writable);
    if (!visit_->running()) {
        // Over: nothing is left to watch (curl has said so for each socket).
        for (auto& [other, n] : notifiers_) {
            retire(n.read);
            retire(n.write);
        }
        notifiers_.clear();
        timer_->stop();
    }
}

}  // namespace qyx
