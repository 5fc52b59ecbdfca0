/*
 * Opens the site's listening TCP socket and reports the port it is bound to. open_listener
 * resolves host and port numerically, binds only the first address getaddrinfo returns, and turns
 * a port already in use into an Exists error, separate from other I/O failures. listener_port
 * reads the bound port back, which matters when port 0 asks the kernel to choose one.
 */
#include "site/http/listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace qyx::site {

Result<UniqueFd> open_listener(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV skips service-name lookup, since the port is always given as digits.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
        return Error{ErrorKind::Invalid, gai_strerror(rc)};
    // The list is freed on every return path, including the error returns below.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
    UniqueFd fd(socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Error{ErrorKind::Io, std::strerror(errno)};
    int yes = 1;
    // SO_REUSEADDR lets a restarted site bind while old connections linger in TIME_WAIT. Its
    // result and the TCP_DEFER_ACCEPT result are not checked, so the socket still opens without
    // either option.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Accepted once the request's first bytes are in: one wake-up per
    // connection instead of two, and a connection that never speaks holds no
    // descriptor for the first seconds.
    int defer_seconds = 5;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
    if (bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0 || listen(fd.get(), SOMAXCONN) != 0) {
        // errno here comes from whichever of bind or listen failed.
        if (errno == EADDRINUSE)
            return Error{ErrorKind::Exists, "the port is already in use (is another site running?)"};
        return Error{ErrorKind::Io, std::strerror(errno)};
    }
    return fd;
}

int listener_port(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // Returns 0 when the socket's name cannot be read. Both address families are handled, since
    // the listener may be IPv4 or IPv6.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

}  // namespace qyx::site
