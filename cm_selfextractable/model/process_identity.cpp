/*
 * Identifies a process by pid, start time, boot and PID namespace, and later judges whether the
 * process so recorded still runs. Everything about a live process comes from /proc/<pid>/stat,
 * split into fields once and then reduced to start time and state. The same reading serves both to
 * describe the calling process and to look up a recorded one, so the two start times compare
 * directly. The text writer and parser must agree on keys and their order.
 */
#include "cm_selfextractable/model/process_identity.h"

#include <cerrno>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <sstream>

#include "cm_selfextractable/cm_file_manager/file_manager.h"

namespace {

// Index of the start time among process_stat_fields (field 22; the list
// starts at field 3).
constexpr std::size_t kStartTimeField = 22 - 3;

bool parse_decimal(std::string_view text, std::uint64_t &value)
{
    // Twenty digits are enough for the largest 64-bit value, 18446744073709551615; a larger number
    // of that length is refused by from_chars as out of range.
    if (text.empty() || text.size() > 20 || text.front() == '+')
        return false;
    // The end check refuses trailing characters: "12x" converts to 12 but stops before the x.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// The start time and state of a process; false when it cannot be read.
bool start_and_state(pid_t pid, std::uint64_t &ticks, std::string &state)
{
    const std::vector<std::string> fields = process_stat_fields(pid);
    if (fields.size() <= kStartTimeField || !parse_decimal(fields[kStartTimeField], ticks))
        return false;
    state = fields[0];
    return true;
}

// A boot id: the kernel's text form of a UUID.
bool plausible_boot_id(std::string_view text)
{
    if (text.size() != 36)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'))
            return false;
    return true;
}

} // namespace

std::vector<std::string> process_stat_fields(pid_t pid)
{
    std::string stat;
    if (!read_file_content("/proc/" + std::to_string(pid) + "/stat", stat))
        return {};
    // The last parenthesis counts, since the name may contain some: "7 (a) b) S 1" gives "S" and
    // "1".
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return {};
    std::vector<std::string> fields;
    std::istringstream in(stat.substr(close + 1));
    for (std::string field; in >> field;)
        fields.push_back(field);
    return fields;
}

std::optional<ProcessIdentity> this_process_identity()
{
    ProcessIdentity self;
    self.pid = static_cast<std::uint64_t>(::getpid());
    std::string state;
    if (!start_and_state(::getpid(), self.start_ticks, state))
        return std::nullopt;
    if (!read_file_content("/proc/sys/kernel/random/boot_id", self.boot_id))
        return std::nullopt;
    if (!self.boot_id.empty() && self.boot_id.back() == '\n')
        self.boot_id.pop_back();
    struct stat ns {};
    if (!plausible_boot_id(self.boot_id) || ::stat("/proc/self/ns/pid", &ns) != 0)
        return std::nullopt;
    // stat follows the link, so this is the inode of the namespace, not of the link.
    self.pid_namespace = static_cast<std::uint64_t>(ns.st_ino);
    return self;
}

RecordedProcess recorded_process_state(const ProcessIdentity &recorded, const ProcessIdentity &self)
{
    // The boot is compared first: after a restart the other numbers say nothing about the old
    // process.
    if (recorded.boot_id != self.boot_id)
        return RecordedProcess::Ended;
    if (recorded.pid_namespace != self.pid_namespace)
        return RecordedProcess::Unknown;
    // The cast must keep the value: 4294967297 would narrow to 1 and name another process. Zero
    // and negative ids would make kill address process groups.
    const auto pid = static_cast<pid_t>(recorded.pid);
    if (pid <= 0 || static_cast<std::uint64_t>(pid) != recorded.pid)
        return RecordedProcess::Unknown;
    std::uint64_t ticks = 0;
    std::string state;
    if (start_and_state(pid, ticks, state))
        return ticks == recorded.start_ticks && state != "Z" ? RecordedProcess::Running : RecordedProcess::Ended;
    // Unreadable: ended only when no process has the id at all.
    return ::kill(pid, 0) != 0 && errno == ESRCH ? RecordedProcess::Ended : RecordedProcess::Unknown;
}

std::string identity_text(const ProcessIdentity &identity)
{
    return "pid=" + std::to_string(identity.pid) + "\nstart=" + std::to_string(identity.start_ticks) +
           "\nboot=" + identity.boot_id + "\npidns=" + std::to_string(identity.pid_namespace) + "\n";
}

std::optional<ProcessIdentity> parse_identity_text(std::string_view text)
{
    static const char *const keys[] = {"pid=", "start=", "boot=", "pidns="};
    std::string_view values[4];
    for (int i = 0; i < 4; ++i) {
        const std::string_view key = keys[i];
        const std::size_t end = text.find('\n');
        if (text.substr(0, key.size()) != key || end == std::string_view::npos)
            return std::nullopt;
        // For "pid=42\n" end is 6 and the key 4 long, leaving the two characters "42"; the next
        // key then starts after the line feed.
        values[i] = text.substr(key.size(), end - key.size());
        text.remove_prefix(end + 1);
    }
    ProcessIdentity identity;
    // Text left after the fourth line refuses the whole record.
    if (!text.empty() || !parse_decimal(values[0], identity.pid) || identity.pid == 0 ||
        !parse_decimal(values[1], identity.start_ticks) || !plausible_boot_id(values[2]) ||
        !parse_decimal(values[3], identity.pid_namespace))
        return std::nullopt;
    identity.boot_id = std::string(values[2]);
    return identity;
}
