#pragma once
// The routine's lines as they are to appear on the wire, for tests that
// compare whole request heads.

#include <string>

#include "core/text.h"
#include "tests/net/loopback_server.h"

namespace qyx::testing {

inline constexpr char kAgentLine[] = "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)\r\n";
inline constexpr char kAcceptLine[] =
    "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/x-shockwave-flash, "
    "application/vnd.ms-excel, application/vnd.ms-powerpoint, application/msword, */*\r\n";
inline constexpr char kLanguageLine[] = "Accept-Language: zh-cn\r\n";
inline constexpr char kFormLines[] = "Content-Type: application/x-www-form-urlencoded\r\n";

inline const Text kBody29("user_name=abc&user_post=Hi%20");  // 29 bytes

inline std::string referer(const std::string& url) { return "Referer: " + url + "\r\n"; }

// The head up to and including User-Agent: curl's Host, then the agent text.
inline std::string head_start(const std::string& request_line, const LoopbackServer& server) {
    return request_line + "\r\nHost: " + server.host() + "\r\n" + kAgentLine;
}

inline LoopbackServer::Handler reply_with(std::string reply) {
    return [reply](Connection& c, const Request&) {
        c.send(reply);
        return true;
    };
}

}  // namespace qyx::testing
