/*
 * Drives posting load at a running site and checks the outcome against the database. Each
 * post_load thread shares one Tally and records, under its mutex, every acknowledged body with its
 * send and answer times, the latest refused send time and the longest wait. While the load runs,
 * taken_again_after and met_outage read that record back. Afterwards, stored_bodies counts each
 * body in the PostgreSQL store, and expect_acked_once, count_lost and count_doubled compare those
 * counts with the acknowledged set.
 */
#include "post_load.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "site/store/pg/store.h"
#include "site_fixture.h"

namespace qyx::site::testing {

// Starts from the later of the last refusal and t, then returns the earliest answer among acked
// posts sent strictly after that point. For example, with t=100, last refusal 150 and acked (sent,
// answered) pairs (120,130), (160,175), (170,172), the start is 150, so 172 is returned: the
// earliest answer wins, not the earliest send.
std::optional<Clock::time_point> Tally::taken_again_after(Clock::time_point t) {
    std::lock_guard lock(mutex);
    const Clock::time_point from = std::max(last_refused, t);
    std::optional<Clock::time_point> first;
    for (const auto& [sent, answered] : acked_times)
        if (sent > from && (!first || answered < *first)) first = answered;
    return first;
}

bool Tally::met_outage(Clock::duration held) {
    std::lock_guard lock(mutex);
    return refused > 0 || longest >= held;
}

void post_load(int port, const std::string& tag, int posts, const std::atomic<bool>& stop, Tally& tally) {
    HttpClient cli(port);
    cli.set_read_timeout(10);
    for (int i = 0; i < posts && !stop; ++i) {
        const std::string body = tag + "n" + std::to_string(i);
        const Clock::time_point sent = Clock::now();
        auto r = post_form(cli, "user_name=%BA%C3&user_post=" + body);
        // No reply at all means the site is taken as gone, so this client stops without counting a
        // refusal.
        if (!r) return;
        {
            std::lock_guard lock(tally.mutex);
            // Measured for every whole reply, acknowledged or not, so met_outage also sees posts
            // held through an outage.
            tally.longest = std::max(tally.longest, Clock::now() - sent);
        }
        if (has_marker(r)) {
            std::lock_guard lock(tally.mutex);
            tally.acked.insert(body);
            tally.acked_times.emplace_back(sent, Clock::now());
            ++tally.acked_count;
        } else {
            {
                std::lock_guard lock(tally.mutex);
                tally.last_refused = std::max(tally.last_refused, sent);
            }
            ++tally.refused;
            if (r->status != 503 || r->get_header_value("Retry-After").empty()) ++tally.bad_refusals;
            // A moment's pause, not Retry-After's seconds: the tests see when
            // posts are taken again, without spinning meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

std::map<std::string, int> stored_bodies(const std::string& uri) {
    std::map<std::string, int> seen;
    std::string error;
    auto store = take(open_pg_store(uri, {}), error);
    EXPECT_TRUE(store) << error;
    if (store) {
        EXPECT_TRUE(ok(store->read({}, [&seen](const StoredMessage& m) { ++seen[m.body]; }), error)) << error;
    }
    return seen;
}

void expect_acked_once(const std::map<std::string, int>& stored, const Tally& tally) {
    for (const std::string& body : tally.acked) {
        auto it = stored.find(body);
        EXPECT_TRUE(it != stored.end() && it->second == 1) << body << " acknowledged, stored "
                                                           << (it == stored.end() ? 0 : it->second) << " times";
    }
    // This pass also fails on bodies stored twice that were never acknowledged.
    for (const auto& [body, count] : stored) EXPECT_EQ(count, 1) << body;
}

int count_lost(const std::map<std::string, int>& stored, const Tally& tally) {
    int lost = 0;
    for (const std::string& body : tally.acked) lost += stored.count(body) == 0;
    return lost;
}

int count_doubled(const std::map<std::string, int>& stored) {
    int doubled = 0;
    for (const auto& [body, count] : stored) doubled += count > 1;
    return doubled;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds bound) {
    const auto end = Clock::now() + bound;
    while (!done()) {
        // done is checked before the bound, so a condition met right at the end still returns
        // true; it is polled every millisecond.
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace qyx::site::testing
