#include "cm_selfextractable/cm_pkg_extractor/payload_extractor.h"

#include "cm_selfextractable/cm_common_utility/self_executable.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "cm_selfextractable/cm_logger/logger.h"
#include "cm_selfextractable/cm_pkg_extractor/member_writer.h"
#include "cm_selfextractable/cm_pkg_extractor/payload_archive.h"

#include <fcntl.h>
#include <sys/stat.h>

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

// Decodes the member's data into the writer's current file.
bool copy_member_data(PayloadArchive &ar, MemberWriter &out, std::string &error)
{
    for (;;) {
        const void *data = nullptr;
        std::size_t size = 0;
        int r = ar.read_block(data, size, error);
        if (r <= 0)
            return r == 0;
        if (!out.put(static_cast<const char *>(data), size, error))
            return false;
    }
}

// The mode a member asks for, never wider than kMaxMemberMode; none when
// the archive stores none.
std::optional<mode_t> member_mode(const PayloadMember &m)
{
    if (m.permissions == 0)
        return std::nullopt;
    return static_cast<mode_t>(m.permissions & kMaxMemberMode);
}

// Writes one member below the run's target. Returns false with error set.
bool write_member(PayloadArchive &ar, const PayloadMember &m, MemberWriter &out, std::string &error)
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
    if (m.is_directory)
        return out.folder(parts, member_mode(m), error);
    // A member whose data cannot be read leaves no empty file behind.
    return ar.readable(error) && out.file(parts, error) && copy_member_data(ar, out, error) &&
           out.closeFile(member_mode(m), error);
}

// Writes every member in archive order; false at the first failure, with
// its "Failed " line written. The writer's failure comes first: it belongs
// to a member before (or at) the one being read.
bool write_members(PayloadArchive &ar, MemberWriter &out)
{
    std::string error;
    PayloadMember m;
    bool ok = true;
    for (;;) {
        int r = ar.next(m, error);
        if (r == 0)
            break;
        if (r < 0 || !write_member(ar, m, out, error)) {
            ok = false;
            break;
        }
    }
    std::string written;
    if (!out.finish(written)) {
        error = written;
        ok = false;
    }
    if (!ok)
        log_debug("Failed {}", error);
    return ok;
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
        {
            MemberWriter out(root.get());
            if (write_members(*ar, out)) {
                log_debug("file extracted successfully at {}", target);
            } else {
                status = ExtractStatus::FailToExtract;
                if (on_failure == OnFailure::RemoveWritten)
                    out.removeCreated();
            }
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
