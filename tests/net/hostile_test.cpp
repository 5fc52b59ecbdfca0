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

TEST_F(HttpTest, GarbageInsteadOfHttp) {
    LoopbackServer server([](Connection& c, const Request&) {
        c.send(std::string("\x00\xFF garbage \r\n\r\n no status line here", 35));
        return false;
    });
    Text headers;
    EXPECT_TRUE(get(server, &headers).absent());
    EXPECT_EQ(headers.str(), std::string(1024, ' '));
}

TEST_F(HttpTest, EndlessGarbageWithoutLineBreaks) {
    LoopbackServer server([](Connection& c, const Request&) {
        std::string junk(64 * 1024, 'j');
        while (c.send(junk)) {
        }
        return false;
    });
    EXPECT_TRUE(get(server).absent());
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
    stall_limit(500ms);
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

TEST_F(HttpTest, DripSlowerThanTheStallLimitEnds) {
    stall_limit(300ms);
    LoopbackServer server([](Connection& c, const Request&) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n");
        for (int i = 0; i < 50; ++i) {
            if (!c.send("d") || !c.pause(1000ms)) break;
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
            if (!c.send(std::string(1, ch)) || !c.pause(1000ms)) break;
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
