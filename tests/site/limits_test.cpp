// The site under attack: slow clients, post floods, a full store. Different
// loopback source addresses stand for different clients.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "core/contract.h"
#include "core/page.h"
#include "site/http/client_address.h"
#include "site/http/post_limit.h"
#include "site_fixture.h"

namespace qyx::site {
namespace {

using namespace testing;

bool closed_now(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

TEST(SiteLimits, SlowClientsNeitherStarveAnOrdinaryOneNorStay) {
    ServerSettings s = quiet_settings();
    s.max_per_address = 50;
    s.request_timeout = std::chrono::seconds(1);
    s.idle_timeout = std::chrono::seconds(30);  // so only the request deadline can cut them
    LocalSite site(kBusyTimeout, s);
    const std::string half = "GET /list/xiaohua/1.html HTTP/1.1\r\nHost: x\r\n";

    // 200 half requests, 50 from each of four addresses: more than any thread
    // pool; and one more from the first address, past its cap.
    std::vector<int> slow;
    for (int a = 2; a <= 5; ++a)
        for (int i = 0; i < 50; ++i) slow.push_back(open_raw(site.port(), half, "127.0.0." + std::to_string(a)));
    slow.push_back(open_raw(site.port(), half, "127.0.0.2"));
    // Which of the 51 is turned away depends on the order of accepts; one is, at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::size_t turned_away = 0;
    for (auto it = slow.begin(); it != slow.end();) {
        if (closed_now(*it)) {
            ++turned_away;
            close(*it);
            it = slow.erase(it);
        } else {
            ++it;
        }
    }
    EXPECT_EQ(turned_away, 1u);

    auto cli = site.client("127.0.0.9");
    cli.set_read_timeout(5);
    auto page = cli.Get(contract::kImpressionsPath);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    ImpressionPage held;
    EXPECT_EQ(load_impressions(held, ByteBlock::from_bytes(page->body)), 100);

    // A client that trickles its head a byte at a time is cut all the same.
    const int trickle = open_raw(site.port(), "G", "127.0.0.6");
    bool cut = false;
    for (char c : std::string("ET / HTTP/1.1\r\nX: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")) {
        if (send(trickle, &c, 1, MSG_NOSIGNAL) != 1 || closed_within(trickle, 100)) {
            cut = true;
            break;
        }
    }
    EXPECT_TRUE(cut || closed_within(trickle, 1000));
    close(trickle);

    for (int fd : slow) {
        EXPECT_TRUE(closed_within(fd, 3000));
        close(fd);
    }
}

TEST(SiteLimits, AFullHouseShedsTheLongestWaitingSoANewClientIsServed) {
    ServerSettings s = quiet_settings();
    s.max_connections = 40;
    s.max_per_address = 0;
    s.request_timeout = std::chrono::seconds(30);  // only shedding can make room
    s.idle_timeout = std::chrono::seconds(30);
    LocalSite site(kBusyTimeout, s);
    const std::string half = "GET /list/xiaohua/1.html HTTP/1.1\r\nHost: x\r\n";

    // The house filled by slow clients, the first of them older than the rest.
    std::vector<int> slow;
    slow.push_back(open_raw(site.port(), half, "127.0.0.2"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 1; i < 40; ++i) slow.push_back(open_raw(site.port(), half, "127.0.0.3"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int fd : slow) ASSERT_FALSE(closed_now(fd));

    // Newcomers are served at once, each shedding the longest waiting, the oldest first.
    std::vector<HttpClient> kept;  // kept open, so each newcomer finds the house full
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto& cli = kept.emplace_back(site.client("127.0.0.9"));
        cli.set_read_timeout(5);  // a full house without shedding never answers
        auto page = cli.Get(contract::kImpressionsPath);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
    }
    EXPECT_TRUE(closed_within(slow[0], 3000)) << "the oldest slow client still holds its place";
    std::size_t cut = 0;
    for (int fd : slow) {
        cut += closed_within(fd, 200);
        close(fd);
    }
    EXPECT_EQ(cut, 3u);  // one per newcomer, not the whole house
}

TEST(SiteLimits, AFloodFromOneAddressIsCappedWhileAnotherStillPosts) {
    ServerSettings s = quiet_settings();
    s.post_limit = PostLimit{true, 5, std::chrono::seconds(60)};
    LocalSite site(kBusyTimeout, s);

    std::mutex mutex;
    std::multiset<std::string> acked;
    std::atomic<int> refused{0};
    std::vector<std::thread> flood;
    for (int t = 0; t < 4; ++t)
        flood.emplace_back([&, t] {
            auto cli = site.client("127.0.0.2");
            for (int i = 0; i < 25; ++i) {
                const std::string text = "f" + std::to_string(t) + "-" + std::to_string(i);
                auto r = post_form(cli, "user_post=" + text);
                ASSERT_TRUE(r);
                if (has_marker(r)) {
                    std::lock_guard lock(mutex);
                    acked.insert(text);
                    continue;
                }
                EXPECT_EQ(r->status, 429);
                EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=gbk");
                const int wait = std::atoi(r->get_header_value("Retry-After").c_str());
                EXPECT_GE(wait, 1);
                EXPECT_LE(wait, 60);
                ++refused;
            }
        });
    for (auto& t : flood) t.join();
    EXPECT_EQ(acked.size(), 5u);
    EXPECT_EQ(refused.load(), 95);

    auto other = site.client("127.0.0.3");
    ASSERT_TRUE(has_marker(post_form(other, "user_post=other")));

    std::multiset<std::string> stored;
    for (const auto& row : site.stored()) {
        stored.insert(row.body);
        EXPECT_EQ(row.peer, row.body == "other" ? "127.0.0.3" : "127.0.0.2");
    }
    acked.insert("other");
    EXPECT_EQ(stored, acked);  // every acknowledged post once, nothing else
}

TEST(SiteLimits, BehindATrustedProxyTheForwardedAddressCounts) {
    ServerSettings s = quiet_settings();
    s.post_limit = PostLimit{true, 1, std::chrono::seconds(60)};
    std::string error;
    ASSERT_TRUE(ok(s.trusted_proxies.parse("127.0.0.1"), error));
    LocalSite site(kBusyTimeout, s);
    auto proxy = site.client("127.0.0.1");
    auto post_as = [&](const std::string& forwarded, const std::string& text) {
        return proxy.Post(contract::kFeedbackPath, "user_post=" + text, "application/x-www-form-urlencoded",
                          "X-Forwarded-For: " + forwarded + "\r\n");
    };
    EXPECT_TRUE(has_marker(post_as("10.0.0.1", "a")));
    EXPECT_TRUE(has_marker(post_as("10.0.0.2", "b")));
    // A client that puts its own entry in front is still the address the proxy saw.
    EXPECT_EQ(post_as("10.9.9.9, 10.0.0.1", "c")->status, 429);
    // An untrusted peer's header is ignored.
    auto direct = site.client("127.0.0.5");
    EXPECT_TRUE(has_marker(direct.Post(contract::kFeedbackPath, "user_post=d", "application/x-www-form-urlencoded",
                                       "X-Forwarded-For: 10.0.0.1\r\n")));
    std::map<std::string, std::string> peer_of;
    for (const auto& row : site.stored()) peer_of[row.body] = row.peer;
    EXPECT_EQ(peer_of, (std::map<std::string, std::string>{
                           {"a", "10.0.0.1"}, {"b", "10.0.0.2"}, {"d", "127.0.0.5"}}));
}

TEST(ClientAddress, WalksForwardedForFromTheRightPastTrustedProxies) {
    TrustedProxies trusted;
    std::string error;
    ASSERT_TRUE(ok(trusted.parse("127.0.0.1, 10.0.0.0/8, fd00::/8"), error)) << error;
    const struct {
        const char* peer;
        const char* forwarded;
        const char* client;
    } cases[] = {
        {"192.0.2.7", "10.1.1.1", "192.0.2.7"},           // an untrusted peer is the client
        {"127.0.0.1", "", "127.0.0.1"},                   // no header: the proxy itself
        {"127.0.0.1", "198.51.100.1", "198.51.100.1"},
        {"127.0.0.1", "6.6.6.6, 198.51.100.1, 10.2.3.4", "198.51.100.1"},  // last untrusted
        {"127.0.0.1", "10.0.0.9, 10.2.3.4", "10.0.0.9"},  // all trusted: the farthest
        {"127.0.0.1", "garbage, 10.2.3.4", "10.2.3.4"},   // a bad entry stops the walk
        {"fd00::1", "2001:db8::5", "2001:db8::5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.peer) + " / " + c.forwarded);
        EXPECT_EQ(client_address(*IpAddress::parse(c.peer), c.forwarded, trusted), c.client);
    }
    for (const char* bad : {"1.2.3.4/33", "example.org", "::1/129", "10.0.0.0/"})
        EXPECT_FALSE(ok(trusted.parse(bad), error)) << bad;
}

TEST(PostLimiter, ABurstThenOnePostPerInterval) {
    PostLimiter limiter(PostLimit{true, 3, std::chrono::seconds(10)});
    const auto t0 = PostLimiter::Clock::now();
    using std::chrono::milliseconds;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter.take("a", t0), milliseconds(0));
    EXPECT_EQ(limiter.take("a", t0), milliseconds(10000));
    EXPECT_EQ(limiter.take("b", t0), milliseconds(0));  // another address has its own bucket
    EXPECT_EQ(limiter.take("a", t0 + milliseconds(4000)), milliseconds(6000));
    EXPECT_EQ(limiter.take("a", t0 + milliseconds(10000)), milliseconds(0));
    EXPECT_GT(limiter.take("a", t0 + milliseconds(10000)).count(), 0);
    PostLimiter off(PostLimit{false, 1, std::chrono::seconds(10)});
    for (int i = 0; i < 100; ++i) EXPECT_EQ(off.take("a", t0), milliseconds(0));
}

TEST(SiteLimits, PastTheCeilingPostsAreRefusedWith507) {
    StoreSettings store;
    store.max_stored_bytes = 1000;  // names and messages
    LocalSite site(kBusyTimeout, quiet_settings(), store);
    auto cli = site.client();
    const std::string text(300, 'm');
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(has_marker(post_form(cli, "user_post=" + text))) << i;
    auto r = post_form(cli, "user_post=" + text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 507);
    EXPECT_FALSE(has_marker(r));
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=gbk");
    EXPECT_TRUE(has_marker(post_form(cli, "user_post=" + std::string(100, 's'))));  // what fits still goes in
    EXPECT_EQ(site.stored().size(), 4u);
}

}  // namespace
}  // namespace qyx::site
