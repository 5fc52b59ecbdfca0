// Servers that are broken or hostile: the call always comes back, within the
// stall limit of the last sign of life, without crashing.

#include <gtest/gtest.h>

#include "tests/net/http_fixture.h"
#include "tests/net/loopback_server.h"

namespace qyx::testing {
namespace {

using namespace std::chrono_literals;

ByteBlock get(const LoopbackServer& server, Text* headers = nullptr) {
    return http_request(Text(server.url("/").c_str()), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        headers);
}

TEST_F(HttpTest, ReplyWithoutStatusLineIsAllBody) {
    const std::string garbage("\x00\xFF garbage \r\n\r\n no status line here", 35);
    LoopbackServer server([&](Connection& c, const Request&) {
        c.send(garbage);
        return false;
    });
    Text headers;
    EXPECT_EQ(bytes(get(server, &headers)), garbage);
    EXPECT_EQ(headers.str(), std::string(1024, ' '));
}

TEST_F(HttpTest, LongReplyWithoutStatusLineOrLineBreaks) {
    const std::string junk(3 * 1024 * 1024 + 7, 'j');
    LoopbackServer server([&](Connection& c, const Request&) {
        c.send(junk);
        return false;
    });
    EXPECT_EQ(bytes(get(server)), junk);
}

TEST_F(HttpTest, HeaderFloodIsCutOff) {
    // Well-formed header lines without end: the call ends on the flood, not
    // on the (default, long) stall limit.
    LoopbackServer server([](Connection& c, const Request&) {
        c.send("HTTP/1.1 200 OK\r\n");
        std::string lines;
        for (int i = 0; i < 200; ++i) lines += "X-Flood: " + std::string(300, 'f') + "\r\n";
        while (c.send(lines)) {
        }
        return false;
    });
    Text headers;
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(get(server, &headers).absent());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(headers.str(), std::string(1024, ' '));
}

TEST_F(HttpTest, OneEndlessHeaderLine) {
    LoopbackServer server([](Connection& c, const Request&) {
        c.send("HTTP/1.1 200 OK\r\nX-Long: ");
        std::string more(64 * 1024, 'l');
        while (c.send(more)) {
        }
        return false;
    });
    EXPECT_TRUE(get(server).absent());
}

TEST_F(HttpTest, EndlessBodyThatGoesQuietReturnsAllOfIt) {
    // Long enough that a server thread starved for a moment is no stall.
    stall_limit(1000ms);
    constexpr std::size_t kSent = 8 * 1024 * 1024;
    LoopbackServer server([](Connection& c, const Request&) {
        // Chunked with no last chunk: the body never ends, it only stops coming.
        c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        std::string piece(64 * 1024, 'e');
        std::string chunk = "10000\r\n" + piece + "\r\n";
        for (std::size_t sent = 0; sent < kSent; sent += piece.size()) {
            if (!c.send(chunk)) return false;
        }
        c.wait_for_close();
        return false;
    });
    EXPECT_EQ(get(server).count(), static_cast<std::int32_t>(kSent));
}

// The drips come 10 times the limit apart, so even a starved test sees the
// stall before the next one; the server's pause ends when the test does.
TEST_F(HttpTest, DripSlowerThanTheStallLimitEnds) {
    stall_limit(300ms);
    LoopbackServer server([](Connection& c, const Request&) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n");
        for (int i = 0; i < 50; ++i) {
            if (!c.send("d") || !c.pause(3000ms)) break;
        }
        return false;
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(std::string(get(server).view()), "d");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(HttpTest, HeaderDripSlowerThanTheStallLimitEnds) {
    stall_limit(300ms);
    LoopbackServer server([](Connection& c, const Request&) {
        for (char ch : std::string("HTTP/1.1 200 OK\r\n")) {
            if (!c.send(std::string(1, ch)) || !c.pause(3000ms)) break;
        }
        return false;
    });
    Text headers;
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(get(server, &headers).absent());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(headers.str(), std::string(1024, ' '));
}

}  // namespace
}  // namespace qyx::testing
