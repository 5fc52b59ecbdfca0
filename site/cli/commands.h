#pragma once
// What qianyuxia-site does, one function per command. Each returns the
// process exit code and is the edge where errors are logged.

#include "site/cli/options.h"

namespace qyx::site {

int serve(Options o);
int print_feedback(const Options& o);
int print_stats(const Options& o);
int prune(const Options& o);
int backup(const Options& o);
int render(const Options& o);

// Every failure a command reports: one line on stderr; returns `code`.
int fail(int code, const std::string& what);

}  // namespace qyx::site
