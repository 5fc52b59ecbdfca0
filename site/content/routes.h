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
inline constexpr std::string_view kPng = "image/png";

// Where the program's metainfo says its screenshot is (named by its desktop id).
inline constexpr char kScreenshotPath[] = "/screenshots/cn.qianyuxia.Desktop.png";

// Where a route's body comes from.
enum class Body {
    Impressions,   // built from the data file, replaced on reload
    Visit,         // the page the program's hidden browser opens
    MoreSoftware,  // the maker's other software
    Home,
    Screenshot,    // the program's picture for software centres, read beside the data file
    NotFound,
};
inline constexpr std::size_t kBodyCount = 6;

struct Route {
    std::string_view path;          // what the request names, without the query
    std::string_view query_key;     // a key the query must hold, or empty for any query
    Body body;
    std::string_view content_type;
    std::string_view file;          // the rendered file, relative to the output folder
};

namespace routes_detail {
// By index: the sanitizer builds cannot evaluate string_view::find at compile time.
constexpr std::size_t query_mark(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '?') return i;
    return s.size();
}
constexpr std::string_view kMore = contract::kMoreSoftwarePath;  // "/?gengduo"
constexpr std::string_view kMorePath = kMore.substr(0, query_mark(kMore));
constexpr std::string_view kMoreKey = kMore.substr(query_mark(kMore) + 1);
}  // namespace routes_detail

// In lookup order: a route with a query key comes before the one on the same
// path without.
inline constexpr Route kRoutes[] = {
    {contract::kImpressionsPath, "", Body::Impressions, kGbkHtml, "list/xiaohua/1.html"},
    {contract::kVisitPath, "", Body::Visit, kUtf8Html, "yinxiang.html"},
    {routes_detail::kMorePath, routes_detail::kMoreKey, Body::MoreSoftware, kUtf8Html, "gengduo.html"},
    {"/", "", Body::Home, kUtf8Html, "index.html"},
    {kScreenshotPath, "", Body::Screenshot, kPng, std::string_view(kScreenshotPath).substr(1)},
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
