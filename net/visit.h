#pragma once
// A visit of one page whose reply nobody reads: started without blocking and
// moved on only when one of its sockets is ready or its timer runs out. It
// never waits and never runs window events. It tells whoever runs the event
// loop what to watch through two plain callbacks, so net stays free of any
// window toolkit.

#include <functional>
#include <memory>

#include "core/text.h"

namespace qyx {

class PageVisit {
public:
    enum class Want { nothing, read, write, read_write };

    struct Watcher {
        // Watch fd for what the visit wants; Want::nothing: stop watching it
        // (the socket is about to close).
        std::function<void(int fd, Want want)> socket;
        // Call timeout() once after ms milliseconds, replacing any earlier
        // request; -1: no timer wanted.
        std::function<void(long ms)> timer;
    };

    // Starts the request of url, as far as it goes without waiting; an
    // address without a scheme is read as http. The watcher hears the first
    // wants before the constructor returns.
    PageVisit(const Text& url, Watcher watcher);
    // Ends a visit still running without waiting for it; the watcher is not
    // called from here.
    ~PageVisit();
    PageVisit(const PageVisit&) = delete;
    PageVisit& operator=(const PageVisit&) = delete;

    // The watched socket fd can be read and/or written.
    void socket_ready(int fd, bool readable, bool writable);
    // The requested time has run out.
    void timeout();

    // False once the visit is over, whether the page came or not; the watcher
    // has then been told to watch nothing.
    bool running() const { return handles_ != nullptr; }

private:
    struct Handles;
    void act(int fd, int events);

    Watcher watcher_;
    std::unique_ptr<Handles> handles_;
};

}  // namespace qyx
