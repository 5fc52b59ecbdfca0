#include "core/site.h"

namespace qyx {

Text site_host() { return Text(QYX_SITE_HOST); }

Text site_url(const Text& path) { return text_concat("http://", site_host(), path); }

Text impressions_url() { return site_url("/list/xiaohua/1.html"); }

Text feedback_url() { return site_url("/list/link/add_messages.asp"); }

}  // namespace qyx
