// Package logger: package log, support log, debug log and the optional copy
// log. Every message opens its file, appends one write and closes it again;
// files are created or truncated only at start-up.
#include "cm_selfextractable/cm_logger/logger.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include "cm_CMBaseUtils/text/TextDecoder.h"
#include "cm_selfextractable/cm_common_utility/self_executable.h"
#include "cm_selfextractable/cm_common_utility/text_utils.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "cm_selfextractable/cm_logger/logger_internal.h"

namespace {

std::mutex g_init_mutex;
bool g_initialized = false;
std::atomic<LoggerState *> g_state{nullptr};
logger_detail::LoggerSetup g_setup;
// The debug log open (close-on-exec) with this run's lock on it, from
// start-up until it is folded: no other run writes, folds or removes a
// debug log a live run holds.
UniqueFd g_debug_log_hold;
// Until the log files are started (once the run knows whether it holds
// the single-instance guard) the debug log's entries wait here, in order.
std::mutex g_pending_mutex;
std::atomic<bool> g_files_started{false};
std::string g_pending_debug;

const std::string kSeparator = "\n\n" + std::string(68, '=') + "\n\n";
constexpr const char *kPackageTag = "<< PACKAGE LOG >>";
// A module's log goes into the debug log, and the debug log into the
// support log, a piece of this size at a time: the memory a copy takes does
// not grow with the file, whatever a module wrote.
constexpr std::size_t kCopyPiece = std::size_t{64} * 1024;
constexpr std::size_t kFoldPiece = std::size_t{1024} * 1024;

// The first failed write into each log of the run, with the system's
// error, in the order the logs failed: the run names them all at its end.
std::mutex g_failure_mutex;
std::vector<LogWriteFailure> g_failures;

void note_failure(LogWriteFailure failure)
{
    const std::lock_guard<std::mutex> guard(g_failure_mutex);
    if (std::none_of(g_failures.begin(), g_failures.end(),
                     [&failure](const LogWriteFailure &noted) { return noted.path == failure.path; }))
        g_failures.push_back(std::move(failure));
}

// What stands at the path is named when that kept the log from being
// written (a FIFO, a folder, a link), so that the line says what it is.
void note_log_failure(const std::string &path, int error)
{
    note_failure(LogWriteFailure{path, error, false, refused_file_reason(path, error)});
}

// Opens an existing log file for appending; a symbolic link is never
// followed and anything but a regular file is refused without waiting.
int open_append_no_create(const std::string &path)
{
    return open_regular_file(path, O_WRONLY | O_APPEND);
}

// Removes the path when it is a link: a symbolic link, or a second name of
// a file that has another one elsewhere (a hard link). Only the name goes;
// the file the link leads to is left as it is. False when that fails.
bool remove_if_link(const std::string &path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1)))
        return ::unlink(path.c_str()) == 0;
    return true;
}

// The mode a log is created with: the run's umask may take bits away, never
// add the write bits of the group or others.
constexpr unsigned kLogFileMode = 0644;

// Opens a log file with the flags and the log's mode; the descriptor is
// invalid on failure.
UniqueFd open_log_file(const std::string &path, int flags)
{
    UniqueFd fd(open_regular_file(path, flags, kLogFileMode));
    if (fd.valid())
        keep_writable_by_owner_only(fd.get());
    return fd;
}

// How many names a run tries for its debug log before it keeps none.
constexpr int kDebugLogNames = 100;

// Reads exactly size bytes at offset; false when the file ends first or a
// read fails.
bool read_exactly_at(int fd, std::uint64_t offset, char *into, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::pread(fd, into, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        into += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The size of a log file; 0 when it cannot be opened.
std::uint64_t log_file_size(const std::string &path)
{
    struct stat st {};
    const UniqueFd fd(open_regular_file(path, O_RDONLY));
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0)
        return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

// The line ends the fold adds after a line of the debug log, by whether it
// ended with one: a last line without a line end gets one in the support
// log, so that nothing written there after it lands on that line.
std::size_t line_end_added(bool ended)
{
    return ended ? 0 : 1;
}

// Whether the support log, up to `end`, ends with the whole content of the
// debug log open at debug_fd (and the line end the fold adds after it,
// line_end_added): a run killed after it folded its debug log and before it
// removed it leaves the file, whose lines the support log already holds.
// Compared from the end back, a piece at a time: a debug log that was not
// folded differs in its last piece.
bool already_folded(int debug_fd, const std::string &support_log, std::uint64_t end)
{
    struct stat st {};
    if (::fstat(debug_fd, &st) != 0 || st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > end)
        return false;
    const UniqueFd support(open_regular_file(support_log, O_RDONLY));
    if (!support.valid())
        return false;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    char last = '\n';
    if (!read_exactly_at(debug_fd, size - 1, &last, 1))
        return false;
    if (const std::size_t added = line_end_added(last == '\n'); added != 0) {
        char line_end = 0;
        if (size + added > end || !read_exactly_at(support.get(), end - 1, &line_end, 1) || line_end != '\n')
            return false;
        end -= added;
    }
    std::vector<char> ours(kCopyPiece);
    std::vector<char> theirs(kCopyPiece);
    for (std::uint64_t left = size; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyPiece, left));
        left -= n;
        if (!read_exactly_at(debug_fd, left, ours.data(), n) ||
            !read_exactly_at(support.get(), end - size + left, theirs.data(), n) ||
            !std::equal(ours.begin(), ours.begin() + static_cast<std::ptrdiff_t>(n), theirs.begin()))
            return false;
    }
    return true;
}

// Reads up to size bytes at offset; the count (0 at the end of the file),
// or -1 with errno set.
ssize_t read_some_at(int fd, char *into, std::size_t size, std::uint64_t offset)
{
    for (;;) {
        const ssize_t n = ::pread(fd, into, size, static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// The length of the line that starts at offset (its line end included),
// or of the rest of the file where no line end follows; read a piece at a
// time into buffer. -1 with errno set when a read fails.
std::int64_t line_length_at(int fd, std::uint64_t offset, std::vector<char> &buffer, bool &ended)
{
    std::uint64_t length = 0;
    for (;;) {
        const ssize_t n = read_some_at(fd, buffer.data(), kFoldPiece, offset + length);
        if (n < 0)
            return -1;
        const auto end = std::find(buffer.data(), buffer.data() + n, '\n');
        length += static_cast<std::uint64_t>(end - buffer.data());
        ended = end != buffer.data() + n;
        if (ended || n == 0)
            return static_cast<std::int64_t>(length + (ended ? 1 : 0));
    }
}

// Zeros that reserve the room of a long line in the support log: never
// written, so that they stay in the zero-filled data of the program and
// take no memory of their own.
char g_reserved_zeros[kFoldPiece];

// Appends bytes zeros to the log open for appending at out in one write
// (up to IOV_MAX pieces): other runs' lines written meanwhile land before
// or after them, never among them. The offset at which they start, or -1
// with errno set; written tells how many were appended (a full file system
// may take fewer).
off_t reserve_room(int out, std::size_t bytes, std::size_t &written)
{
    std::vector<iovec> pieces;
    for (std::size_t left = bytes; left > 0;) {
        const std::size_t n = std::min(left, kFoldPiece);
        pieces.push_back({g_reserved_zeros, n});
        left -= n;
    }
    ssize_t n = -1;
    do
        n = ::writev(out, pieces.data(), static_cast<int>(pieces.size()));
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
        if (n == 0)
            errno = ENOSPC;
        return -1;
    }
    written = static_cast<std::size_t>(n);
    const off_t end = ::lseek(out, 0, SEEK_CUR);
    return end < 0 ? -1 : end - static_cast<off_t>(written);
}

// Copies length bytes of the debug log from offset into the support log at
// at (the room reserve_room made), a piece at a time, through out with
// O_APPEND set aside meanwhile (on Linux a write at an offset of a file
// open for appending appends). Where the debug log ends first (it was cut
// meanwhile), the rest of the room is a line end.
bool fill_room(int in, std::uint64_t offset, int out, off_t at, std::size_t length, std::vector<char> &buffer)
{
    const int flags = ::fcntl(out, F_GETFL);
    if (flags < 0 || ::fcntl(out, F_SETFL, flags & ~O_APPEND) != 0)
        return false;
    bool ok = true;
    for (std::size_t done = 0; ok && done < length;) {
        ssize_t n = read_some_at(in, buffer.data(), std::min(kFoldPiece, length - done), offset + done);
        if (n == 0) {
            n = static_cast<ssize_t>(std::min(kFoldPiece, length - done));
            std::fill_n(buffer.data(), n, '\n');
        }
        ok = n > 0;
        for (ssize_t put = 0; ok && put < n;) {
            const ssize_t w = ::pwrite(out, buffer.data() + put, static_cast<std::size_t>(n - put),
                                       at + static_cast<off_t>(done) + put);
            if (w < 0 && errno == EINTR)
                continue;
            if (w == 0)
                errno = ENOSPC;
            ok = w > 0;
            put += ok ? w : 0;
        }
        done += static_cast<std::size_t>(n);
    }
    const int error = errno;
    if (::fcntl(out, F_SETFL, flags) != 0 && ok)
        return false;
    errno = error;
    return ok;
}

// Folds the line of the debug log that starts at offset and that no piece
// holds whole with its line end: one longer than a piece, or the last line
// without a line end, which gets one (line_end_added). Its room in the
// support log is taken by one write first and filled a piece at a time
// then, so that a run refused meanwhile (the holder of the guard stopped
// halfway, say) writes its lines after it, never inside it. A line of more
// than IOV_MAX pieces (1 GiB) takes its room in parts of that size. The
// bytes of the debug log taken, or -1 with the failure noted.
std::int64_t fold_line_alone(int in, std::uint64_t offset, int out, const std::string &debug_log,
                             const std::string &support_log, std::vector<char> &buffer)
{
    bool ended = false;
    const std::int64_t length = line_length_at(in, offset, buffer, ended);
    if (length < 0) {
        note_log_failure(debug_log, errno);
        return -1;
    }
    const std::size_t room = static_cast<std::size_t>(length) + line_end_added(ended);
    const std::size_t most = static_cast<std::size_t>(IOV_MAX) * kFoldPiece;
    for (std::size_t done = 0; done < room;) {
        std::size_t written = 0;
        const off_t at = reserve_room(out, std::min(most, room - done), written);
        if (at < 0 || !fill_room(in, offset + done, out, at, std::min(written, room - done), buffer)) {
            note_log_failure(support_log, errno);
            return -1;
        }
        done += written;
    }
    return length;
}

// Appends the whole debug log to the support log a piece at a time, each
// piece one write of whole lines (a line longer than a piece, and a last
// line without a line end, go as fold_line_alone writes them). False (the
// failure noted) when a read or a write fails.
bool fold_into_support_log(const std::string &debug_log, const std::string &support_log)
{
    const UniqueFd in(open_regular_file(debug_log, O_RDONLY));
    if (!in.valid()) {
        note_log_failure(debug_log, errno);
        return false;
    }
    const UniqueFd out(open_append_no_create(support_log));
    if (!out.valid()) {
        note_log_failure(support_log, errno);
        return false;
    }
    std::vector<char> buffer(kFoldPiece);
    for (std::uint64_t offset = 0;;) {
        const ssize_t n = read_some_at(in.get(), buffer.data(), kFoldPiece, offset);
        if (n < 0) {
            note_log_failure(debug_log, errno);
            return false;
        }
        if (n == 0)
            return true;
        const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
        const std::size_t last = piece.rfind('\n');
        if (last == std::string_view::npos) {
            const std::int64_t taken = fold_line_alone(in.get(), offset, out.get(), debug_log, support_log, buffer);
            if (taken < 0)
                return false;
            offset += static_cast<std::uint64_t>(taken);
            continue;
        }
        const std::size_t front = last + 1;
        if (!write_all(out.get(), piece.substr(0, front))) {
            note_log_failure(support_log, errno);
            return false;
        }
        offset += front;
    }
}

// The debug log's name: the package's base name and the process id, and
// from the second name on "-" and its number after them.
std::string debug_log_name(const LoggerState &state, int number)
{
    std::string name = state.support_dir + state.base_name + std::to_string(::getpid());
    if (number > 1)
        name += "-" + std::to_string(number);
    return name + "_debug_log.txt";
}

// Whether the path is one of this run's debug log names (the run may have
// none of them in use).
bool is_debug_log_name(const LoggerState &state, const std::string &path)
{
    for (int number = 1; number <= kDebugLogNames; ++number)
        if (path == debug_log_name(state, number))
            return true;
    return false;
}

enum class DebugLogLock { Taken, HeldElsewhere, NotOpen };

// Opens a debug log (close-on-exec: no child keeps it) and takes its lock
// without waiting. HeldElsewhere when another open of the file, that of
// another live run, holds the lock; NotOpen when there is no regular file
// of ours to open.
DebugLogLock lock_debug_log(const std::string &path, UniqueFd &hold)
{
    UniqueFd fd(open_regular_file(path, O_RDONLY));
    if (!fd.valid())
        return DebugLogLock::NotOpen;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return DebugLogLock::HeldElsewhere;
    hold = std::move(fd);
    return DebugLogLock::Taken;
}

// What start-up found at the debug log's names and did with them.
struct DebugLogStart {
    bool ready = false;
    // A killed run's file at the name taken, and whether its lines were
    // folded into the support log now or were there already.
    bool folded_now = false;
    bool folded_before = false;
};

// Folds the debug log a killed run left at path (locked by this run, open
// at hold) into the support log, unless the support log (up to
// support_end, its size before this run wrote to it) already ends with it:
// that run was killed after it folded the file. Then the file is started
// afresh for this run. False when the fold fails (a full log folder): the
// file then stays as it is, nothing of it lost.
bool take_over_killed_runs_debug_log(const std::string &path, int hold, const LoggerState &state,
                                     std::uint64_t support_end, DebugLogStart &start)
{
    start.folded_before = already_folded(hold, state.support_log, support_end);
    start.folded_now = !start.folded_before;
    if (start.folded_now && !fold_into_support_log(path, state.support_log))
        return false;
    return create_log_file(path);
}

// Two runs can have the same process id (each the first process of its own
// PID namespace, the log folders shared): the debug log a live run holds
// is left to it, and this run takes the next name that no live run holds.
// A name at which something else stands (a symbolic link, a folder, a
// FIFO, a file that is not one of ours) is left as it is, and so is one
// whose file cannot be prepared: the next name is tried. A file no run
// holds (a killed run's, whatever its size) is folded into the support log
// before it is started afresh and taken (take_over_killed_runs_debug_log).
// The file is locked before anything is done with it, so that another
// run's file is never folded or started afresh; one this run creates is
// locked once it exists (a run that created it at the same moment may be
// first). When no name can be used the debug log is not written, and that
// is the run's log failure if it is the first: the system's error where a
// free name could not be created (no inode left), else every name taken.
//
// A run refused beside a live run folds and starts afresh nothing: it
// passes over every name at which a file stands, a killed run's included
// (the run that holds the guard folds that one), and creates its own.
DebugLogStart prepare_debug_log(LoggerState &state, std::uint64_t support_end, LogFilesStart how)
{
    g_debug_log_hold.reset();
    std::optional<LogWriteFailure> not_created;
    for (int number = 1; number <= kDebugLogNames; ++number) {
        const std::string path = debug_log_name(state, number);
        UniqueFd hold;
        const DebugLogLock lock = lock_debug_log(path, hold);
        struct stat st {};
        if (lock == DebugLogLock::HeldElsewhere || (lock == DebugLogLock::NotOpen && ::lstat(path.c_str(), &st) == 0))
            continue;
        DebugLogStart start;
        if (lock == DebugLogLock::Taken) {
            if (how == LogFilesStart::GuardRefused ||
                !take_over_killed_runs_debug_log(path, hold.get(), state, support_end, start))
                continue;
        } else if (!create_log_file(path)) {
            if (!not_created)
                not_created = LogWriteFailure{path, errno, false, {}};
            continue;
        }
        if (!hold.valid() && lock_debug_log(path, hold) != DebugLogLock::Taken)
            continue;
        state.debug_log = path;
        g_debug_log_hold = std::move(hold);
        start.ready = true;
        return start;
    }
    note_failure(not_created ? *not_created : LogWriteFailure{debug_log_name(state, 1), 0, true, {}});
    state.debug_log.clear();
    return {};
}

// The path of the running program; empty, with ec set, when it cannot be
// read.
std::string running_executable_path(std::error_code &ec)
{
    if (!g_setup.exe_path.empty())
        return g_setup.exe_path;
    const std::filesystem::path exe = std::filesystem::read_symlink(g_setup.exe_link, ec);
    if (ec)
        return {};
    return exe.native();
}

void start_logger(const std::string &copy_log_path, bool copy_log_requested, std::uint8_t copy_log_kind)
{
    {
        const std::lock_guard<std::mutex> pending_guard(g_pending_mutex);
        g_files_started = false;
        g_pending_debug.clear();
    }
    auto *state = new LoggerState();
    if (copy_log_requested && copy_log_kind == 2) {
        state->ascii_log_enabled = true;
        state->ascii_log = copy_log_path.empty() ? "ascii_log.txt" : copy_log_path;
    } else if (copy_log_requested && copy_log_kind == 1) {
        state->unicode_log_enabled = true;
        state->unicode_log = copy_log_path.empty() ? "unicode.txt" : copy_log_path;
    }
    g_state.store(state);
    init_log_paths();
}

// Keeps a debug log entry until the log files are started; false once they
// are (the entry is then written at once).
bool hold_until_files_start(const std::string &entry)
{
    if (g_files_started.load())
        return false;
    const std::lock_guard<std::mutex> guard(g_pending_mutex);
    if (g_files_started.load())
        return false;
    g_pending_debug += entry;
    return true;
}

// The entries kept until the log files started go into the debug log, after
// its header; every later entry is written at once.
void release_pending_debug_entries(const std::string &debug_log)
{
    const std::lock_guard<std::mutex> guard(g_pending_mutex);
    if (!g_pending_debug.empty())
        logger_detail::append_bytes(debug_log, g_pending_debug);
    g_pending_debug.clear();
    g_pending_debug.shrink_to_fit();
    g_files_started = true;
}

// Prepares a copy log, stores its canonical path and writes its banner.
bool prepare_copy_log(std::string &path, const std::string &base_name, LogFilesStart how)
{
    if (!logger_detail::prepare_log_file(path, how))
        return false;
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr)
        return false;
    path = resolved;
    return write_package_log_banner(base_name, path) != 4;
}

} // namespace

namespace logger_detail {

bool prepare_log_file(const std::string &path, LogFilesStart how)
{
    if (path.empty())
        return false;
    // Beside a live run nothing is started afresh and no link removed: the
    // log is appended to as it stands, or made where nothing stands.
    if (how == LogFilesStart::GuardRefused)
        return open_log_file(path, O_WRONLY | O_APPEND | O_CREAT).valid();
    if (is_appendable_log_file(path))
        return open_log_file_append(path);
    return create_log_file(path);
}

void restart_logger_for_tests(const LoggerSetup &setup, const std::string &copy_log_path, bool copy_log_requested,
                              std::uint8_t copy_log_kind, std::optional<LogFilesStart> files)
{
    std::lock_guard<std::mutex> guard(g_init_mutex);
    delete g_state.exchange(nullptr);
    g_debug_log_hold.reset();
    {
        const std::lock_guard<std::mutex> failure_guard(g_failure_mutex);
        g_failures.clear();
    }
    g_setup = setup;
    g_initialized = true;
    start_logger(copy_log_path, copy_log_requested, copy_log_kind);
    if (files)
        start_log_files(*files);
}

bool append_bytes(const std::string &path, std::string_view bytes)
{
    if (path.empty())
        return false;
    const int fd = open_append_no_create(path);
    bool ok = fd >= 0 && write_all(fd, bytes);
    int error = errno;
    if (fd >= 0 && ::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok)
        note_log_failure(path, error);
    return ok;
}

} // namespace logger_detail

void init_logger(const std::string &copy_log_path, bool copy_log_requested, std::uint8_t copy_log_kind)
{
    std::lock_guard<std::mutex> guard(g_init_mutex);
    if (g_initialized)
        return;
    g_initialized = true;
    start_logger(copy_log_path, copy_log_requested, copy_log_kind);
}

void init_log_paths()
{
    LoggerState *state = g_state.load();
    if (state == nullptr)
        return;
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (!ec)
        state->start_dir = textcodec::lossy_utf8(cwd.native());

    // Without the program's file name the logs have no names: that is the
    // run's log failure, and the reason says why.
    const std::string exe = running_executable_path(ec);
    if (exe.empty()) {
        std::string why = fmt::format("the package program's path cannot be read from {}: {}", g_setup.exe_link,
                                      os_error_text(ec.value()));
        note_failure(LogWriteFailure{{}, ec.value(), false, std::move(why)});
        return;
    }
    const std::string name = std::filesystem::path(exe).filename().native();
    if (name.empty() || !textcodec::is_valid_utf8(name)) {
        note_failure(LogWriteFailure{{}, 0, false, "the package program's file name is not valid UTF-8"});
        return;
    }
    state->exe_name = name;
    const std::size_t cut = name.find(".BIN");
    state->base_name = cut == std::string::npos ? name : name.substr(0, cut);
    state->support_dir = g_setup.support_dir;
    state->support_log = state->support_dir + state->base_name + ".log";
    state->package_log = g_setup.log_dir + state->base_name + ".txt";
    state->debug_log = debug_log_name(*state, 1);
}

// prepare_log_file for a log the run cannot do without; a failure is the
// run's first log write that failed.
bool prepare_named_log_file(const std::string &path, LogFilesStart how)
{
    if (logger_detail::prepare_log_file(path, how))
        return true;
    note_log_failure(path, errno);
    return false;
}

namespace {

// Each log is prepared on its own: one that cannot be (a FIFO or a folder
// at its name) leaves the others as they are. A debug log that a killed run
// left is folded into the support log before the run's banner. Only
// start_log_files calls it, once: how tells whether this run holds the
// guard, without which nothing is started afresh or folded.
void write_log_headers(LogFilesStart how)
{
    LoggerState *state = g_state.load();
    if (state == nullptr)
        return;
    const bool support_ready = prepare_named_log_file(state->support_log, how);
    const std::uint64_t support_end = support_ready ? log_file_size(state->support_log) : 0;
    const bool package_ready = prepare_named_log_file(state->package_log, how);
    // Without names for the logs (the program's own name could not be read,
    // the run's log failure) no debug log is started: its name would lie in
    // the working folder.
    const DebugLogStart debug =
        state->support_dir.empty() ? DebugLogStart{} : prepare_debug_log(*state, support_end, how);
    if (support_ready)
        write_package_log_banner(state->base_name, state->support_log);
    if (package_ready)
        write_package_log_banner(state->base_name, state->package_log);
    if (debug.ready)
        logger_detail::append_bytes(state->debug_log, kSeparator + one_line_text(state->debug_log) + " Starts here " +
                                                          "\nDate:      " + local_timestamp() + kSeparator);
    release_pending_debug_entries(state->debug_log);
    if (debug.folded_before)
        log_debug("The debug log left by an ended run is already in the support log; it was started afresh");
    else if (debug.folded_now)
        log_debug("The debug log left by an ended run was folded into the support log; it was started afresh");
    if (state->unicode_log_enabled)
        prepare_copy_log(state->unicode_log, state->base_name, how);
    if (state->ascii_log_enabled)
        prepare_copy_log(state->ascii_log, state->base_name, how);
}

} // namespace

void start_log_files(LogFilesStart how)
{
    if (g_files_started.load())
        return;
    write_log_headers(how);
}

// The package file's name and path and the command-line arguments are
// outside text, one line each: the banner holds them by the rule of
// one_line_text (the log files' own names keep the package file's name).
std::uint8_t write_package_log_banner(const std::string &base_name, const std::string &path)
{
    std::string banner = "<< PACKAGE LOG (" + one_line_text(base_name) + ") >>\n";
    banner += "===============> Update Package application started <===============\n\n";
    banner += "Commands:  " + one_line_text(SelfExecutable::instance().lock().path()) + " ";
    const std::vector<std::string> args = collect_args();
    for (std::size_t i = 1; i < args.size(); ++i)
        banner += one_line_text(args[i]) + " ";
    banner += "\n\n";
    banner += "Date:      " + local_timestamp();
    banner += kSeparator;
    if (path.empty())
        return 3;
    const int fd = open_append_no_create(path);
    if (fd < 0) {
        note_log_failure(path, errno);
        return 3;
    }
    const bool ok = write_all(fd, banner);
    if (!ok)
        note_log_failure(path, errno);
    ::close(fd);
    return ok ? 0 : 4;
}

LoggerState *logger_state()
{
    return g_state.load();
}

bool is_appendable_log_file(const std::string &path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // A link is judged by what it points at without opening that (it
        // may be a device or a FIFO); the append road then removes the link.
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
               static_cast<std::uint64_t>(st.st_size) < logger_detail::kLogRestartSize;
    }
    const UniqueFd fd(open_regular_file(path, O_RDONLY));
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0)
        return false;
    return static_cast<std::uint64_t>(st.st_size) < logger_detail::kLogRestartSize;
}

bool create_log_file(const std::string &path)
{
    if (path.empty() || !remove_if_link(path))
        return false;
    return open_log_file(path, O_WRONLY | O_CREAT | O_TRUNC).valid();
}

// A link at the path (symbolic, or a second name of a file) goes, and the
// log starts afresh in its place, as it does for a dangling one: what the
// link led to is not ours to append to.
bool open_log_file_append(const std::string &path)
{
    if (path.empty() || !remove_if_link(path))
        return false;
    return open_log_file(path, O_WRONLY | O_APPEND | O_CREAT).valid();
}

std::string local_timestamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    if (::localtime_r(&now, &local) == nullptr)
        return {};
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return {text, n};
}

std::vector<std::string> collect_args()
{
    std::vector<std::string> args;
    std::string raw;
    if (!read_file_content("/proc/self/cmdline", raw))
        return args;
    std::size_t start = 0;
    while (start < raw.size()) {
        std::size_t end = raw.find('\0', start);
        if (end == std::string::npos)
            end = raw.size();
        args.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// Every message reaches its log by the one rule for outside text (member
// names, documents and module output are part of many messages): nothing
// in a log can act on the terminal that shows it. The rule keeps the
// program's own texts as they are.
void log_debug_text(const std::string &message)
{
    LoggerState *state = g_state.load();
    if (state == nullptr)
        return;
    const std::string entry = log_text(message) + "\n\n";
    if (!hold_until_files_start(entry))
        logger_detail::append_bytes(state->debug_log, entry);
}

void log_support_text(const std::string &message, bool tagged)
{
    if (LoggerState *state = g_state.load())
        logger_detail::append_bytes(state->support_log, (tagged ? kPackageTag : "") + log_text(message) + "\n\n");
}

void log_package_text(const std::string &message)
{
    LoggerState *state = g_state.load();
    if (state == nullptr)
        return;
    const std::string entry = log_text(message) + "\n\n";
    logger_detail::append_bytes(state->package_log, entry);
    if (state->ascii_log_enabled)
        logger_detail::append_bytes(state->ascii_log, entry);
    if (state->unicode_log_enabled)
        logger_detail::append_bytes(state->unicode_log, entry);
}

void log_to_text(const std::string &message, LogTarget target)
{
    switch (target) {
    case LogTarget::Debug:
        log_debug_text(message);
        break;
    case LogTarget::Support:
        log_support_text(message, false);
        break;
    case LogTarget::SupportTagged:
        log_support_text(message, true);
        break;
    case LogTarget::Package:
        log_package_text(message);
        break;
    case LogTarget::All:
        log_package_text(message);
        log_support_text(message, true);
        log_debug_text(message);
        break;
    case LogTarget::PackageSupport:
        log_package_text(message);
        log_support_text(message, false);
        break;
    case LogTarget::PackageSupportTagged:
        log_package_text(message);
        log_support_text(message, true);
        break;
    case LogTarget::PackageDebug:
        log_package_text(message);
        log_debug_text(message);
        break;
    }
}

void log_update_result(std::uint8_t exit_status)
{
    if (g_state.load() == nullptr)
        return;
    const std::string header =
        std::string(30, '=') + "> Update Result <" + std::string(26, '=') + "\n\n";
    log_package_text(header);
    log_support_text(header, true);

    const char *line = nullptr;
    bool device_block = false;
    switch (exit_status) {
    case 0:
        line = "Update complete";
        device_block = true;
        break;
    case 1:
    case 3:
    case 4:
    case 5:
        line = "Update was not applied";
        break;
    case 2:
    case 14:
        line = "Update ready to be applied at reboot";
        device_block = true;
        break;
    case 6:
        line = "Rebooting...";
        device_block = true;
        break;
    case 15:
    case 16:
        line = "Update ready to be applied at container power cycle.";
        device_block = true;
        break;
    case 18:
    case 19:
        line = "The operation is successful. However, the Virtual AC Power Cycle Reset Request staging has "
               "failed. Initiate AC cycle for updates to take effect";
        device_block = true;
        break;
    default:
        break;
    }
    if (line != nullptr) {
        log_package_text(line);
        log_support_text(line, false);
        if (device_block)
            log_device_results();
    }
    const std::string footer = "\n\n" + std::string(73, '=');
    log_package_text(footer);
    log_support_text(footer, false);
}

void log_device_results()
{
    LoggerState *state = g_state.load();
    if (state == nullptr)
        return;
    const std::vector<DeviceResult> results = state->device_results;
    for (const DeviceResult &r : results) {
        log_package("Device: {}", r.device);
        log_support(false, "Devic: {}", r.device);
        log_package("Application: {}", r.application);
        log_support(false, "Application: {}", r.application);
        if (!r.previous_version.empty()) {
            log_package("Previous version: {}", r.previous_version);
            log_support(false, "Previous version: {}", r.previous_version);
        }
        log_package("New version: {}", r.new_version);
        log_support(false, "New version: {}", r.new_version);
    }
}

void append_file_to_file(const std::string &path, const std::string &text)
{
    logger_detail::append_bytes(path, text);
}

namespace {

// How much of the front of a piece of a file goes into the log as it is
// read: what the piece's end may cut (a character's first bytes, the
// carriage return of a CR LF pair) waits for the next piece. A byte that is
// not a continuation byte always starts a character of its own, so the
// text comes out as it would from the whole file.
std::size_t whole_front(std::string_view piece)
{
    std::size_t cut = piece.size();
    for (std::size_t back = 1; back <= 3 && back <= piece.size(); ++back) {
        if ((static_cast<unsigned char>(piece[piece.size() - back]) & 0xC0) != 0x80) {
            cut = piece.size() - back;
            break;
        }
    }
    if (cut > 0 && piece[cut - 1] == '\r')
        --cut;
    return cut;
}

// Appends the file open at fd to the debug log as a message of several
// lines (UTF-8 by the shared decoder, escaped by the one rule), read a
// piece at a time. False, errno set, when a read fails; what was read is
// in the log then.
bool append_file_as_text(int fd, const std::string &debug_log)
{
    std::vector<char> buffer(kCopyPiece);
    std::string piece;
    for (;;) {
        const ssize_t n = read_some(fd, buffer.data(), buffer.size());
        const int error = errno;
        const bool last = n <= 0;
        if (!last)
            piece.append(buffer.data(), static_cast<std::size_t>(n));
        const std::size_t front = last ? piece.size() : whole_front(piece);
        std::string text = log_text(textcodec::lossy_utf8(std::string_view(piece).substr(0, front)));
        if (last)
            text += "\n\n";
        const bool written = logger_detail::append_bytes(debug_log, text);
        if (last) {
            errno = error;
            return n == 0;
        }
        // A log that takes no more (its failure is noted) ends the copy.
        if (!written)
            return true;
        piece.erase(0, front);
    }
}

} // namespace

void copy_file_into_debug_log(const std::string &path)
{
    const UniqueFd fd(open_plain_file_for_reading(path));
    if (fd.valid())
        copy_file_into_debug_log(fd.get(), path);
}

void copy_file_into_debug_log(int fd, const std::string &path)
{
    const LoggerState *state = g_state.load();
    if (state == nullptr)
        return;
    log_debug_text(kSeparator);
    log_debug("{} Starts here", path);
    log_debug_text(kSeparator);
    if (!append_file_as_text(fd, state->debug_log))
        log_debug("{} could not be read to its end: {}", path, os_error_text(errno));
}

void write_closing_lines(std::uint8_t exit_status)
{
    const std::string ts = local_timestamp();
    const std::string base = get_package_base_name();
    log_support_text("<< PACKAGE LOG (" + ts + ") >>", false);
    log_debug_text("<< PACKAGE LOG (" + ts + ") >>");
    log_package_text("<<" + ts + ">>");
    const std::string name_line = "<< PACKAGE LOG (" + one_line_text(base) + ") >>";
    log_support_text(name_line, false);
    log_debug_text(name_line);
    log_package_text(name_line);
    log_package_text("Update Package finished.  Exit code = " + std::to_string(exit_status));
    log_package_text("<<" + ts + ">>");
}

void fold_debug_log()
{
    LoggerState *state = g_state.load();
    if (state == nullptr || state->debug_log.empty())
        return;
    // The debug log is folded into the support log byte for byte, a piece
    // at a time, and removed only once the copy is complete, so that
    // nothing of it is lost. Its lock goes only then: a run that takes the
    // name later starts a file of its own.
    if (fold_into_support_log(state->debug_log, state->support_log))
        ::unlink(state->debug_log.c_str());
    g_debug_log_hold.reset();
}

std::vector<LogWriteFailure> log_write_failures()
{
    const std::lock_guard<std::mutex> guard(g_failure_mutex);
    return g_failures;
}

std::vector<std::string> log_write_failure_lines()
{
    const LoggerState *state = g_state.load();
    std::vector<std::string> lines;
    if (state == nullptr)
        return lines;
    for (const LogWriteFailure &failure : log_write_failures()) {
        const std::string why = failure.reason.empty() ? os_error_text(failure.error) : failure.reason;
        if (failure.path.empty()) {
            lines.push_back("No log could be written: " + why);
            continue;
        }
        if (failure.no_free_name) {
            lines.push_back(fmt::format("No debug log could be started: its names {} to {} are all taken",
                                        one_line_text(failure.path),
                                        one_line_text(debug_log_name(*state, kDebugLogNames))));
            continue;
        }
        const char *log = "copy log";
        if (failure.path == state->support_log)
            log = "support log";
        else if (failure.path == state->package_log)
            log = "package log";
        else if (failure.path == state->debug_log || is_debug_log_name(*state, failure.path))
            log = "debug log";
        lines.push_back(fmt::format("The {} {} could not be written: {}", log, one_line_text(failure.path), why));
    }
    return lines;
}

void finish_logs(std::uint8_t exit_status)
{
    write_closing_lines(exit_status);
    fold_debug_log();
}

std::string get_exe_name()
{
    LoggerState *state = g_state.load();
    return state ? state->exe_name : std::string();
}

std::string get_package_base_name()
{
    LoggerState *state = g_state.load();
    return state ? state->base_name : std::string();
}

std::string get_start_dir()
{
    LoggerState *state = g_state.load();
    return state ? state->start_dir : std::string();
}

std::string get_support_log_dir()
{
    LoggerState *state = g_state.load();
    return state ? state->support_dir : std::string();
}

std::string get_temp_dir()
{
    LoggerState *state = g_state.load();
    return state ? state->temp_dir : std::string();
}

void set_temp_dir(const std::string &dir)
{
    if (LoggerState *state = g_state.load())
        state->temp_dir = dir;
}

void append_validation_xml(const std::string &text)
{
    if (LoggerState *state = g_state.load())
        state->package_text += text;
}

int open_read(const std::string &path)
{
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}
