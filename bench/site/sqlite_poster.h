#pragma once
// The SQLite store behind a plain function, so that the benchmark can load it
// beside PostgreSQL without its header in the same file.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qyx::bench {

// Posts one message; true once it is committed.
using Poster = std::function<bool(std::int64_t received_ms, const std::string& name, const std::string& body)>;

// A store on a fresh file at `path`; `full` syncs every commit. Empty with
// `error` on failure. The store lives as long as the returned holder.
struct SqlitePoster {
    std::shared_ptr<void> holder;
    Poster post;
};
SqlitePoster open_sqlite_poster(const std::string& path, bool full, std::string& error);

}  // namespace qyx::bench
