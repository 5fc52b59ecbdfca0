// qianyuxia-site: the maker's site for the desktop program, and the maker's
// reader and backup of the feedback it stores.

#include <cstdio>

#include "site/cli/commands.h"
#include "site/cli/options.h"

int main(int argc, char** argv) {
    using namespace qyx::site;
    auto options = parse_options(argc, argv);
    if (!options) {
        // For the person at the terminal, in the GNU form, not a log line:
        // no time or priority in front, as for the line after it.
        std::fprintf(stderr, "qianyuxia-site: %s\n%s\n", options.error().text.c_str(),
                     try_help(options.error().command).c_str());
        return 2;
    }
    switch (options->ask) {
        case Options::Ask::Help:
            std::fputs(usage(options->command), stdout);
            return 0;
        case Options::Ask::Version:
            std::printf("%s\n", version_line());
            return 0;
        case Options::Ask::Run:
            break;
    }
    switch (options->command) {
        case Options::Command::Feedback:
            return print_feedback(*options);
        case Options::Command::Stats:
            return print_stats(*options);
        case Options::Command::Prune:
            return prune(*options);
        case Options::Command::Backup:
            return backup(*options);
        case Options::Command::Render:
            return render(*options);
        case Options::Command::Serve:
            return serve(std::move(*options));
    }
    return 2;
}
