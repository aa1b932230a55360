#include "cm_action_invoker/cm_cmd_execute.h"

#include "cm_action_invoker/script_start.h"

#include "cm_CMBaseUtils/platform/EngineMark.h"
#include "cm_CMBaseUtils/platform/SpawnChild.h"
#include "cm_CMBaseUtils/platform/StepTerminal.h"
#include "cm_CMBaseUtils/text/TextDecoder.h"

#include "cm_selfextractable/cm_common_utility/termination.h"
#include "cm_selfextractable/cm_common_utility/text_utils.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "cm_selfextractable/cm_logger/logger.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>

extern char **environ;

namespace {

// Unicode White_Space code points.
bool is_unicode_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Descriptors every plug-in command inherits; filled at start-up, read in
// the child before its exec (no allocation there).
constexpr std::size_t kMaxHandedDown = 4;
int g_handed_down[kMaxHandedDown];
std::atomic<std::size_t> g_handed_down_count{0};

std::vector<std::string> child_environment()
{
    std::vector<std::string> env;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) == 0)
            continue;
        env.emplace_back(*e);
    }
    env.emplace_back("LD_LIBRARY_PATH=.");
    return env;
}

// Both ends of a pipe (close-on-exec).
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

bool open_pipe(Pipe &pipe)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    pipe.read.reset(fds[0]);
    pipe.write.reset(fds[1]);
    return true;
}

// A started child; when its holder goes before its status was taken, it is
// killed with its process group and waited for, so that no path leaves it
// behind unreaped, and no wait blocks on a child that nobody drains any
// more.
class ChildProcess {
public:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess()
    {
        int status = 0;
        if (!reaped_) {
            cmbase::SignalChildGroup(pid_, SIGKILL);
            wait(status);
        }
    }

    pid_t pid() const { return pid_; }

    // waitpid without blocking: pid once the status is in, 0 while the child
    // runs, -1 on an error (errno tells which).
    pid_t poll(int &status)
    {
        const pid_t r = cmbase::PollChild(pid_, status);
        if (r == pid_)
            reaped_ = true;
        return r;
    }

    // Waits for the child; false when it cannot be waited for.
    bool wait(int &status)
    {
        status = cmbase::WaitForChild(pid_);
        reaped_ = true; // reaped, or not ours to wait for any more
        return status != -1;
    }

private:
    pid_t pid_;
    bool reaped_ = false;
};

// One output of a child as it is read: its first bytes kept, up to a size
// fixed before the child starts, and every byte counted.
struct OutputCapture {
    std::vector<std::uint8_t> &kept;
    std::uint64_t &total;
    std::size_t limit;
};

// Keeps what still fits of a piece read and counts all of it. When the kept
// part cannot grow (no memory left), what is kept stays as it is and the
// rest is only counted: the watch of the child goes on whatever the memory.
void keep_piece(OutputCapture &capture, const std::uint8_t *bytes, std::size_t n)
{
    capture.total += n;
    const std::size_t room = capture.limit - std::min(capture.limit, capture.kept.size());
    const std::size_t take = std::min(room, n);
    if (take == 0)
        return;
    try {
        capture.kept.insert(capture.kept.end(), bytes, bytes + take);
    } catch (const std::bad_alloc &) {
        capture.limit = capture.kept.size();
    }
}

// The most reads of one pipe in one go (1 MiB, as much as a pipe can be
// made to hold): a child that writes as fast as it is read cannot keep the
// watch from its time limit, and a grandchild that keeps writing after the
// child ended cannot keep the last reading going.
constexpr int kReadsPerDrain = 64;

// Reads what is available from a non-blocking pipe into a fixed buffer, at
// most kReadsPerDrain pieces: memory never grows with what a child prints.
// Returns false once the pipe is at its end (or broken); it is closed then.
bool drain(UniqueFd &fd, OutputCapture &capture)
{
    if (fd.get() < 0)
        return false;
    std::uint8_t buf[16384];
    for (int reads = 0; reads < kReadsPerDrain; ++reads) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            keep_piece(capture, buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        fd.reset();
        return false;
    }
    return true;
}

// The most bytes of the reason a child did not start on the console and in
// the package log (the loader's paths and names, one line).
constexpr std::size_t kShownReasonBytes = 1024;

// True when one of the "/"-separated components of name is "..": from the
// working folder, such a name can lead out of it (also below a folder that
// is a link).
bool has_parent_component(std::string_view name)
{
    while (!name.empty()) {
        const std::size_t slash = std::min(name.find('/'), name.size());
        if (name.substr(0, slash) == "..")
            return true;
        name.remove_prefix(std::min(slash + 1, name.size()));
    }
    return false;
}

CommandOutcome not_started(const std::string &reason)
{
    log_debug("Failed to create process. Error : {}", reason);
    return CommandOutcome{};
}

// A program the system did not start, with the error number it gave and
// what more is known (the program's first line): both in the debug log and
// for the console.
CommandOutcome refused_start(const std::string &program, int err, const std::string &more = {})
{
    const std::string detail = more.empty() ? std::string() : ": " + more;
    CommandOutcome outcome = not_started(std::strerror(err) + detail);
    outcome.program = program;
    outcome.start_error = os_error_text(err) + detail;
    return outcome;
}

} // namespace

std::vector<std::string> split_command_words(const std::string &command_line)
{
    std::vector<std::string> words;
    std::string current;
    for (std::size_t i = 0; i < command_line.size();) {
        // An ill-formed sequence is U+FFFD, which is no white space.
        const textcodec::Utf8Step step = textcodec::next_utf8(command_line, i);
        const std::size_t len = step.length;
        if (is_unicode_space(step.codePoint)) {
            if (!current.empty())
                words.push_back(std::move(current));
            current.clear();
        } else {
            current.append(command_line, i, len);
        }
        i += len;
    }
    if (!current.empty())
        words.push_back(std::move(current));
    return words;
}

CommandOutcome execute_command(const std::string &command_line, const std::string &working_dir,
                               std::uint64_t time_limit_s, const CommandOptions &options)
{
    return execute_command_words(split_command_words(command_line), working_dir, time_limit_s, options);
}

namespace {

// The program ("./" + first word), its arguments and environment as the
// NULL-terminated arrays execve takes; built before the child starts, so
// that the child only calls async-signal-safe functions.
struct ChildCommand {
    explicit ChildCommand(std::vector<std::string> &words) : program("./" + words[0]), env(child_environment())
    {
        argv.push_back(program.data());
        for (std::size_t i = 1; i < words.size(); ++i)
            argv.push_back(words[i].data());
        argv.push_back(nullptr);
        for (std::string &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
    }

    std::string program;
    std::vector<std::string> env;
    std::vector<char *> argv;
    std::vector<char *> envp;
};

struct ChildPipes {
    Pipe out;
    Pipe err;
};

// The program file of the package's engine, our own program: it shields
// itself from SIGTERM and SIGHUP, and starts with both blocked until its
// shield is in place. A program is the engine by its name and by the mark
// the engine's build puts in it: a maker's own program that bears the name
// is started as every other child.
constexpr std::string_view kEngineProgram = "Runvex.bin";

bool is_engine(const char *dir, const std::string &program)
{
    const std::size_t slash = program.rfind('/');
    if (std::string_view(program).substr(slash == std::string::npos ? 0 : slash + 1) != kEngineProgram)
        return false;
    // the program as the child in the working folder will find it
    const bool relative = program.front() != '/' && dir != nullptr && *dir != '\0';
    return cmbase::CarriesEngineMark((relative ? std::string(dir) + "/" + program : program).c_str());
}

// Starts the child as every child is started (cmbase::SpawnChild): in a
// process group of its own, out of reach of a stop request sent to the
// run's group, with the signals cmbase::ChildSignals gives it (SIGTERM and
// SIGHUP at their defaults, blocked at the start of the engine only; SIGINT
// ignored when asked; SIGTTOU and SIGTTIN ignored where the program has a
// controlling terminal: the terminal's job control never stops it), the
// pipes as its standard output and error, its standard input inherited
// (the terminal, where the run has one), in the working
// folder, with the descriptors handed down to plug-in commands. The pid, or
// -1 with errno: the start's error or the exec's.
pid_t start_child(ChildCommand &command, const ChildPipes &pipes, const char *dir, const CommandOptions &options)
{
    cmbase::ChildLaunch launch;
    launch.output = cmbase::ChildStream::From(pipes.out.write.get());
    launch.error = cmbase::ChildStream::From(pipes.err.write.get());
    launch.environment = command.envp.data();
    launch.folder = dir;
    launch.keepOpen = g_handed_down;
    launch.keepOpenCount = g_handed_down_count.load();
    launch.signals.ignoreInterrupt = options.ignore_sigint;
    launch.signals.blockStopSignals = is_engine(dir, command.program);
    return cmbase::SpawnChild(command.argv[0], command.argv.data(), launch);
}

// How long one poll may wait: the rest of the time limit, at most 50 ms
// without a process descriptor to wake on, and at most the watch's interval
// while a stop of the terminal's job control is watched for.
int poll_timeout_ms(std::chrono::seconds limit, std::chrono::steady_clock::duration elapsed, bool have_pidfd,
                    bool watching_stops)
{
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(limit - elapsed).count() + 1;
    if (remaining < 1)
        remaining = 1;
    if (remaining > INT_MAX)
        remaining = INT_MAX;
    int timeout = static_cast<int>(remaining);
    if (!have_pidfd && timeout > 50)
        timeout = 50; // no process descriptor: look again now and then
    if (watching_stops && timeout > cmbase::StoppedStepWatch::kLookIntervalMs)
        timeout = cmbase::StoppedStepWatch::kLookIntervalMs;
    return timeout;
}

// One look of the watch (at most one every interval): each process it ended
// goes into the outcome and the debug log.
void look_for_stops(cmbase::StoppedStepWatch &stops, std::chrono::steady_clock::time_point &next_look,
                    CommandOutcome &outcome)
{
    const auto now = std::chrono::steady_clock::now();
    if (!stops.Active() || now < next_look)
        return;
    next_look = now + std::chrono::milliseconds(cmbase::StoppedStepWatch::kLookIntervalMs);
    const std::size_t before = stops.Ended().size();
    stops.Look();
    for (std::size_t i = before; i < stops.Ended().size(); ++i) {
        const cmbase::EndedStoppedProcess &ended = stops.Ended()[i];
        std::string text = shown_name(ended.name) + " (pid " + std::to_string(ended.pid) + ")";
        log_debug("A process of the child stopped waiting to be the terminal's foreground job: ended {} (SIGKILL)",
                  text);
        outcome.ended_stopped.push_back(std::move(text));
    }
}

// Waits for the child within the time limit (0: none), draining both pipes
// meanwhile so that a child writing a lot is never blocked on a full pipe.
// A child past its limit is killed and the outcome marked TimedOut; a
// process of the child that the terminal's job control stopped is ended
// (cmbase::StoppedStepWatch) and named in the outcome. True when the child's
// status is in wstatus.
bool wait_within_limit(ChildProcess &child, UniqueFd &out, UniqueFd &err, OutputCapture &out_capture,
                       OutputCapture &err_capture, std::uint64_t time_limit_s, CommandOutcome &outcome, int &wstatus)
{
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
    cmbase::StoppedStepWatch stops(child.pid());
    auto next_look = std::chrono::steady_clock::now();
    const auto start = std::chrono::steady_clock::now();
    const auto limit =
        std::chrono::seconds(time_limit_s > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : time_limit_s);
    for (bool first = true;; first = false) {
        const pid_t r = child.poll(wstatus);
        if (r == child.pid())
            return true;
        if (r < 0 && errno != EINTR)
            return false; // cannot wait for it: status stays 1
        look_for_stops(stops, next_look, outcome);
        auto elapsed = std::chrono::steady_clock::now() - start;
        if ((!first || time_limit_s == 0) && std::chrono::duration_cast<std::chrono::seconds>(elapsed) >= limit) {
            cmbase::SignalChildGroup(child.pid(), SIGKILL);
            outcome.kind = CommandOutcomeKind::TimedOut;
            return false;
        }
        pollfd fds[3];
        nfds_t n = 0;
        for (const UniqueFd *fd : {&pidfd, &out, &err})
            if (fd->get() >= 0)
                fds[n++] = {fd->get(), POLLIN, 0};
        if (::poll(fds, n, poll_timeout_ms(limit, elapsed, pidfd.get() >= 0, stops.Active())) > 0) {
            drain(out, out_capture);
            drain(err, err_capture);
        }
    }
}

// Watches a started child to its end: its output, its wait status and
// whether it ran past its limit.
CommandOutcome watch_child(ChildProcess &child, UniqueFd &out, UniqueFd &err, std::uint64_t time_limit_s,
                           std::size_t kept_stdout_bytes)
{
    CommandOutcome outcome;
    outcome.kind = CommandOutcomeKind::Completed;
    OutputCapture out_capture{outcome.stdout_data, outcome.stdout_bytes, kept_stdout_bytes};
    OutputCapture err_capture{outcome.stderr_data, outcome.stderr_bytes, kLoggedChildOutputBytes};
    ::fcntl(out.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(err.get(), F_SETFL, O_NONBLOCK);
    int wstatus = 0;
    bool reaped = wait_within_limit(child, out, err, out_capture, err_capture, time_limit_s, outcome, wstatus);
    if (!reaped)
        reaped = child.wait(wstatus);
    // Whatever is still in the pipes. A grandchild that keeps a pipe open
    // is not waited for.
    drain(out, out_capture);
    drain(err, err_capture);
    out.reset();
    err.reset();
    if (reaped)
        outcome.status = wstatus;
    return outcome;
}

} // namespace

CommandOutcome execute_command_words(std::vector<std::string> words, const std::string &working_dir,
                                     std::uint64_t time_limit_s, const CommandOptions &options)
{
    if (words.empty())
        return not_started("No program given");
    // Once the package program has been asked to stop, no new child starts;
    // one already running is waited for by its own run.
    if (termination_requested()) {
        count_child_kept_from_starting();
        log_debug("execute_command() - The package program is stopping; not starting {}", words[0]);
        return not_started("the package program is stopping");
    }
    // The program is "./" + the first word: it lies in the working folder
    // or below it, unless a ".." component leads out.
    if (has_parent_component(words[0])) {
        log_debug("execute_command() - Refusing program name outside the working folder (a \"..\" component): {}",
                  words[0]);
        CommandOutcome outcome = not_started(std::strerror(EACCES));
        outcome.program = words[0];
        outcome.start_error = "its name has a \"..\" component, which could lead out of the package's folder";
        return outcome;
    }
    ChildCommand command(words);
    ChildPipes pipes;
    if (!open_pipe(pipes.out) || !open_pipe(pipes.err))
        return refused_start(words[0], errno);

    // Declared before the child, so that it puts the terminal back once the
    // child is reaped.
    cmbase::StepTerminalModes terminal;
    const pid_t pid = start_child(command, pipes, working_dir.c_str(), options);
    const int start_errno = errno;
    pipes.out.write.reset();
    pipes.err.write.reset();
    // The start's error or the exec's; where the exec found the program
    // but not what starts it, its first line tells why.
    if (pid < 0)
        return refused_start(words[0], start_errno, script_start_reason(working_dir, command.program, start_errno));

    terminal.Started(pid);
    ChildProcess child(pid);
    CommandOutcome outcome =
        watch_child(child, pipes.out.read, pipes.err.read, time_limit_s, options.kept_stdout_bytes);
    outcome.program = words[0];
    // As a shell puts back the terminal's modes after a job a signal ended:
    // a child the run cut, or one a signal ended (a stop sent to every
    // process of the run), keeps nothing it set.
    if (outcome.kind == CommandOutcomeKind::TimedOut || !outcome.ended_stopped.empty() ||
        (outcome.kind == CommandOutcomeKind::Completed && WIFSIGNALED(outcome.status)))
        terminal.StepCut();
    if (outcome.kind == CommandOutcomeKind::Completed)
        outcome.loader_error = loader_refusal(
            command.program, outcome.status,
            std::string_view(reinterpret_cast<const char *>(outcome.stderr_data.data()), outcome.stderr_data.size()));
    return outcome;
}

std::string loader_refusal(std::string_view program, int wait_status, std::string_view standard_error)
{
    if (!WIFEXITED(wait_status))
        return {};
    const int code = WEXITSTATUS(wait_status);
    constexpr std::string_view kLoadError = "error while loading shared libraries: ";
    // A symbol the loader could not bind: its words say which failure it
    // was, so they stay in the reason.
    constexpr std::array<std::string_view, 2> kBindErrors = {"symbol lookup error: ", "relocation error: "};
    const std::string prefix = std::string(program) + ": ";
    while (!standard_error.empty()) {
        const std::size_t end = std::min(standard_error.find('\n'), standard_error.size());
        const std::string_view line = standard_error.substr(0, end);
        standard_error.remove_prefix(std::min(end + 1, standard_error.size()));
        if (!line.starts_with(prefix))
            continue;
        const std::string_view rest = line.substr(prefix.size());
        if (code == 127 && rest.starts_with(kLoadError))
            return std::string(rest.substr(kLoadError.size()));
        if (code == 127 &&
            std::ranges::any_of(kBindErrors, [rest](std::string_view words) { return rest.starts_with(words); }))
            return std::string(rest);
        if (code == 1 && rest.find(": version `") != std::string_view::npos &&
            rest.find("' not found (required by ") != std::string_view::npos)
            return std::string(rest);
    }
    return {};
}

std::string wait_status_text(int status)
{
    if (WIFEXITED(status))
        return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char *abbrev = sigabbrev_np(sig);
        std::string text = "signal: " + std::to_string(sig);
        if (abbrev != nullptr)
            text += std::string(" (SIG") + abbrev + ")";
        if (WCOREDUMP(status))
            text += " (core dumped)";
        return text;
    }
    return "unrecognized wait status: " + std::to_string(status);
}

std::string command_end_text(const CommandOutcome &outcome, std::uint64_t time_limit_s)
{
    switch (outcome.kind) {
    case CommandOutcomeKind::Completed:
        return wait_status_text(outcome.status);
    case CommandOutcomeKind::TimedOut:
        return "killed at its time limit of " + std::to_string(time_limit_s) + " seconds";
    case CommandOutcomeKind::NotStarted:
        break;
    }
    return "not started";
}

void log_child_outcome(std::string_view label, const CommandOutcome &outcome, std::uint64_t time_limit_s,
                       bool with_standard_output)
{
    const auto bounded = [](const std::vector<std::uint8_t> &kept, std::uint64_t total) {
        return bounded_one_line_text(std::string_view(reinterpret_cast<const char *>(kept.data()), kept.size()),
                                     kLoggedChildOutputBytes, total);
    };
    log_debug("{}status : {}", label, command_end_text(outcome, time_limit_s));
    for (const std::string &ended : outcome.ended_stopped)
        log_debug("{}ended by the run : {}, stopped by the terminal's job control", label, ended);
    if (with_standard_output)
        log_debug("{}standard output : {}", label, bounded(outcome.stdout_data, outcome.stdout_bytes));
    else if (outcome.stdout_bytes > outcome.stdout_data.size())
        log_debug("{}standard output : {} bytes in all, only the first {} kept", label, outcome.stdout_bytes,
                  outcome.stdout_data.size());
    log_debug("{}standard error : {}", label, bounded(outcome.stderr_data, outcome.stderr_bytes));
}

std::string start_failure_line(const CommandOutcome &outcome)
{
    const std::string &reason = outcome.loader_error.empty() ? outcome.start_error : outcome.loader_error;
    if (reason.empty())
        return {};
    return shown_name(outcome.program) + " could not be started: " + bounded_one_line_text(reason, kShownReasonBytes);
}

std::vector<std::string> terminal_lines(const CommandOutcome &outcome)
{
    std::vector<std::string> lines;
    const std::string program = shown_name(outcome.program);
    for (const std::string &ended : outcome.ended_stopped) {
        std::string line = program;
        line.append(": ").append(ended).append(
            " stopped, waiting to be the terminal's foreground job, which no step of the run is given; the run ended "
            "it (SIGKILL).");
        lines.push_back(std::move(line));
    }
    const std::string_view error(reinterpret_cast<const char *>(outcome.stderr_data.data()),
                                 outcome.stderr_data.size());
    const std::string_view eio = std::strerror(EIO);
    const std::size_t at = error.find(eio);
    if (at != std::string_view::npos && cmbase::HasControllingTerminal()) {
        const std::size_t begin = error.rfind('\n', at);
        const std::size_t from = begin == std::string_view::npos ? 0 : begin + 1;
        const std::string_view line = error.substr(from, error.find('\n', at) - from);
        lines.push_back(program + " could not read the terminal (it wrote \"" +
                        bounded_one_line_text(line, kShownReasonBytes) +
                        "\"): a step of the run cannot read the terminal, so a question it asked had no answer.");
    }
    return lines;
}

bool standard_output_cut(const CommandOutcome &outcome)
{
    return outcome.stdout_bytes > outcome.stdout_data.size();
}

bool hand_down_to_plugin_commands(int fd)
{
    const std::size_t n = g_handed_down_count.load();
    if (fd < 0 || n == kMaxHandedDown)
        return false;
    g_handed_down[n] = fd;
    g_handed_down_count.store(n + 1);
    return true;
}

void clear_handed_down_descriptors()
{
    g_handed_down_count.store(0);
}

OutputWrite write_child_output(const std::string &name, const std::string &text)
{
    if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
        log_debug("write_child_output() - Refusing output file name outside the working folder: {}", name);
        return OutputWrite::Refused;
    }
    switch (write_document(name, text)) {
    case DocumentWrite::Written:
        return OutputWrite::Written;
    case DocumentWrite::NotCreated:
        return OutputWrite::NotCreated;
    case DocumentWrite::WriteFailed:
        break;
    }
    return OutputWrite::WriteFailed;
}
