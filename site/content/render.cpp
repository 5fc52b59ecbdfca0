/*
 * Writes the site's reply bodies out as files for a static server. rendered_files walks the route
 * table through page_body, so each file holds the same bytes the site itself would serve, and adds
 * the not-found page last. write_rendered writes each file in list order through
 * write_file_atomically, which fills a temporary file in the target folder, flushes it to disk and
 * renames it over the final name. It stops at the first error, and files written before that error
 * stay in place.
 */
#include "site/content/render.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "site/content/routes.h"

namespace qyx::site {

namespace {

// Loops because write may accept only part of the buffer, and it retries calls interrupted by a
// signal.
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

// The temporary file is created beside the target, so the rename stays on one filesystem and
// replaces the old file in a single step.
Status write_file_atomically(const std::filesystem::path& path, const std::string& bytes) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return Error{ErrorKind::Io, "cannot create " + path.parent_path().string() + ": " + ec.message()};
    std::string temp = path.string() + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) return Error{ErrorKind::Io, "cannot write " + path.string() + ": " + std::strerror(errno)};
    // Readable by the static server, like any file it serves.
    const bool written = fchmod(fd, 0644) == 0 && write_whole(fd, bytes) && fsync(fd) == 0;
    // errno is saved before close, because close may overwrite it with its own result.
    const int saved = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || std::rename(temp.c_str(), path.c_str()) != 0) {
        Error error{ErrorKind::Io, "cannot write " + path.string() + ": " +
                                       std::strerror(written && closed ? errno : saved)};
        ::unlink(temp.c_str());
        return error;
    }
    return {};
}

}  // namespace

std::vector<RenderedFile> rendered_files(const std::string& impressions_page, const SitePages& pages) {
    std::vector<RenderedFile> files;
    for (const Route& r : kRoutes) {
        const std::string& body = page_body(r.body, pages, impressions_page);
        // With no screenshot, no file is written, so the static server answers not-found for that
        // path, just as the site does.
        if (r.body == Body::Screenshot && body.empty()) continue;  // none: not found there either
        files.push_back({std::string(r.file), body});
    }
    files.push_back({std::string(kNotFoundRoute.file), pages.not_found});
    return files;
}

Status write_rendered(const std::string& dir, const std::vector<RenderedFile>& files) {
    for (const RenderedFile& f : files) {
        if (auto written = write_file_atomically(std::filesystem::path(dir) / f.path, f.bytes); !written)
            return written;
    }
    return {};
}

}  // namespace qyx::site
