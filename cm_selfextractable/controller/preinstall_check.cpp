// The extraction step before the first action, with the invocation and
// environment lines of the logs.
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "cm_selfextractable/cm_common_utility/console.h"
#include "cm_selfextractable/cm_common_utility/path_utils.h"
#include "cm_selfextractable/cm_common_utility/stop_report.h"
#include "cm_selfextractable/cm_logger/logger.h"
#include "cm_selfextractable/cm_pkg_extractor/payload_extractor.h"
#include "cm_selfextractable/controller/selfextractable_controller.h"
#include "cm_selfextractable/main_sequence.h"
#include "cm_selfextractable/model/payload_layout.h"
#include "cm_selfextractable/model/temporary_folder.h"
#include "cm_selfextractable/model/version_texts.h"

namespace {

// Gives the name of the effective user, so a run started through sudo is logged under the account
// it acts as, not the one that called it.
std::string effective_user_name()
{
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd *found = nullptr;
    // getpwuid_r returns 0 with a null found when the user id has no entry, so both are checked. A
    // record too long for the buffer comes back as an error and also gives "unknown".
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr || found->pw_name[0] == '\0')
        return "unknown";
    // pw_name points into buf, so the name has to be copied into the returned string before buf is
    // gone.
    return found->pw_name;
}

// Builds text for the log lines only; with the values a, b and c it reads /packagename="a"
// /supportlog_dir="b" /currentpath="c".
std::string invocation_tail()
{
    return "/packagename=\"" + get_exe_name() + "\" /supportlog_dir=\"" + get_support_log_dir() +
           "\" /currentpath=\"" + get_start_dir() + "\"";
}

// Shared by both build modes. A failure to add the permission is logged but does not change the
// result of pre_install_check.
void prepare_folder(const std::string &folder)
{
    log_debug("pre_install_check() - System type is linux. Correcting the Dir structure");
    correct_dir_structure(folder, "l64");
    // add_execute_permission answers true when it failed.
    if (!add_execute_permission(folder))
        log_debug("pre_install_check() - Execution permission successfully added.");
    else
        log_debug("pre_install_check() - Failed to add the execution permission");
}

} // namespace

std::uint8_t extract(std::string folder)
{
    log_debug("extract() - Begin");
    std::uint8_t result = 0;
    // The temporary folder's file system need not be "/", which the run
    // measured at its start: it must hold the payload as well.
    std::vector<std::string> why;
    std::string reason;
    int os_error = 0;
    std::string member;
    // Every caller makes the folder executable next.
    ExtractOptions options;
    options.executable = true;
    // extract_payload reports its details through these pointers. They refer to locals of this
    // call, so options must not outlive it.
    options.reason = &reason;
    options.os_error = &os_error;
    options.member = &member;
    // The room check comes first, and without room nothing is unpacked. If it leaves lines in why,
    // they are the ones told; if why is still empty, the lines are made from reason, os_error and
    // member.
    if (folder_has_room(folder, why) && extract_payload(folder, options) == ExtractStatus::Success) {
        log_debug("extract() - Zelp Extracted Successfully");
        log_support(true, "Extraction success.");
        reach_step(RunStep::Extraction);
    } else {
        log_debug("extract() - Failed to extract the Zelp");
        log_support(true, "Failed to extract the Zelp");
        // Every road that extracts into the temporary folder says why it
        // could not, on the console and in the package log.
        if (why.empty())
            why = extraction_failure_lines(folder, reason, os_error, member);
        for (const std::string &line : why)
            tell_reason(line);
        result = 1;
    }
    log_debug("extract() - End");
    return result;
}

// Expects packageInfo to be filled already: parse_package_xml returns a fresh context, so calling
// it afterwards would lose the folder and the extracted flag set here. After a failure in a
// release build extracted stays false, so another call tries again.
std::uint8_t pre_install_check(PackageContext &context)
{
    if (context.extracted)
        return 0;
    log_debug("pre_install_check() - Begin");
    std::uint8_t result = 0;
    if (is_release_build()) {
        log_debug("pre_install_check() - In release mode");
        std::string path;
        result = compuate_space_and_extract(path);
        if (result == 0) {
            // Recorded before the unpacking, so the context names the folder even when extract
            // fails.
            context.extraction_folder = path;
            set_temp_dir(path);
            log_debug("pre_install_check() - Temp location is: {}", path);
            log_debug("{}", path);
            if (extract(path) != 0) {
                log_debug("pre_install_check() - Extraction failed, reading from current directory");
                result = 1;
            } else {
                if (::chdir(path.c_str()) != 0) {
                    // The later steps name their files from the folder path.
                }
                log_debug("pre_install_check() - Zelp extraction success");
                log_to(LogTarget::All, "Extraction Success");
                context.extracted = true;
                log_support(false, "Invoking {}{}", path, invocation_tail());
                prepare_folder(path);
            }
        }
    } else {
        log_debug("pre_install_check() - In debug mode, skipping the space check and Zelp extraction");
        // Nothing is unpacked here: the payload is expected to lie in the current directory
        // already.
        context.extracted = true;
        context.extraction_folder = current_directory_text();
        log_debug("pre_install_check() - Extraction path is: {}", context.extraction_folder);
        if (::chdir(context.extraction_folder.c_str()) != 0) {
            // Already the current directory.
        }
        prepare_folder(context.extraction_folder);
        log_debug("pre_install_check() - validate pm data");
    }

    // The environment lines are written after a failed extraction as well. If no folder could be
    // made, the package source in them is empty.
    log_to(LogTarget::PackageSupportTagged, "Release ID: {}", context.packageInfo.releaseID);
    const std::string framework = framework_version_text();
    log_support(true, "{}", framework);
    log_package("{}", framework);
    log_support(false, "Command Line: {}", invocation_tail());
    log_to(LogTarget::PackageSupportTagged, "User: {}", effective_user_name());
    log_support(true, "Package Source : {}", context.extraction_folder);
    log_debug("pre_install_check() - End");
    return result;
}
