#pragma once
// Which address a request counts against: the peer, or, when the peer is a
// proxy the maker trusts, the last untrusted address of X-Forwarded-For.

#include <sys/socket.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "site/common/result.h"

namespace qyx::site {

// An IPv4 address is held as its IPv4-mapped IPv6 form.
struct IpAddress {
    std::array<unsigned char, 16> bytes{};
    static std::optional<IpAddress> parse(std::string_view text);
    static std::optional<IpAddress> from_sockaddr(const sockaddr* sa);
    std::string text() const;  // dotted for IPv4, RFC 5952 for IPv6
};

class TrustedProxies {
public:
    // Comma-separated addresses or networks (127.0.0.1, 10.0.0.0/8, ::1, fd00::/8).
    // An error names the bad entry.
    Status parse(std::string_view list);
    bool contains(const IpAddress& a) const;
    bool empty() const { return nets_.empty(); }

private:
    struct Net {
        IpAddress base;
        int prefix;  // bits, counted on the IPv6 form
    };
    std::vector<Net> nets_;
};

// `forwarded_for` is the X-Forwarded-For value, or empty. Walks it from the
// right past trusted proxies; an entry that is not an address ends the walk
// at the proxy that added it, so a client cannot pick its own name.
std::string client_address(const IpAddress& peer, std::string_view forwarded_for,
                           const TrustedProxies& trusted);

}  // namespace qyx::site
