/*
 * Works out which client address a request counts against. IpAddress holds every address in the
 * 16-byte IPv6 form, with IPv4 stored as ::ffff:a.b.c.d, so one comparison path covers both
 * families. TrustedProxies parses a comma list into base and prefix pairs, moving IPv4 prefixes
 * into that same form. client_address then walks X-Forwarded-For from the right for as long as the
 * current hop is trusted, and returns the first untrusted or last reachable address as text.
 */
#include "site/http/client_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace qyx::site {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// IpAddress zero-initializes its bytes, so only bytes 10 and 11 need setting to build the ::ffff:
// prefix.
IpAddress mapped_v4(const void* v4) {
    IpAddress a;
    a.bytes[10] = 0xFF;
    a.bytes[11] = 0xFF;
    std::memcpy(a.bytes.data() + 12, v4, 4);
    return a;
}

bool is_mapped_v4(const IpAddress& a) {
    static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(a.bytes.data(), kPrefix, 12) == 0;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // inet_pton needs a terminated string, and a string_view need not end in one, so the text is
    // copied first.
    const std::string s(text);
    unsigned char buf[16];
    if (inet_pton(AF_INET, s.c_str(), buf) == 1) return mapped_v4(buf);
    if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
        IpAddress a;
        std::memcpy(a.bytes.data(), buf, 16);
        return a;
    }
    return std::nullopt;
}

std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr* sa) {
    if (!sa) return std::nullopt;
    if (sa->sa_family == AF_INET)
        return mapped_v4(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    if (sa->sa_family == AF_INET6) {
        IpAddress a;
        std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
        return a;
    }
    return std::nullopt;
}

std::string IpAddress::text() const {
    char buf[INET6_ADDRSTRLEN];
    if (is_mapped_v4(*this)) return inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf);
    return inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
}

Status TrustedProxies::parse(std::string_view list) {
    nets_.clear();
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view entry = trim(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (entry.empty()) continue;
        const std::size_t slash = entry.find('/');
        auto base = IpAddress::parse(entry.substr(0, slash));
        // An entry without a slash is a single host: 128 bits on the IPv6 form, which is also an
        // exact match for a mapped IPv4 address.
        int prefix = 128;
        bool ok = base.has_value();
        if (ok && slash != std::string_view::npos) {
            const std::string_view bits = entry.substr(slash + 1);
            int v = 0;
            // The length cap of three digits keeps v at 999 or less, so the digit loop cannot
            // overflow even before the range check.
            ok = !bits.empty() && bits.size() <= 3;
            for (char c : bits) {
                ok = ok && c >= '0' && c <= '9';
                v = v * 10 + (c - '0');
            }
            const int most = is_mapped_v4(*base) ? 32 : 128;
            ok = ok && v <= most;
            prefix = is_mapped_v4(*base) ? 96 + v : v;
        }
        if (!ok) return Error{ErrorKind::Invalid, "not an address or network: '" + std::string(entry) + "'"};
        nets_.push_back({*base, prefix});
    }
    return {};
}

bool TrustedProxies::contains(const IpAddress& a) const {
    for (const Net& n : nets_) {
        // For example, a prefix of 108 (an IPv4 /12) gives 13 whole bytes to compare, then mask
        // 0xF0 on byte 13. A prefix of 128 gives rest 0, so the byte after the array is never
        // read.
        const int whole = n.prefix / 8, rest = n.prefix % 8;
        if (std::memcmp(a.bytes.data(), n.base.bytes.data(), static_cast<std::size_t>(whole)) != 0) continue;
        if (rest == 0) return true;
        const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
        if ((a.bytes[static_cast<std::size_t>(whole)] & mask) ==
            (n.base.bytes[static_cast<std::size_t>(whole)] & mask))
            return true;
    }
    return false;
}

std::string client_address(const IpAddress& peer, std::string_view forwarded_for,
                           const TrustedProxies& trusted) {
    IpAddress client = peer;
    while (trusted.contains(client) && !forwarded_for.empty()) {
        const std::size_t comma = forwarded_for.rfind(',');
        const std::string_view entry =
            trim(comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1));
        forwarded_for = comma == std::string_view::npos ? std::string_view() : forwarded_for.substr(0, comma);
        auto next = IpAddress::parse(entry);
        if (!next) break;
        client = *next;
    }
    return client.text();
}

}  // namespace qyx::site
