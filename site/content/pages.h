#pragma once
// Every reply body the site serves, made once at start. What goes to the
// program is GBK; the pages meant for a browser are UTF-8.

#include <string>

#include "site/content/form.h"
#include "site/content/routes.h"

namespace qyx::site {

struct SitePages {
    std::string accepted;      // GBK, holds the acceptance marker
    std::string store_failed;  // GBK, no marker
    std::string store_full;    // GBK, no marker: the storage ceiling is reached
    std::string too_many;      // GBK, no marker: this address posts too often
    std::string yinxiang;     // UTF-8, opened unseen by the program's hidden browser
    std::string gengduo;      // UTF-8, the maker's other software
    std::string home;         // UTF-8
    std::string not_found;    // UTF-8
    std::string screenshot;   // PNG; empty when there is none, and its path is not found
};

// The impressions page is not among them: it is built from the data file.
SitePages make_fixed_pages();

// The program's screenshot, screenshot.png in the folder of the data file;
// an empty text when there is none.
std::string read_screenshot_beside(const std::string& data_path);

// The body a route serves: one of `pages`, or the impressions page.
const std::string& page_body(Body body, const SitePages& pages, const std::string& impressions);

// GBK page with the reason; it never holds the acceptance marker.
std::string rejected_page(Rejection why);

}  // namespace qyx::site
