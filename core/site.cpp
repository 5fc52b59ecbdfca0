#include "core/site.h"

#include "core/contract.h"

namespace qyx {

Text site_host() { return Text(QYX_SITE_HOST); }

Text site_url(const Text& path) { return text_concat("http://", site_host(), path); }

Text impressions_url() { return site_url(contract::kImpressionsPath); }

Text feedback_url() { return site_url(contract::kFeedbackPath); }

Text visit_address() { return text_concat(site_host(), contract::kVisitPath); }

Text more_software_url() { return site_url(contract::kMoreSoftwarePath); }

}  // namespace qyx
