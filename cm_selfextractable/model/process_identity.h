// Who a process is, beyond its number. A process id is handed out again
// once its process has ended, so a record of a process keeps its start time
// too, and the boot and the PID namespace in which the number names it:
// from such a record a later process can tell whether the recorded one
// still runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

struct ProcessIdentity {
    std::uint64_t pid = 0;
    // Clock ticks after boot when it started (field 22 of /proc/<pid>/stat).
    std::uint64_t start_ticks = 0;
    // /proc/sys/kernel/random/boot_id of the boot it ran in.
    std::string boot_id;
    // The inode of its PID namespace (/proc/<pid>/ns/pid).
    std::uint64_t pid_namespace = 0;
};

// This process; nothing when /proc cannot tell.
std::optional<ProcessIdentity> this_process_identity();

// The fields of /proc/<pid>/stat after the command name, the state (field
// 3) first: the name may hold anything, so the fields are counted from its
// closing parenthesis. Empty when the process cannot be read.
std::vector<std::string> process_stat_fields(pid_t pid);

enum class RecordedProcess { Running, Ended, Unknown };

// Whether the recorded process still runs, seen from this one (self): it
// has ended when it ran in another boot, or when no process with its id and
// start time is left (a zombie has ended too); unknown when it ran in
// another PID namespace, where its id names another process than here.
RecordedProcess recorded_process_state(const ProcessIdentity &recorded, const ProcessIdentity &self);

// The record as text: "pid=", "start=", "boot=" and "pidns=" lines in that
// order, each ended by a line feed.
std::string identity_text(const ProcessIdentity &identity);

// The record from its text; nothing unless the text is exactly that form.
std::optional<ProcessIdentity> parse_identity_text(std::string_view text);
