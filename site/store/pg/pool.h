#pragma once
// A few connections to one database, opened when first needed and opened
// again when lost. While the server cannot be reached, callers are turned away
// at once instead of each waiting for a connect of its own.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "site/store/pg/connection.h"

namespace qyx::site::pg {

// How long an acquire waits for a connection another caller holds.
inline constexpr std::chrono::seconds kPoolWait{5};
// After a failed connect, callers are refused at once for this long.
inline constexpr std::chrono::milliseconds kDownPause{250};

class Pool {
public:
    // Readies a new connection (session settings, prepared statements).
    using Setup = Status (*)(PGconn* c);
    // Told once when the server is lost and once when it is back.
    using Notice = std::function<void(const std::string&)>;

    // One connection, handed back when the lease ends: kept when it is idle
    // and sound, closed otherwise.
    class Lease {
    public:
        Lease() = default;
        Lease(Pool* pool, Connection c) : pool_(pool), conn_(std::move(c)) {}
        Lease(Lease&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), conn_(std::move(o.conn_)) {}
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (pool_) pool_->give_back(std::move(conn_));
        }
        explicit operator bool() const { return conn_ != nullptr; }
        PGconn* get() const { return conn_.get(); }
        void discard() { conn_.reset(); }  // closes; the next lease connects afresh

    private:
        Pool* pool_ = nullptr;
        Connection conn_;
    };

    // `endpoint` must outlive the pool.
    Pool(const Endpoint& endpoint, int size, Setup setup, Notice notice = {})
        : endpoint_(endpoint), size_(size), setup_(setup), notice_(std::move(notice)) {}

    // A connection already set up, e.g. the one that opened the store.
    void add_idle(Connection c);

    // Unavailable (scrubbed) when no connection could be had; waits for a
    // busy one at most kPoolWait, and not past `give_up`.
    Result<Lease> acquire(std::chrono::steady_clock::time_point give_up = std::chrono::steady_clock::time_point::max());

private:
    void release_slot();
    void give_back(Connection c);

    const Endpoint& endpoint_;
    const int size_;
    const Setup setup_;
    const Notice notice_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<Connection> idle_;
    int open_ = 0;  // idle, leased, or being connected
    bool down_ = false;
    std::chrono::steady_clock::time_point down_until_{};
    std::string down_error_;
};

}  // namespace qyx::site::pg
