#include "site/pg_pool.h"

#include <poll.h>

#include <cstdio>

namespace qyx::site::pg {

namespace {

// An idle connection has nothing to say; one that has something is being
// closed by its server (a shutdown sends a last message), so it is dropped
// before a batch is lost on it.
bool still_open(PGconn* c) {
    if (PQstatus(c) != CONNECTION_OK || PQtransactionStatus(c) != PQTRANS_IDLE) return false;
    pollfd p{PQsocket(c), POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

}  // namespace

void Pool::add_idle(Connection c) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(c));
    ++open_;
}

Pool::Lease Pool::acquire(std::string& error) {
    std::unique_lock lock(mutex_);
    if (!freed_.wait_for(lock, kPoolWait, [this] { return !idle_.empty() || open_ < size_; })) {
        error = "every database connection stayed busy";
        return {};
    }
    if (!idle_.empty()) {
        Connection c = std::move(idle_.back());
        idle_.pop_back();
        lock.unlock();
        if (still_open(c.get())) return Lease(this, std::move(c));
        c.reset();
        lock.lock();  // its slot is ours to fill again
    } else {
        ++open_;
    }
    if (std::chrono::steady_clock::now() < down_until_) {
        error = down_error_;
        release_slot();
        return {};
    }
    lock.unlock();
    std::string why;
    Connection c = endpoint_.connect(why);
    if (c && !setup_(c.get(), why)) {
        why = endpoint_.scrub(why);
        c.reset();
    }
    lock.lock();
    if (!c) {
        // Also what a failover looks like from here: the old primary gone,
        // the standby not yet promoted (target_session_attrs=read-write).
        if (!down_)
            std::fprintf(stderr, "store: waiting for a primary, posts are refused meanwhile: %s\n", why.c_str());
        down_ = true;
        down_until_ = std::chrono::steady_clock::now() + kDownPause;
        down_error_ = error = why;
        release_slot();
        return {};
    }
    if (down_) std::fprintf(stderr, "store: connected to a primary again, taking posts\n");
    down_ = false;
    return Lease(this, std::move(c));
}

void Pool::release_slot() {
    --open_;
    freed_.notify_one();
}

void Pool::give_back(Connection c) {
    const bool keep = c && PQstatus(c.get()) == CONNECTION_OK && PQtransactionStatus(c.get()) == PQTRANS_IDLE;
    if (!keep) c.reset();
    std::lock_guard lock(mutex_);
    if (keep) {
        idle_.push_back(std::move(c));
        freed_.notify_one();
    } else {
        release_slot();
    }
}

}  // namespace qyx::site::pg
