#pragma once
// Where a backup goes, the same for every store: the target checked before
// the copy starts, the copy written beside it under a temporary name, and
// moved into place only when whole. A copy that fails leaves nothing behind.

#include <string>

#include "site/common/result.h"

namespace qyx::site {

class BackupFile {
public:
    // NotFound when the folder is missing; Exists when `to` exists and
    // `replace` is not set. `suffix` names the temporary file ("to" + suffix).
    static Result<BackupFile> prepare(const std::string& to, const std::string& suffix, bool replace);

    BackupFile(BackupFile&& other) noexcept;
    BackupFile& operator=(BackupFile&&) = delete;
    ~BackupFile();  // removes the temporary file unless it was moved into place

    const std::string& temporary() const { return temporary_; }

    // Moves the whole copy to its name; without `replace` never over a file
    // that appeared meanwhile.
    Status commit();

private:
    BackupFile(std::string to, std::string temporary, bool replace);

    std::string to_;
    std::string temporary_;
    bool replace_ = false;
    bool done_ = false;
};

}  // namespace qyx::site
