#pragma once
// Stands in for an embedded web view that nobody ever sees: it requests one
// page of the site without blocking and throws the reply away. It never shows,
// never takes input, never pumps events, and nothing waits for it.

#include <QObject>
#include <QTimer>

#include <memory>

#include "core/text.h"

namespace qyx {

class PageVisit;

class HiddenBrowser : public QObject {
public:
    // address: host[:port] followed by the path, without a scheme.
    HiddenBrowser(QObject* parent, const Text& address);
    ~HiddenBrowser() override;

private:
    std::unique_ptr<PageVisit> visit_;
    QTimer stepper_;
};

}  // namespace qyx
