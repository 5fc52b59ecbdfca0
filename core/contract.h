#pragma once
// What the program and the maker's site must agree on, written once and
// included by both: the paths under the site host, the form fields of a
// feedback post, and the GBK markers the program searches the pages for.
// Sources are UTF-8, so GBK bytes are spelled out with the text beside them.
// No includes: the site builds against this header as well.

namespace qyx::contract {

// Paths under the site host.
inline constexpr char kImpressionsPath[] = "/list/xiaohua/1.html";   // the page of impressions
inline constexpr char kFeedbackPath[] = "/list/link/add_messages.asp";  // feedback posts
inline constexpr char kVisitPath[] = "/yinxiang";                     // the hidden page visit
inline constexpr char kMoreSoftwarePath[] = "/?gengduo";              // the other-software page

// A feedback body is kNameField + encoded name + kMessageField + encoded message.
inline constexpr char kNameField[] = "user_name=";
inline constexpr char kMessageField[] = "&user_post=";

// The count stands between these two markers: <h1>共126条印象</h1>.
inline constexpr char kCountStart[] = "<h1>\xB9\xB2";                 // <h1>共
inline constexpr char kCountEnd[] = "\xCC\xF5\xD3\xA1\xCF\xF3</h1>";  // 条印象</h1>

// Item n stands between "n" kItemStart and kItemEndHead "n" kItemEndTail: 3-text/3</p>.
inline constexpr char kItemStart[] = "-";
inline constexpr char kItemEndHead[] = "/";
inline constexpr char kItemEndTail[] = "</p>";

// The program never reads past item kMaxItems (ten pages of seven).
inline constexpr int kMaxItems = 70;

// A reply to a feedback post that holds this was accepted.
inline constexpr char kAccepted[] = "\xC1\xF4\xD1\xD4\xB3\xC9\xB9\xA6";  // 留言成功

}  // namespace qyx::contract
