#include "cm_selfextractable/cm_pkg_extractor/payload_extractor.h"

#include "cm_selfextractable/cm_common_utility/self_executable.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "cm_selfextractable/cm_logger/logger.h"
#include "cm_selfextractable/cm_pkg_extractor/payload_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Members are written owner-only; the modes taken from the archive are then
// applied explicitly, never wider than this.
constexpr mode_t kExtractUmask = 077;
constexpr mode_t kMaxMemberMode = 0755;
constexpr mode_t kImpliedFolderMode = 0755;
// Member data is written in pieces of up to kWritePiece bytes; a piece the
// decoder hands out that is at least kDirectWrite bytes is written as it is.
constexpr std::size_t kWritePiece = std::size_t{1} << 20;
constexpr std::size_t kDirectWrite = std::size_t{256} << 10;

std::string os_error(int err)
{
    return std::strerror(err);
}

// The components of a member name below the target: "." dropped, ".."
// taking back the component before it. Nullopt when a ".." climbs above the
// target.
std::optional<std::vector<std::string>> resolved_components(const std::string &name)
{
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= name.size()) {
        std::size_t slash = name.find('/', pos);
        if (slash == std::string::npos)
            slash = name.size();
        std::string part = name.substr(pos, slash - pos);
        if (part == "..") {
            if (out.empty())
                return std::nullopt;
            out.pop_back();
        } else if (!part.empty() && part != ".") {
            out.push_back(std::move(part));
        }
        pos = slash + 1;
    }
    return out;
}

// What one extraction run made below its target, in the order it made it,
// so that a failed run can be undone, and the buffer that gathers small
// pieces of member data into large writes.
struct ExtractionRun {
    int root = -1;
    std::vector<std::pair<std::string, bool>> created;  // relative path, is folder
    std::unique_ptr<char[]> gather = std::make_unique<char[]>(kWritePiece);
    // The folder of the last file written: members of one folder follow
    // each other, so the walk from the top is made once per folder.
    std::string folder_path;
    UniqueFd folder;

    void remove_created()
    {
        for (auto it = created.rbegin(); it != created.rend(); ++it)
            ::unlinkat(root, it->first.c_str(), it->second ? AT_REMOVEDIR : 0);
        created.clear();
    }
};

// Opens (creating when missing) the directory `name` below dirfd without
// following a symbolic link planted there.
bool open_or_make_dir(int dirfd, const std::string &name, UniqueFd &out, bool &created, std::string &error)
{
    created = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            out = UniqueFd(fd);
            return true;
        }
        if (errno != ENOENT) {
            error = os_error(errno);
            return false;
        }
        if (::mkdirat(dirfd, name.c_str(), kImpliedFolderMode) != 0 && errno != EEXIST) {
            error = os_error(errno);
            return false;
        }
        created = true;
    }
    error = os_error(ENOENT);
    return false;
}

bool set_mode(int fd, mode_t mode, std::string &error)
{
    while (::fchmod(fd, mode) != 0) {
        if (errno == EINTR)
            continue;
        error = os_error(errno);
        return false;
    }
    return true;
}

bool write_all(int fd, const char *data, std::size_t len, std::string &error)
{
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = os_error(errno);
            return false;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// Writes a member's data in large pieces: pieces the decoder hands out that
// are large already go to the file as they are, small ones are gathered.
class PieceWriter {
public:
    PieceWriter(int fd, char *gather) : fd_(fd), gather_(gather) {}

    bool put(const char *data, std::size_t n, std::string &error)
    {
        if (n >= kDirectWrite)
            return flush(error) && write_all(fd_, data, n, error);
        if (used_ + n > kWritePiece && !flush(error))
            return false;
        std::memcpy(gather_ + used_, data, n);
        used_ += n;
        return true;
    }

    bool flush(std::string &error)
    {
        std::size_t n = used_;
        used_ = 0;
        return n == 0 || write_all(fd_, gather_, n, error);
    }

private:
    int fd_;
    char *gather_;
    std::size_t used_ = 0;
};

bool copy_member_data(PayloadArchive &ar, int fd, char *gather, std::string &error)
{
    PieceWriter out(fd, gather);
    for (;;) {
        const void *data = nullptr;
        std::size_t size = 0;
        int r = ar.read_block(data, size, error);
        if (r < 0)
            return false;
        if (r == 0)
            return out.flush(error);
        if (!out.put(static_cast<const char *>(data), size, error))
            return false;
    }
}

// Opens the folder that holds the member (the member's own folder for a
// folder entry), creating missing ones one component at a time.
bool open_member_folder(ExtractionRun &run, const std::vector<std::string> &parts, std::size_t depth, UniqueFd &dir,
                        std::string &error)
{
    dir = UniqueFd(::dup(run.root));
    if (dir.get() < 0) {
        error = os_error(errno);
        return false;
    }
    std::string relative;
    for (std::size_t i = 0; i < depth; ++i) {
        relative += (i == 0 ? "" : "/") + parts[i];
        UniqueFd sub;
        bool created = false;
        if (!open_or_make_dir(dir.get(), parts[i], sub, created, error))
            return false;
        if (created) {
            run.created.emplace_back(relative, true);
            if (!set_mode(sub.get(), kImpliedFolderMode, error))
                return false;
        }
        dir = std::move(sub);
    }
    return true;
}

// Writes one member below the run's target. Returns false with error set.
bool write_member(PayloadArchive &ar, const PayloadMember &m, ExtractionRun &run, std::string &error)
{
    if (!is_safe_member_name(m.name)) {
        error = "invalid Zip archive: Invalid file path";
        return false;
    }
    std::vector<std::string> parts = *resolved_components(m.name);
    if (parts.empty()) {
        if (m.is_directory)
            return true;  // "./" names the target itself
        error = "invalid Zip archive: Invalid file path";
        return false;
    }

    // A member whose data cannot be read leaves no empty file behind.
    if (!m.is_directory && !ar.readable(error))
        return false;
    if (m.is_directory) {
        UniqueFd dir;
        return open_member_folder(run, parts, parts.size(), dir, error) &&
               (m.permissions == 0 || set_mode(dir.get(), m.permissions & kMaxMemberMode, error));
    }

    std::string folder;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        folder += parts[i] + "/";
    if (run.folder.get() < 0 || folder != run.folder_path) {
        run.folder = UniqueFd();
        if (!open_member_folder(run, parts, parts.size() - 1, run.folder, error))
            return false;
        run.folder_path = folder;
    }
    UniqueFd out(::openat(run.folder.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0666));
    if (out.get() < 0) {
        error = os_error(errno);
        return false;
    }
    run.created.emplace_back(folder + parts.back(), false);
    if (!copy_member_data(ar, out.get(), run.gather.get(), error))
        return false;
    if (m.permissions != 0 && !set_mode(out.get(), m.permissions & kMaxMemberMode, error))
        return false;
    if (::close(out.release()) != 0) {
        error = os_error(errno);
        return false;
    }
    return true;
}

// Writes every member in archive order; false at the first failure, with
// its "Failed " line written.
bool write_members(PayloadArchive &ar, ExtractionRun &run)
{
    std::string error;
    PayloadMember m;
    for (;;) {
        int r = ar.next(m, error);
        if (r == 0)
            return true;
        if (r < 0 || !write_member(ar, m, run, error)) {
            log_debug("Failed {}", error);
            return false;
        }
    }
}

} // namespace

const char *extract_status_name(ExtractStatus status)
{
    switch (status) {
    case ExtractStatus::Success: return "Success";
    case ExtractStatus::EexcPathFailed: return "EexcPathFailed";
    case ExtractStatus::FailToOpenFile: return "FailToOpenFile";
    case ExtractStatus::FailToOpenArchive: return "FailToOpenArchive";
    case ExtractStatus::NotADirectory: return "NotADirectory";
    case ExtractStatus::FailToExtract: return "FailToExtract";
    case ExtractStatus::FileNotFOund: return "FileNotFOund";
    }
    return "Unknown";
}

bool is_safe_member_name(const std::string &name)
{
    if (name.find('\0') != std::string::npos)
        return false;
    if (!name.empty() && name.front() == '/')
        return false;
    return resolved_components(name).has_value();
}

namespace {

// Opens the archive and the target folder; Success when both are usable.
ExtractStatus open_source_and_target(int fd, const std::string &self_path, const std::string &target,
                                     std::unique_ptr<PayloadArchive> &ar, UniqueFd &root)
{
    std::string error;
    ar = PayloadArchive::open(fd, error);
    if (!ar) {
        log_debug("Failed to open {} : err {}", self_path, error);
        return ExtractStatus::FailToOpenArchive;
    }
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        root = UniqueFd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) {
        log_debug(" error : It is not a directory : {}\n", target);
        return ExtractStatus::NotADirectory;
    }
    return ExtractStatus::Success;
}

} // namespace

ExtractStatus extract_payload_from(int fd, const std::string &self_path, const std::string &target,
                                   OnFailure on_failure)
{
    if (fd < 0) {
        log_debug("Failed to get current exe path");
        return ExtractStatus::EexcPathFailed;
    }

    std::unique_ptr<PayloadArchive> ar;
    UniqueFd root;
    ExtractStatus status = open_source_and_target(fd, self_path, target, ar, root);
    if (status == ExtractStatus::Success) {
        const mode_t old_mask = ::umask(kExtractUmask);
        ExtractionRun run;
        run.root = root.get();
        if (write_members(*ar, run)) {
            log_debug("file extracted successfully at {}", target);
        } else {
            status = ExtractStatus::FailToExtract;
            if (on_failure == OnFailure::RemoveWritten)
                run.remove_created();
        }
        ::umask(old_mask);
    }
    log_debug("extracted! {}", extract_status_name(status));
    return status;
}

ExtractStatus extract_payload(const std::string &target, OnFailure on_failure)
{
    SelfExecutable::Lock self = SelfExecutable::instance().lock();
    return extract_payload_from(self.descriptor(), self.path(), target, on_failure);
}
