#pragma once
// Stands in for an embedded web view that nobody ever sees: it requests one
// page of the site without blocking and throws the reply away. It never shows,
// never takes input, never pumps events, and nothing waits for it. It wakes
// only when the visit's socket is ready or its timer runs out.

#include <QObject>

#include <map>
#include <memory>

#include "core/text.h"

class QSocketNotifier;
class QTimer;

namespace qyx {

class PageVisit;

class HiddenBrowser : public QObject {
public:
    // address: host[:port] followed by the path, without a scheme.
    HiddenBrowser(QObject* parent, const Text& address);
    ~HiddenBrowser() override;

private:
    struct Notifiers {
        QSocketNotifier* read = nullptr;
        QSocketNotifier* write = nullptr;
    };

    void watch(int fd, bool read, bool write);
    void forget(int fd);
    void ready(int fd, bool readable, bool writable);

    QTimer* timer_;  // single-shot, as curl asks
    std::map<int, Notifiers> notifiers_;
    std::unique_ptr<PageVisit> visit_;
};

}  // namespace qyx
