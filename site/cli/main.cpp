// qianyuxia-site: the maker's site for the desktop program, and the maker's
// reader and backup of the feedback it stores.

#include <cstdio>

#include "site/cli/commands.h"
#include "site/cli/options.h"

int main(int argc, char** argv) {
    using namespace qyx::site;
    auto options = parse_options(argc, argv);
    if (!options) {
        fail(2, options.error().text);
        std::fputs(usage(), stderr);
        return 2;
    }
    switch (options->command) {
        case Options::Command::Help:
            std::fputs(usage(), stdout);
            return 0;
        case Options::Command::Feedback:
            return print_feedback(*options);
        case Options::Command::Backup:
            return backup(*options);
        case Options::Command::Render:
            return render(*options);
        case Options::Command::Serve:
            return serve(std::move(*options));
    }
    return 2;
}
