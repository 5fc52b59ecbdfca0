#pragma once
// The site's pages as files, for a static server (nginx, a CDN) in front of
// several site instances: each file holds exactly the body the site serves.

#include <string>
#include <vector>

#include "site/common/result.h"
#include "site/content/pages.h"

namespace qyx::site {

struct RenderedFile {
    std::string path;   // relative to the output folder
    std::string bytes;  // the body as the site serves it
};

// One file per route, and the not-found page, for one impressions page.
std::vector<RenderedFile> rendered_files(const std::string& impressions_page, const SitePages& pages);

// Writes every file under `dir`, each through a temporary file renamed into
// place, so a server reading the folder never sees half a page. Stops at the
// first failure.
Status write_rendered(const std::string& dir, const std::vector<RenderedFile>& files);

}  // namespace qyx::site
