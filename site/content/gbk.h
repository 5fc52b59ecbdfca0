#pragma once
// UTF-8 <-> GBK with glibc's iconv(3). The site's data file and its console
// output are UTF-8; everything that travels to the program is GBK.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qyx::site {

// Byte offset of the first byte that breaks UTF-8 (overlong forms, surrogates
// and code points past U+10FFFF included), or nullopt when the text is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

// nullopt when some character has no GBK form.
std::optional<std::string> utf8_to_gbk(std::string_view utf8);

// Never fails: a byte that is not GBK becomes U+FFFD, so whatever a client
// sent can still be read.
std::string gbk_to_utf8(std::string_view gbk);

}  // namespace qyx::site
