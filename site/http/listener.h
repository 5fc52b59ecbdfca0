#pragma once
// The site's listening socket.

#include <string>

#include "site/common/result.h"
#include "site/common/unique_fd.h"

namespace qyx::site {

// A listening TCP socket (SO_REUSEADDR only, so a second site on the port
// fails instead of sharing it).
Result<UniqueFd> open_listener(const std::string& host, int port);

// The port a listening socket is bound to.
int listener_port(int fd);

}  // namespace qyx::site
