/*
 * Prepares and runs a rollback, copies folder trees, and forms an update command around an install
 * path. The rollback has two steps that share a folder: the list has to be in place before the
 * rollback program starts there, and neither step calls the other. Success is told in three ways:
 * the rollback steps return 0, copy_dir returns false, and the install path function returns a
 * filled optional.
 */
#include "cm_selfextractable/cm_cmd_handler/rollback_program.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cm_action_invoker/evaluation.h"
#include "cm_selfextractable/cm_common_utility/console.h"
#include "cm_selfextractable/cm_common_utility/path_utils.h"
#include "cm_selfextractable/cm_common_utility/stop_report.h"
#include "cm_selfextractable/cm_common_utility/text_utils.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "cm_selfextractable/cm_logger/logger.h"

namespace fs = std::filesystem;

std::uint8_t write_rewindex_list(std::string folder, std::vector<std::string> entries)
{
    if (entries.empty())
        return 1;
    const std::string path = join_path(folder, kRewindexList);
    std::string text;
    // Entries are written as paths relative to the folder: "bin/tool" becomes the line
    // "./bin/tool".
    for (const auto &entry : entries)
        text += "./" + entry + "\n";
    // A list cut short would have the program roll back only part of the
    // payload: a failed write is a failure.
    switch (write_document(path, text)) {
    case DocumentWrite::Written:
        return 0;
    case DocumentWrite::NotCreated:
        log_debug("Error creating file {}", kRewindexList);
        return 1;
    case DocumentWrite::WriteFailed:
        // errno is read as write_document left it, so no call that may change it belongs before
        // this line.
        log_debug("Error writing to {} file: {}", kRewindexList, std::strerror(errno));
        return 1;
    }
    return 1;
}

std::uint8_t run_rewindex(std::string folder)
{
    CommandOutcome outcome;
    // Not started once a stop was requested: a failed rollback, named by
    // the stop report.
    if (!run_step(RunStep::RollbackProgram,
                  [&] { outcome = execute_command(kRewindexProgram, folder, kRewindexTimeLimit); })) {
        log_debug("Rewindex through framework: not started, the package program is stopping");
        return 12;
    }
    log_child_outcome("Rollback Command : ", outcome, kRewindexTimeLimit);
    if (const std::string line = start_failure_line(outcome); !line.empty())
        tell_reason(line);
    if (outcome.kind != CommandOutcomeKind::Completed) {
        log_debug("Rewindex through framework: Command Failed. Return Code:  {}",
                  static_cast<std::uint32_t>(outcome.kind));
        return 12;
    }
    // WEXITSTATUS has a meaning only after WIFEXITED holds, hence the order. The program's own
    // code is not passed on: an exit with 3 becomes 12.
    if (WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0) {
        // "Sucessful": the misspelling is the system's own log text; keep it.
        log_debug("Rewindex through framework: Sucessful with exit code: {}", 0);
        return 0;
    }
    // A non-zero exit status, and equally a rollback program ended by a
    // signal, is a failed rollback.
    log_debug("Rewindex through framework: Command Failed with exit Code:  {}", 12);
    return 12;
}

bool copy_dir(const std::string &source, const std::string &target, std::string *why)
{
    // Keeps the first message only: the innermost call that fails fills *why, and the callers
    // above it just return true. A string that is not empty on entry is left unchanged.
    const auto fail = [why](const std::string &text) {
        if (why != nullptr && why->empty())
            *why = text;
        return true;
    };
    std::error_code ec;
    // A source that is missing or is no directory returns false too, with nothing copied.
    if (!fs::is_directory(source, ec))
        return false;
    // symlink_status does not follow a link, so even a dangling link at the target counts as
    // existing. mkdir makes one level only, which suffices because each folder is made before its
    // entries are visited.
    if (!fs::exists(fs::symlink_status(target, ec))) {
        if (::mkdir(target.c_str(), 0777) != 0)
            return fail(target + ": " + os_error_text(errno));
    }
    fs::directory_iterator it(source, ec);
    if (ec)
        return fail(source + ": " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            log_debug("copy_dir - failed");
            return fail(source + ": " + ec.message());
        }
        const fs::path entry = it->path();
        // For a name that is not valid UTF-8 join_path gives an empty text, and the copy then
        // fails on that empty path instead of skipping the entry.
        const std::string target_path = join_path(target, entry.filename().string());
        // A separate error code, so that ec keeps telling only about the directory iteration.
        // fs::status follows links: a link to a file is copied as that file's content, and a link
        // to a folder is descended into.
        std::error_code type_ec;
        fs::file_status st = fs::status(entry, type_ec);
        if (type_ec) {
            log_debug("copy_dir - file format issue");
            return fail(entry.string() + ": " + type_ec.message());
        }
        if (fs::is_directory(st)) {
            if (copy_dir(entry.string(), target_path, why))
                return true;
        } else {
            std::error_code copy_ec;
            fs::copy_file(entry, target_path, fs::copy_options::overwrite_existing, copy_ec);
            // Run only after a good copy and reporting into the same copy_ec, so the check below
            // covers both steps. The mask keeps the set-id and sticky bits along with the rwx
            // bits.
            if (!copy_ec)
                fs::permissions(target_path, st.permissions() & fs::perms::mask, copy_ec);
            if (copy_ec) {
                log_debug("copy_dir() - Copy file from {} to {} failed.", entry.string(), target_path);
                return fail(entry.string() + ": " + copy_ec.message());
            }
        }
    }
    // An increment that fails can end the loop with ec set, so the error has to be looked at once
    // more here; otherwise a partial copy would pass as complete.
    if (ec) {
        log_debug("copy_dir - failed");
        return fail(source + ": " + ec.message());
    }
    return false;
}

namespace {

// The words of text, and whether text ends (or starts) inside a word, by
// the child runner's own splitting rules.
bool ends_inside_word(const std::string &text)
{
    // The marker shows where text stops: split at blanks, "app --dir=" ends in the word
    // "--dir=\x01" (inside a word), while "app " ends in a lone "\x01" (between words).
    auto words = split_command_words(text + "\x01");
    return !words.empty() && words.back() != "\x01";
}

bool starts_inside_word(const std::string &text)
{
    // The same test at the front: "/bin -q" gives "\x01/bin" first, so it continues a word; " -q"
    // gives a lone "\x01".
    auto words = split_command_words("\x01" + text);
    return !words.empty() && words.front() != "\x01";
}

} // namespace

std::optional<InstallPathCommand> form_application_install_path(const std::string &package_type,
                                                                const std::string &install_path, std::string *why)
{
    log_debug("form_application_install_path - begin ().");
    auto refuse = [why](const std::string &reason) -> std::optional<InstallPathCommand> {
        log_debug("{}", reason);
        if (why != nullptr)
            *why = reason;
        return std::nullopt;
    };
    if (package_type != "APAC")
        return refuse("Install Path option is supported only in application Zelp.");
    // Read from the current directory, so the process must already be in the folder that holds the
    // file.
    auto config = read_rvx_config("./");
    if (!config)
        return refuse("Parsing RVXConfig.xml failed!!! RVXConfig.xml could not be read");
    log_debug("Parsing RVXConfig.xml Success");
    if (config->install_path.name != "InstallPath")
        return refuse("InstallPath tag is not found in RVXConfig.xml!!!");
    const std::string &templ = config->install_path.command_line_value;
    // A placeholder at position 0 is refused as well, since nothing would stand before it as the
    // program to run.
    const std::size_t first = templ.find('$');
    if (first == std::string::npos || first == 0)
        return refuse("Installpath not able to find $PATH!!!");
    // "$$" is refused, but the name between the two signs is not compared with anything.
    const std::size_t second = templ.find('$', first + 1);
    if (second == std::string::npos || second == first + 1)
        return refuse("Installpath not able to find PATH$!!!");
    const std::string prefix = templ.substr(0, first);
    const std::string suffix = templ.substr(second + 1);

    // The template is split into words first; the value goes inside the
    // word that held the placeholder and is never split itself.
    InstallPathCommand cmd;
    cmd.text = prefix + install_path + suffix;
    std::vector<std::string> before = split_command_words(prefix);
    std::vector<std::string> after = split_command_words(suffix);
    std::string middle = install_path;
    // For "./app --dir=$PATH$ -q" and the value "/opt/my app", before is "./app", "--dir=". The
    // last word moves into middle, which gives the three words "./app", "--dir=/opt/my app" and
    // "-q".
    if (ends_inside_word(prefix) && !before.empty()) {
        middle = before.back() + middle;
        before.pop_back();
    }
    // A suffix such as "/bin -q" gives its first word to middle, so the value and "/bin" form one
    // argument.
    if (starts_inside_word(suffix) && !after.empty()) {
        middle += after.front();
        after.erase(after.begin());
    }
    cmd.words = std::move(before);
    cmd.words.push_back(middle);
    cmd.words.insert(cmd.words.end(), after.begin(), after.end());
    log_debug("Appln Installpath : [{}]", cmd.text);
    return cmd;
}
