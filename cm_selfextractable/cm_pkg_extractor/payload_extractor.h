// Writing the payload archive's members into a folder.
#pragma once

#include <cstdint>
#include <string>

#include "cm_selfextractable/cm_pkg_extractor/member_name.h"

enum class ExtractStatus : std::uint8_t {
    Success = 0,
    EexcPathFailed = 1,
    FailToOpenFile = 2,
    FailToOpenArchive = 3,
    NotADirectory = 4,
    FailToExtract = 5,
    FileNotFOund = 6,
};

// The status's name as it appears in the debug log ("Success", ...).
const char *extract_status_name(ExtractStatus status);

// What a failed extraction does with the files and folders it made below
// the target: keep them, or remove them before it returns.
enum class OnFailure : std::uint8_t { KeepWritten, RemoveWritten };

struct ExtractOptions {
    OnFailure on_failure = OnFailure::KeepWritten;
    // The execute bits are part of every mode the extraction sets (for the
    // callers that make the whole folder executable right after), so that
    // each file's mode is set once.
    bool executable = false;
    // Threads that decode members at once; 0: the cores available, at
    // most four.
    unsigned threads = 0;
    // When set, a failed extraction puts here the reason it wrote to the
    // debug log (its "Failed ..." line), for callers that show it.
    std::string *reason = nullptr;
    // When set, a failed extraction puts here the system's error number when
    // the system refused to make or write something below the target (no
    // space, a quota, a read-only file system, ...), and 0 otherwise.
    int *os_error = nullptr;
    // When set, a failed extraction puts here the stored name of the member
    // it failed on (empty when it failed before any member).
    std::string *member = nullptr;
};

// Writes every member of the program's own payload archive into target,
// holding the own-file lock for the whole run.
[[nodiscard]] ExtractStatus extract_payload(const std::string &target, OnFailure on_failure = OnFailure::KeepWritten);
[[nodiscard]] ExtractStatus extract_payload(const std::string &target, const ExtractOptions &options);

// The same over an explicit descriptor and path text (the own file's), for
// callers that already hold the own-file lock, and for tests. fd -1 gives
// EexcPathFailed.
[[nodiscard]] ExtractStatus extract_payload_from(int fd, const std::string &self_path, const std::string &target,
                                                 OnFailure on_failure = OnFailure::KeepWritten);
[[nodiscard]] ExtractStatus extract_payload_from(int fd, const std::string &self_path, const std::string &target,
                                                 const ExtractOptions &options);
