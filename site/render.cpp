/*
 * Turns the site's pages into files for a static server. rendered_files maps each page to a path
 * under the output folder, derived from the contract paths. write_rendered writes them one at a
 * time through write_file_atomically and stops at the first failure. Each file is written to a
 * temporary sibling, synced, then renamed over its target.
 */
#include "site/render.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/contract.h"

namespace qyx::site {

namespace {

// write may take fewer bytes than asked, so it loops until all are written; an interrupted call is
// retried.
bool write_whole(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool write_file_atomically(const std::filesystem::path& path, const std::string& bytes, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
        error = "cannot create " + path.parent_path().string() + ": " + ec.message();
        return false;
    }
    std::string temp = path.string() + ".XXXXXX";
    // mkstemp fills in the XXXXXX inside temp. The file sits beside the target, so the rename
    // stays within one filesystem.
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        error = "cannot write " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    // Readable by the static server, like any file it serves.
    const bool written = fchmod(fd, 0644) == 0 && write_whole(fd, bytes) && fsync(fd) == 0;
    // Saved before close, which may change errno, so the message names the first step that failed.
    const int saved = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || std::rename(temp.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path.string() + ": " + std::strerror(written && closed ? errno : saved);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// "/?gengduo": the page is chosen by the query key.
std::string more_software_key() {
    const std::string path = contract::kMoreSoftwarePath;
    // Keeps what follows '?': "/?gengduo" gives "gengduo", written as gengduo.html.
    return path.substr(path.find('?') + 1);
}

}  // namespace

std::vector<RenderedFile> rendered_files(const std::string& impressions_page, const SitePages& pages) {
    // Without the leading '/', joining with dir puts the file under dir; a std::filesystem path
    // that starts with '/' would replace dir instead.
    const std::string impressions_path = std::string(contract::kImpressionsPath).substr(1);  // no leading '/'
    return {
        {impressions_path, impressions_page},
        {std::string(contract::kVisitPath).substr(1) + ".html", pages.yinxiang},
        {more_software_key() + ".html", pages.gengduo},
        {"index.html", pages.home},
        {"404.html", pages.not_found},
    };
}

bool write_rendered(const std::string& dir, const std::vector<RenderedFile>& files, std::string& error) {
    for (const RenderedFile& f : files) {
        // Files written before a failure are left in place.
        if (!write_file_atomically(std::filesystem::path(dir) / f.path, f.bytes, error)) return false;
    }
    return true;
}

}  // namespace qyx::site
