#pragma once
// The site's pages as files, for a static server (nginx, a CDN) in front of
// several site instances: each file holds exactly the body the site serves.

#include <string>
#include <vector>

#include "site/pages.h"

namespace qyx::site {

struct RenderedFile {
    std::string path;   // relative to the output folder
    std::string bytes;  // the body as the site serves it
};

// The files for one impressions page and the fixed pages:
// list/xiaohua/1.html (GBK), yinxiang.html, gengduo.html, index.html, 404.html.
std::vector<RenderedFile> rendered_files(const std::string& impressions_page, const SitePages& pages);

// Writes every file under `dir`, each through a temporary file renamed into
// place, so a server reading the folder never sees half a page. False with
// `error` filled in on the first failure.
bool write_rendered(const std::string& dir, const std::vector<RenderedFile>& files, std::string& error);

}  // namespace qyx::site
