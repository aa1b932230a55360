// The rollback program and its list file, the recursive folder copy, and
// the application install path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char *kRewindexList = "Rewindex.lst";
inline constexpr const char *kRewindexProgram = "Rewindex";
inline constexpr std::uint64_t kRewindexTimeLimit = 60000;

// Writes folder/Rewindex.lst, one "./" + entry line each: 0 when the whole
// list was written, 1 when the list is empty or the file cannot be created
// or written (kept as the run's unwritten file).
std::uint8_t write_rewindex_list(std::string folder, std::vector<std::string> entries);

// Starts ./Rewindex in folder: 0 success, 12 failure.
std::uint8_t run_rewindex(std::string folder);

// Copies a folder tree (content and permission bits); true on failure, with
// the entry that failed and the system's error in *why when given.
[[nodiscard]] bool copy_dir(const std::string &source, const std::string &target, std::string *why = nullptr);

// The update command formed from the InstallPath feature of RVXConfig.xml:
// the template's words with the value put in place of "$...$" inside its
// word, so that a value with blanks stays one argument.
struct InstallPathCommand {
    std::string text;                // the command as one text (for the logs)
    std::vector<std::string> words;  // program and arguments
};

// Forms the install path for an "APAC" package; nullopt otherwise, with the
// reason in the debug log and in *why when given.
std::optional<InstallPathCommand> form_application_install_path(const std::string &package_type,
                                                                const std::string &install_path,
                                                                std::string *why = nullptr);
