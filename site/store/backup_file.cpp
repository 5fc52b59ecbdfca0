/*
 * Writes a backup through a temporary file next to its final name. prepare() checks the folder and
 * the target and clears a leftover temporary, the caller fills the temporary, and commit() renames
 * it into place, replacing an existing file only when asked. Until commit succeeds, the destructor
 * deletes the temporary, so a failed copy leaves no partial file.
 */
#include "site/store/backup_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

namespace qyx::site {

namespace {

// rename() without replacing: atomic where the file system can, else by a
// hard link, which fails on an existing name just the same.
int rename_no_replace(const char* from, const char* to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    // EINVAL or ENOSYS means the kernel or file system lacks RENAME_NOREPLACE, and only then is
    // the hard link tried. link fails with EEXIST on an existing name, as renameat2 would.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (link(from, to) != 0) return -1;
    unlink(from);
    return 0;
}

}  // namespace

Result<BackupFile> BackupFile::prepare(const std::string& to, const std::string& suffix, bool replace) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path folder = fs::path(to).parent_path();
    if (folder.empty()) folder = ".";
    if (!fs::is_directory(folder, ec)) return Error{ErrorKind::NotFound, "no folder " + folder.string() + " for the backup"};
    // symlink_status does not follow links, so a symlink at `to` counts as existing instead of
    // being resolved.
    const fs::file_status status = fs::symlink_status(to, ec);
    if (fs::is_directory(status)) return Error{ErrorKind::Invalid, "a folder, not a file for the backup"};
    if (fs::exists(status) && !replace) return Error{ErrorKind::Exists, "exists already"};
    BackupFile file(to, to + suffix, replace);
    fs::remove(file.temporary_, ec);  // a leftover of a copy that was killed
    return file;
}

BackupFile::BackupFile(std::string to, std::string temporary, bool replace)
    : to_(std::move(to)), temporary_(std::move(temporary)), replace_(replace) {}

// The source is marked done, so only the new object removes the temporary.
BackupFile::BackupFile(BackupFile&& other) noexcept
    : to_(std::move(other.to_)),
      temporary_(std::move(other.temporary_)),
      replace_(other.replace_),
      done_(std::exchange(other.done_, true)) {}

BackupFile::~BackupFile() {
    if (done_) return;
    std::error_code ec;
    std::filesystem::remove(temporary_, ec);
}

Status BackupFile::commit() {
    const int rc = replace_ ? std::rename(temporary_.c_str(), to_.c_str())
                            : rename_no_replace(temporary_.c_str(), to_.c_str());
    if (rc != 0) {
        // EEXIST can only arise on the no-replace path, when another file took the name after
        // prepare() checked it.
        if (errno == EEXIST) return Error{ErrorKind::Exists, "appeared while the copy was made; kept as it is"};
        return Error{ErrorKind::Io, std::string("cannot move the backup into place: ") + std::strerror(errno)};
    }
    done_ = true;
    return {};
}

}  // namespace qyx::site
