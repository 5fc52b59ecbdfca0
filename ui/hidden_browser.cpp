#include "ui/hidden_browser.h"

#include "net/visit.h"

namespace qyx {

namespace {

// How often the visit is moved on; each step returns at once.
constexpr int kStepMs = 10;

}  // namespace

HiddenBrowser::HiddenBrowser(QObject* parent, const Text& address)
    : QObject(parent), visit_(std::make_unique<PageVisit>(address)) {
    stepper_.setInterval(kStepMs);
    connect(&stepper_, &QTimer::timeout, this, [this] {
        if (!visit_->step()) stepper_.stop();
    });
    stepper_.start();
}

HiddenBrowser::~HiddenBrowser() = default;

}  // namespace qyx
