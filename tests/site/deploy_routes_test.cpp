// The sample nginx configuration serves every route of the site's table from
// the file `render` writes for it, labelled with the route's charset, and
// passes feedback posts to the instances: a new route fails here until the
// sample knows it.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "core/contract.h"
#include "site/content/routes.h"
#include "site_fixture.h"

namespace qyx::site {
namespace {

// "location = PATH { ... }" blocks by PATH (no nested blocks in the sample).
std::map<std::string, std::string> exact_locations(const std::string& conf) {
    std::map<std::string, std::string> found;
    const std::regex block(R"(location\s*=\s*(\S+)\s*\{([^}]*)\})");
    for (std::sregex_iterator it(conf.begin(), conf.end(), block), end; it != end; ++it)
        found[(*it)[1]] = (*it)[2];
    return found;
}

std::string charset_of(std::string_view content_type) {
    const auto at = content_type.find("charset=");
    return at == std::string_view::npos ? "" : std::string(content_type.substr(at + 8));
}

// The map block that sets `$var`, as "value-pattern file" lines.
std::string map_block(const std::string& conf, const std::string& var) {
    const std::regex block("map\\s+\\S+\\s+\\" + var + "\\s*\\{([^}]*)\\}");
    std::smatch m;
    return std::regex_search(conf, m, block) ? m[1].str() : std::string();
}

TEST(SiteDeploy, TheNginxSampleKnowsEveryRouteOfTheTable) {
    const std::string conf = testing::read_file(QYX_DEPLOY_NGINX_CONF);
    ASSERT_FALSE(conf.empty());
    const auto locations = exact_locations(conf);
    for (const Route& r : kRoutes) {
        const std::string path(r.path);
        const std::string file = "/" + std::string(r.file);
        SCOPED_TRACE(path + (r.query_key.empty() ? "" : "?" + std::string(r.query_key)));
        auto it = locations.find(path);
        ASSERT_NE(it, locations.end()) << "no 'location = " << path << "' block";
        const std::string& body = it->second;
        if (const std::string charset = charset_of(r.content_type); !charset.empty()) {
            EXPECT_NE(body.find("charset " + charset + ";"), std::string::npos) << body;
        }

        std::smatch tried;
        if (!std::regex_search(body, tried, std::regex(R"(try_files\s+(\S+))"))) {
            EXPECT_EQ(path, file) << "served as the path itself, so the file must be named alike";
            continue;
        }
        const std::string target = tried[1];
        if (target[0] != '$') {
            EXPECT_EQ(target, file);
            continue;
        }
        // Chosen by a map on the query: the keyed route by its key, the plain one by default.
        const std::string map = map_block(conf, target);
        ASSERT_FALSE(map.empty()) << "no map sets " << target;
        if (r.query_key.empty()) {
            EXPECT_TRUE(std::regex_search(map, std::regex("default\\s+" + file + "\\s*;"))) << map;
        } else {
            const std::regex keyed("\"[^\"\\n]*" + std::string(r.query_key) + "[^\"\\n]*\"\\s+" + file + "\\s*;");
            EXPECT_TRUE(std::regex_search(map, keyed)) << map;
        }
    }
    EXPECT_TRUE(std::regex_search(conf, std::regex("error_page\\s+404\\s+/" + std::string(kNotFoundRoute.file) +
                                                   "\\s*;")));
    auto feedback = locations.find(contract::kFeedbackPath);
    ASSERT_NE(feedback, locations.end());
    EXPECT_NE(feedback->second.find("proxy_pass"), std::string::npos);
}

}  // namespace
}  // namespace qyx::site
