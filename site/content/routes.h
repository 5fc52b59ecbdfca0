#pragma once
// Every page the site serves, written once: the server answers from this
// table, `render --out` writes one file per entry, and a test holds the
// sample nginx configuration to it. A new page is one more row here and its
// body in pages.cpp.

#include <cstddef>
#include <string_view>

#include "core/contract.h"

namespace qyx::site {

inline constexpr std::string_view kGbkHtml = "text/html; charset=gbk";
inline constexpr std::string_view kUtf8Html = "text/html; charset=utf-8";

// Where a route's body comes from.
enum class Body {
    Impressions,   // built from the data file, replaced on reload
    Visit,         // the page the program's hidden browser opens
    MoreSoftware,  // the maker's other software
    Home,
    NotFound,
};
inline constexpr std::size_t kBodyCount = 5;

struct Route {
    std::string_view path;          // what the request names, without the query
    std::string_view query_key;     // a key the query must hold, or empty for any query
    Body body;
    std::string_view content_type;
    std::string_view file;          // the rendered file, relative to the output folder
};

namespace routes_detail {
constexpr std::string_view kMore = contract::kMoreSoftwarePath;  // "/?gengduo"
// Found by hand: GCC 12 under -fsanitize=undefined cannot evaluate string_view::find here.
constexpr std::size_t kMoreQuery = [] {
    std::size_t i = 0;
    while (kMore[i] != '?') ++i;
    return i;
}();
constexpr std::string_view kMorePath = kMore.substr(0, kMoreQuery);
constexpr std::string_view kMoreKey = kMore.substr(kMoreQuery + 1);
}  // namespace routes_detail

// In lookup order: a route with a query key comes before the one on the same
// path without.
inline constexpr Route kRoutes[] = {
    {contract::kImpressionsPath, "", Body::Impressions, kGbkHtml, "list/xiaohua/1.html"},
    {contract::kVisitPath, "", Body::Visit, kUtf8Html, "yinxiang.html"},
    {routes_detail::kMorePath, routes_detail::kMoreKey, Body::MoreSoftware, kUtf8Html, "gengduo.html"},
    {"/", "", Body::Home, kUtf8Html, "index.html"},
};

// Every other path and method; served with 404.
inline constexpr Route kNotFoundRoute{"", "", Body::NotFound, kUtf8Html, "404.html"};

// The route for `path`; `has_key` says whether the query holds a given key.
template <class HasKey>
const Route& find_route(std::string_view path, HasKey&& has_key) {
    for (const Route& r : kRoutes)
        if (r.path == path && (r.query_key.empty() || has_key(r.query_key))) return r;
    return kNotFoundRoute;
}

}  // namespace qyx::site
