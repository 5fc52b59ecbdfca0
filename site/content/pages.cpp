/*
 * Builds every fixed reply body once. The replies meant for the program are GBK: gbk_reply wraps a
 * title given in UTF-8 and a body that is already GBK, and the gbk helper converts each Chinese
 * literal on its way in. The pages meant for browsers stay UTF-8, built by utf8_page and styled
 * with kStyle. page_body maps a route's Body to one of these strings, or to the impressions page
 * built elsewhere, and returns a reference, so the caller must keep both alive for as long as it
 * uses the result.
 */
#include "site/content/pages.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/contract.h"
#include "site/content/gbk.h"

namespace qyx::site {

namespace {

// The sources are UTF-8 and every text below is plain Chinese, so the
// conversion cannot fail; an empty page would show it at once in the tests.
std::string gbk(const std::string& utf8) { return utf8_to_gbk(utf8).value_or(std::string()); }

// Only the title is converted here. body_gbk is inserted as it stands, so callers must convert any
// Chinese in it first.
std::string gbk_reply(const std::string& title_utf8, const std::string& body_gbk) {
    return "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"gbk\">\n<title>" +
           gbk(title_utf8) + "</title>\n</head>\n<body>\n" + body_gbk + "\n</body>\n</html>\n";
}

constexpr const char* kStyle =
    "<style>\n"
    "body{font-family:\"Noto Sans CJK SC\",\"WenQuanYi Micro Hei\",sans-serif;max-width:44em;"
    "margin:2.5em auto;padding:0 1.2em;color:#2b2b2b;line-height:1.7;background:#fbfaf7}\n"
    "h1{font-size:1.6em;margin-bottom:.2em;color:#8a3b12}\n"
    "h2{font-size:1.15em;margin:1.6em 0 .3em}\n"
    ".sub{color:#777;margin-top:0}\n"
    ".card{background:#fff;border:1px solid #e6e1d8;border-radius:8px;padding:.8em 1.2em;margin:1em 0}\n"
    ".ver{color:#999;font-size:.9em}\n"
    "a{color:#8a3b12}\n"
    "footer{margin-top:3em;color:#999;font-size:.85em}\n"
    "</style>\n";

// Neither title nor body is converted; both stay UTF-8, matching the charset declared in the head.
std::string utf8_page(const std::string& title, const std::string& body) {
    return "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n<title>" +
           title + "</title>\n" + kStyle + "</head>\n<body>\n" + body + "</body>\n</html>\n";
}

}  // namespace

SitePages make_fixed_pages() {
    SitePages p;
    // contract::kAccepted goes in without conversion. This is the only fixed reply that carries
    // it; the failure replies below leave it out.
    p.accepted = gbk_reply("留言成功", std::string("<h1>") + contract::kAccepted + "</h1>\n<p>" +
                                          gbk("谢谢你的留言，我们会认真看的。") + "</p>");
    // The English notes are ASCII, so they need no conversion and read the same in a GBK page.
    p.store_failed = gbk_reply("留言失败", "<h1>" + gbk("留言失败") + "</h1>\n<p>" +
                                              gbk("留言没能保存，请稍后再试。") +
                                              " (the message could not be stored; try again later)</p>");
    p.store_full = gbk_reply("留言失败", "<h1>" + gbk("留言失败") + "</h1>\n<p>" +
                                            gbk("留言箱已满，暂时收不下新的留言了。") +
                                            " (the feedback store is full)</p>");
    p.too_many = gbk_reply("留言失败", "<h1>" + gbk("留言失败") + "</h1>\n<p>" +
                                          gbk("留言太频繁了，请过一会儿再试。") +
                                          " (too many messages from this address; try again later)</p>");
    p.yinxiang = utf8_page("签语匣 · 印象",
                           "<h1>签语匣</h1>\n<p class=\"sub\">好友印象，一句就够。</p>\n"
                           "<p>这里是签语匣的小角落。印象每天都在添，欢迎常来看看。</p>\n");
    p.gengduo = utf8_page(
        "签语匣 · 更多软件",
        "<h1>更多小软件</h1>\n"
        "<p class=\"sub\">签语匣的作者还做了这些顺手的小工具，都很小、都免费、都不装多余的东西。</p>\n"
        "<div class=\"card\">\n<h2>签语匣 桌面版 <span class=\"ver\">1.0</span></h2>\n"
        "<p>现成的好友印象，七条一页，点一下预览，再点一下就复制好了，直接去贴。</p>\n</div>\n"
        "<div class=\"card\">\n<h2>昵称匣 <span class=\"ver\">0.9</span></h2>\n"
        "<p>几百个有趣的昵称和签名，按心情分好类。换个名字，换个心情。</p>\n</div>\n"
        "<div class=\"card\">\n<h2>表情小抄 <span class=\"ver\">1.2</span></h2>\n"
        "<p>常用的字符表情 (^_^) 一键复制，聊天时不用再到处找。</p>\n</div>\n"
        "<div class=\"card\">\n<h2>生日提醒簿 <span class=\"ver\">2.0</span></h2>\n"
        "<p>记下好友的生日，前一天悄悄提醒你，祝福从不迟到。</p>\n</div>\n"
        "<p>想要哪一个，或者有新点子？在签语匣里点「留言」告诉我们就好。</p>\n"
        "<footer>签语匣工作室 · 谢谢你一直在用</footer>\n");
    // The links are built from the contract paths, so they follow any change to the routes the
    // program uses.
    p.home = utf8_page("签语匣", "<h1>签语匣</h1>\n<p class=\"sub\">好友印象，一句就够。</p>\n"
                                 "<ul>\n<li><a href=\"" + std::string(contract::kImpressionsPath) + "\">印象列表</a> (GBK)</li>\n"
                                 "<li><a href=\"" + std::string(contract::kMoreSoftwarePath) + "\">更多软件</a></li>\n</ul>\n");
    p.not_found = utf8_page("找不到页面", "<h1>找不到页面</h1>\n<p>这里什么也没有。<a href=\"/\">回首页</a></p>\n");
    return p;
}

// When the file is missing or cannot be opened, the stream reads nothing and the result is an
// empty string. This function reports no error.
std::string read_screenshot_beside(const std::string& data_path) {
    const auto path = std::filesystem::path(data_path).parent_path() / "screenshot.png";
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The switch has no default, so the compiler can flag a Body value that is not handled. NotFound,
// and any value outside the listed cases, falls through to the not-found page.
const std::string& page_body(Body body, const SitePages& pages, const std::string& impressions) {
    switch (body) {
        case Body::Impressions: return impressions;
        case Body::Visit: return pages.yinxiang;
        case Body::MoreSoftware: return pages.gengduo;
        case Body::Home: return pages.home;
        case Body::Screenshot: return pages.screenshot;
        case Body::NotFound: break;
    }
    return pages.not_found;
}

// The reason text from reason_gbk is inserted unconverted, after the GBK heading.
std::string rejected_page(Rejection why) {
    return gbk_reply("留言失败", "<h1>" + gbk("留言失败") + "</h1>\n<p>" + reason_gbk(why) + "</p>");
}

}  // namespace qyx::site
