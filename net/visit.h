#pragma once
// A visit of one page whose reply nobody reads: started without blocking and
// moved on in small steps from the program's event loop. It never waits and
// never runs window events, so it may be stepped from anywhere.

#include <memory>

#include "core/text.h"

namespace qyx {

class PageVisit {
public:
    // Starts the request of url; an address without a scheme is read as http.
    explicit PageVisit(const Text& url);
    ~PageVisit();
    PageVisit(const PageVisit&) = delete;
    PageVisit& operator=(const PageVisit&) = delete;

    // Moves the transfer on as far as it can go without waiting; false once
    // it is over, whether the page came or not.
    bool step();

private:
    struct Handles;
    std::unique_ptr<Handles> handles_;
};

}  // namespace qyx
