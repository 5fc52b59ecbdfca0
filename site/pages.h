#pragma once
// Every reply body the site serves, made once at start. What goes to the
// program is GBK; the pages meant for a browser are UTF-8.

#include <string>

#include "site/form.h"

namespace qyx::site {

struct SitePages {
    std::string impressions;  // GBK, from the data file
    std::string accepted;     // GBK, holds the acceptance marker
    std::string store_failed; // GBK, no marker
    std::string yinxiang;     // UTF-8, opened unseen by the program's hidden browser
    std::string gengduo;      // UTF-8, the maker's other software
    std::string home;         // UTF-8
    std::string not_found;    // UTF-8
};

// The acceptance marker "留言成功" in GBK.
inline constexpr char kAcceptedMarker[] = "\xC1\xF4\xD1\xD4\xB3\xC9\xB9\xA6";

// Fills in everything but `impressions`.
SitePages make_fixed_pages();

// GBK page with the reason; it never holds the acceptance marker.
std::string rejected_page(Rejection why);

}  // namespace qyx::site
