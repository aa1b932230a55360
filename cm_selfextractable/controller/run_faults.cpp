// Faults of the machine met after the extraction: a file of the run that
// could not be written, and a result document that a full file system left
// missing, empty or incomplete. Neither is a verdict on the package.
#include <sys/statvfs.h>

#include "cm_selfextractable/cm_common_utility/console.h"
#include "cm_selfextractable/cm_common_utility/path_utils.h"
#include "cm_selfextractable/cm_common_utility/text_utils.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "cm_selfextractable/controller/selfextractable_controller.h"
#include "cm_selfextractable/main_sequence.h"

#include <fmt/format.h>

namespace {

// Fewer free inodes than this make a file system full for the run: a
// command that ran out of them may give some back when it ends, and so does
// the run's removal of its debug marker after each command, so that "none
// left" is seldom seen once the command is over.
constexpr std::uint64_t kFewestUsableInodes = 16;

// Whether the file system of the folder has less than 1 MB or fewer than
// kFewestUsableInodes inodes left (blocks reserved for root counted as
// free).
bool file_system_full(const std::string &folder)
{
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0)
        return false;
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(fs.f_bsize) * fs.f_bfree;
    return (free_bytes >> 20) == 0 || (fs.f_files != 0 && fs.f_ffree < kFewestUsableInodes);
}

// The lines that name the first file of the run that could not be written;
// none when every file was written.
std::vector<std::string> unwritten_file_lines()
{
    const std::optional<UnwrittenFile> unwritten = first_unwritten_file();
    if (!unwritten)
        return {};
    return write_failure_lines(one_line_text(unwritten->name), one_line_text(unwritten->folder), unwritten->error);
}

// The lines that name a result document left unreadable by a full file
// system; none otherwise.
std::vector<std::string> unreadable_result_lines(const std::string &folder, const std::string &name)
{
    // A document too large to be read has its own reason, told by its
    // action; it is not read here either.
    if (name.empty() || !file_system_full(folder) || !oversized_document_line(folder, name).empty())
        return {};
    const std::string fault = document_fault(join_path(folder, name));
    if (fault.empty())
        return {};
    const std::string shown_folder = one_line_text(folder);
    return {kNotEnoughSpace, fmt::format("The result document {} in {} {}; the file system of {} is full.",
                                         one_line_text(name), shown_folder, fault, shown_folder)};
}

} // namespace

bool tell_fault_lines(const std::vector<std::string> &lines)
{
    for (const std::string &line : lines)
        tell_reason(line);
    return !lines.empty();
}

bool tell_unwritten_file()
{
    return tell_fault_lines(unwritten_file_lines());
}

std::vector<std::string> machine_fault_lines(const std::string &folder, const std::string &result_document)
{
    std::vector<std::string> lines = unwritten_file_lines();
    if (lines.empty())
        lines = unreadable_result_lines(folder, result_document);
    return lines;
}

bool tell_machine_fault(const std::string &folder, const std::string &result_document)
{
    return tell_fault_lines(machine_fault_lines(folder, result_document));
}
