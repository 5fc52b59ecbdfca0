#include "site/store/pg/pool.h"

#include <poll.h>

#include <algorithm>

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

Result<Pool::Lease> Pool::acquire(std::chrono::steady_clock::time_point give_up) {
    std::unique_lock lock(mutex_);
    const auto give_up_at = give_up;
    give_up = std::min(give_up, std::chrono::steady_clock::now() + kPoolWait);
    if (!freed_.wait_until(lock, give_up, [this] { return !idle_.empty() || open_ < size_; }))
        return Error{ErrorKind::Unavailable, "every database connection stayed busy"};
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
        release_slot();
        return Error{ErrorKind::Unavailable, down_error_};
    }
    lock.unlock();
    auto c = endpoint_.connect(give_up_at);
    std::string why;
    if (!c) {
        why = c.error().text;
    } else if (auto ready = setup_(c->get()); !ready) {
        why = endpoint_.scrub(ready.error().text);
    }
    lock.lock();
    if (!why.empty()) {
        const bool was_down = std::exchange(down_, true);
        down_until_ = std::chrono::steady_clock::now() + kDownPause;
        down_error_ = why;
        release_slot();
        lock.unlock();
        // Also what a failover looks like from here: the old primary gone,
        // the standby not yet promoted (target_session_attrs=read-write).
        if (!was_down && notice_) notice_("waiting for a primary, posts are refused meanwhile: " + why);
        return Error{ErrorKind::Unavailable, why};
    }
    const bool was_down = std::exchange(down_, false);
    lock.unlock();
    if (was_down && notice_) notice_("connected to a primary again, taking posts");
    return Lease(this, std::move(*c));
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
