#pragma once
// Addresses of the maker's site. The host is fixed when the program is built
// (the SITE_HOST cache variable); the paths under it are fixed.

#include "text.h"

namespace qyx {

Text site_host();
// "http://" + host + path
Text site_url(const Text& path);

Text impressions_url();  // the one page of impressions
Text feedback_url();     // the message-board script
Text visit_address();    // host + path, no scheme: what the hidden browser opens
Text more_software_url(); // the maker's other software, opened in the browser

}  // namespace qyx
