#include "cm_selfextractable/cm_pkg_extractor/payload_extractor.h"

#include "cm_selfextractable/cm_common_utility/self_executable.h"
#include "cm_selfextractable/cm_common_utility/text_utils.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "cm_selfextractable/cm_logger/logger.h"
#include "cm_selfextractable/cm_pkg_extractor/extraction_run.h"
#include "cm_selfextractable/cm_pkg_extractor/member_name.h"
#include "cm_selfextractable/cm_pkg_extractor/payload_archive.h"
#include "cm_selfextractable/cm_pkg_extractor/zip_directory.h"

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
// A file's mode as created (0666 under the mask).
constexpr mode_t kCreatedFileMode = 0666 & ~kExtractUmask;
constexpr mode_t kExecuteBits = 0111;
constexpr const char *kInvalidPath = "invalid Zip archive: Invalid file path";

// The mode a member asks for, never wider than kMaxMemberMode, with the
// execute bits when asked; none when the archive stores none and nothing
// is to be added (a file keeps the mode it is created with).
std::optional<mode_t> member_mode(const ZipEntry &e, bool executable)
{
    mode_t mode = static_cast<mode_t>(e.mode & 07777 & kMaxMemberMode);
    if (mode == 0 && !executable)
        return std::nullopt;
    if (mode == 0 && e.is_directory)
        return std::nullopt; // made 0755 already
    if (mode == 0)
        mode = kCreatedFileMode;
    return executable ? (mode | kExecuteBits) : mode;
}

// What the extraction makes for each member, in archive order, up to the
// first member that cannot be made (an unsafe name; data that must not be
// decoded).
std::vector<MemberPlan> plan_members(const std::vector<ZipEntry> &entries, bool executable)
{
    std::vector<MemberPlan> plans;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ZipEntry &e = entries[i];
        MemberPlan plan;
        plan.entry = i;
        plan.is_folder = e.is_directory;
        std::optional<std::vector<std::string>> parts = member_name_parts(e.name);
        if (!parts || (parts->empty() && !e.is_directory))
            plan.failure = kInvalidPath;
        else if (parts->empty())
            continue; // "./" names the target itself
        else if (!e.is_directory && e.refusal != nullptr)
            plan.failure = zip_refusal_text(e);
        if (parts)
            plan.parts = std::move(*parts);
        plan.mode = member_mode(e, executable);
        plans.push_back(std::move(plan));
        if (!plans.back().failure.empty())
            break;
    }
    return plans;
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

namespace {

// Writes the reason of a failed extraction to the debug log, and gives it,
// the system's error number (0: none) and the member it failed on (empty:
// none) to the caller that asked for them.
void failed(const ExtractOptions &options, const std::string &line, int error_number = 0,
            const std::string &member = {})
{
    log_debug_text(line);
    if (options.reason != nullptr)
        *options.reason = line;
    if (options.os_error != nullptr)
        *options.os_error = error_number;
    if (options.member != nullptr)
        *options.member = member;
}

// Opens the archive and the target folder; Success when both are usable.
ExtractStatus open_source_and_target(int fd, const std::string &self_path, const std::string &target,
                                     const ExtractOptions &options, std::unique_ptr<PayloadArchive> &ar, UniqueFd &root)
{
    std::string error;
    ar = PayloadArchive::open(fd, error);
    if (!ar) {
        failed(options, "Failed to open " + one_line_text(self_path) + " : err " + error);
        return ExtractStatus::FailToOpenArchive;
    }
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        root = UniqueFd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) {
        failed(options, " error : It is not a directory : " + one_line_text(target) + "\n");
        return ExtractStatus::NotADirectory;
    }
    return ExtractStatus::Success;
}

} // namespace

ExtractStatus extract_payload_from(int fd, const std::string &self_path, const std::string &target,
                                   const ExtractOptions &options)
{
    if (fd < 0) {
        failed(options, "Failed to get current exe path");
        return ExtractStatus::EexcPathFailed;
    }

    std::unique_ptr<PayloadArchive> ar;
    UniqueFd root;
    ExtractStatus status = open_source_and_target(fd, self_path, target, options, ar, root);
    if (status == ExtractStatus::Success) {
        const mode_t old_mask = ::umask(kExtractUmask);
        {
            ExtractionRun run(fd, root.get(), ar->entries(), plan_members(ar->entries(), options.executable),
                              options.threads);
            std::string error;
            int error_number = 0;
            std::string member;
            if (run.run(error, error_number, member)) {
                log_debug("file extracted successfully at {}", target);
            } else {
                failed(options, "Failed " + error, error_number, member);
                status = ExtractStatus::FailToExtract;
                if (options.on_failure == OnFailure::RemoveWritten)
                    run.removeCreated();
            }
        }
        ::umask(old_mask);
    }
    log_debug("extracted! {}", extract_status_name(status));
    return status;
}

ExtractStatus extract_payload_from(int fd, const std::string &self_path, const std::string &target,
                                   OnFailure on_failure)
{
    ExtractOptions options;
    options.on_failure = on_failure;
    return extract_payload_from(fd, self_path, target, options);
}

ExtractStatus extract_payload(const std::string &target, const ExtractOptions &options)
{
    SelfExecutable::Lock self = SelfExecutable::instance().lock();
    return extract_payload_from(self.descriptor(), self.path(), target, options);
}

ExtractStatus extract_payload(const std::string &target, OnFailure on_failure)
{
    ExtractOptions options;
    options.on_failure = on_failure;
    return extract_payload(target, options);
}
