#pragma once
// Posting load against site processes on PostgreSQL, and what it proves: every
// post a client was told "留言成功" for is stored exactly once.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qyx::site::testing {

using Clock = std::chrono::steady_clock;

// Every post a load sent, by what the site answered.
struct Tally {
    std::mutex mutex;
    std::set<std::string> acked;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> acked_times;  // sent, answered
    Clock::time_point last_refused{};  // when the latest refused post was sent
    Clock::duration longest{};         // the longest any post waited for its answer
    std::atomic<int> acked_count{0};
    std::atomic<int> refused{0};       // a whole reply without the marker
    std::atomic<int> bad_refusals{0};  // a refusal that is not the 503 page with Retry-After

    // When posts were taken again after an outage that began after `t`: the
    // answer to the first post sent after the last refusal, or after `t`
    // where none was refused (a post in flight at the outage is held until
    // its outcome is learned, so a client may see no refusal). Nothing
    // while the last answer was a refusal.
    std::optional<Clock::time_point> taken_again_after(Clock::time_point t);
    // The outage was felt: a refusal, or a post held at least `held`.
    bool met_outage(Clock::duration held);
};

// One client posting unique bodies to `port` until `posts` are sent, `stop`
// is set, or the site is gone.
void post_load(int port, const std::string& tag, int posts, const std::atomic<bool>& stop, Tally& tally);

// Every body in the database at `uri`, with how often it is stored.
std::map<std::string, int> stored_bodies(const std::string& uri);

// Every acknowledged post stored exactly once; nothing stored twice.
void expect_acked_once(const std::map<std::string, int>& stored, const Tally& tally);

// Acknowledged posts missing from `stored`, and bodies stored more than once.
int count_lost(const std::map<std::string, int>& stored, const Tally& tally);
int count_doubled(const std::map<std::string, int>& stored);

// Waits, within a bound, for the load to get that far.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(30));

}  // namespace qyx::site::testing
