#include "cm_selfextractable/cm_pkg_extractor/payload_extractor.h"

#include "cm_selfextractable/cm_common_utility/self_executable.h"
#include "cm_selfextractable/cm_logger/logger.h"
#include "cm_selfextractable/cm_pkg_extractor/payload_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Members are written owner-only; the modes taken from the archive are then
// applied explicitly, never wider than this.
constexpr mode_t kExtractUmask = 077;
constexpr mode_t kMaxMemberMode = 0755;
constexpr mode_t kImpliedFolderMode = 0755;

std::string os_error(int err)
{
    return std::strerror(err);
}

// Splits a member name into the components below the target, dropping "."
// and resolving ".." (is_safe_member_name has ruled out climbing out).
std::vector<std::string> name_components(const std::string &name)
{
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= name.size()) {
        std::size_t slash = name.find('/', pos);
        if (slash == std::string::npos)
            slash = name.size();
        std::string part = name.substr(pos, slash - pos);
        if (part == "..") {
            if (!out.empty())
                out.pop_back();
        } else if (!part.empty() && part != ".") {
            out.push_back(std::move(part));
        }
        pos = slash + 1;
    }
    return out;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd &operator=(Fd &&o) noexcept
    {
        if (this != &o) {
            if (fd_ >= 0)
                ::close(fd_);
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    int release()
    {
        int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_;
};

// Opens (creating when missing) the directory `name` below dirfd without
// following a symbolic link planted there.
bool open_or_make_dir(int dirfd, const std::string &name, Fd &out, bool &created, std::string &error)
{
    created = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            out = Fd(fd);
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

// Writes one member below rootfd. Returns false with error set.
bool write_member(PayloadArchive &ar, const PayloadMember &m, int rootfd, std::string &error)
{
    if (!is_safe_member_name(m.name)) {
        error = "invalid Zip archive: Invalid file path";
        return false;
    }
    std::vector<std::string> parts = name_components(m.name);
    if (parts.empty()) {
        if (m.is_directory)
            return true;  // "./" names the target itself
        error = "invalid Zip archive: Invalid file path";
        return false;
    }

    // Walk (and create) the parent folders one component at a time.
    std::size_t parents = m.is_directory ? parts.size() : parts.size() - 1;
    Fd dir(::dup(rootfd));
    if (dir.get() < 0) {
        error = os_error(errno);
        return false;
    }
    for (std::size_t i = 0; i < parents; ++i) {
        Fd sub;
        bool created = false;
        if (!open_or_make_dir(dir.get(), parts[i], sub, created, error))
            return false;
        if (created && !set_mode(sub.get(), kImpliedFolderMode, error))
            return false;
        dir = std::move(sub);
    }

    if (m.is_directory) {
        if (m.permissions != 0)
            return set_mode(dir.get(), m.permissions & kMaxMemberMode, error);
        return true;
    }

    Fd out(::openat(dir.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out.get() < 0) {
        error = os_error(errno);
        return false;
    }
    char buf[PayloadArchive::kChunkSize];
    for (;;) {
        ssize_t n = ar.read(buf, sizeof buf, error);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        if (!write_all(out.get(), buf, static_cast<std::size_t>(n), error))
            return false;
    }
    if (m.permissions != 0 && !set_mode(out.get(), m.permissions & kMaxMemberMode, error))
        return false;
    if (::close(out.release()) != 0) {
        error = os_error(errno);
        return false;
    }
    return true;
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
    long depth = 0;
    std::size_t pos = 0;
    while (pos <= name.size()) {
        std::size_t slash = name.find('/', pos);
        if (slash == std::string::npos)
            slash = name.size();
        std::string part = name.substr(pos, slash - pos);
        if (part == "..") {
            if (--depth < 0)
                return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        pos = slash + 1;
    }
    return true;
}

ExtractStatus extract_payload_from(int fd, const std::string &self_path, const std::string &target)
{
    if (fd < 0) {
        log_debug("Failed to get current exe path");
        return ExtractStatus::EexcPathFailed;
    }

    ExtractStatus status = ExtractStatus::Success;
    bool mask_changed = false;
    mode_t old_mask = 0;
    std::string error;
    std::unique_ptr<PayloadArchive> ar = PayloadArchive::open(fd, error);
    Fd root;
    if (!ar) {
        log_debug("Failed to open {} : err {}", self_path, error);
        status = ExtractStatus::FailToOpenArchive;
    } else {
        struct stat st {};
        if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            root = Fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (root.get() < 0) {
            log_debug(" error : It is not a directory : {}\n", target);
            status = ExtractStatus::NotADirectory;
        }
    }

    if (status == ExtractStatus::Success) {
        old_mask = ::umask(kExtractUmask);
        mask_changed = true;
        PayloadMember m;
        for (;;) {
            int r = ar->next(m, error);
            if (r == 0)
                break;
            if (r < 0 || !write_member(*ar, m, root.get(), error)) {
                log_debug("Failed {}", error);
                status = ExtractStatus::FailToExtract;
                break;
            }
        }
        if (status == ExtractStatus::Success)
            log_debug("file extracted successfully at {}", target);
    }

    if (mask_changed)
        ::umask(old_mask);
    log_debug("extracted! {}", extract_status_name(status));
    return status;
}

ExtractStatus extract_payload(const std::string &target)
{
    SelfExecutable::Lock self = SelfExecutable::instance().lock();
    return extract_payload_from(self.descriptor(), self.path(), target);
}
