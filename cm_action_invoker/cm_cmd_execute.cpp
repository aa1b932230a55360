#include "cm_action_invoker/cm_cmd_execute.h"

#include "cm_selfextractable/cm_common_utility/termination.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "cm_selfextractable/cm_logger/logger.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

extern char **environ;

namespace {

// Unicode White_Space code points.
bool is_unicode_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Length of the UTF-8 sequence at s[i] and its code point; an invalid
// sequence counts as one byte that is not white space.
std::size_t decode_at(const std::string &s, std::size_t i, char32_t &cp)
{
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        cp = 0xFFFD;
        return 1;
    }
    cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
            cp = 0xFFFD;
            return 1;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    return len;
}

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

void close_fd(int &fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Reads what is available from a non-blocking pipe. Returns false once the
// pipe is at its end (or broken).
bool drain(int &fd, std::vector<std::uint8_t> &out)
{
    if (fd < 0)
        return false;
    std::uint8_t buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.insert(out.end(), buf, buf + n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        close_fd(fd);
        return false;
    }
}

CommandOutcome not_started(const std::string &reason)
{
    log_debug("Failed to create process. Error : {}", reason);
    return CommandOutcome{};
}

} // namespace

std::vector<std::string> split_command_words(const std::string &command_line)
{
    std::vector<std::string> words;
    std::string current;
    for (std::size_t i = 0; i < command_line.size();) {
        char32_t cp = 0;
        std::size_t len = decode_at(command_line, i, cp);
        if (is_unicode_space(cp)) {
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

CommandOutcome execute_command_words(std::vector<std::string> words, const std::string &working_dir,
                                     std::uint64_t time_limit_s, const CommandOptions &options)
{
    if (words.empty())
        return not_started("No program given");
    // Once the package program has been asked to stop, no new child starts;
    // one already running is waited for by its own run.
    if (termination_requested()) {
        log_debug("execute_command() - The package program is stopping; not starting {}", words[0]);
        return not_started("the package program is stopping");
    }
    // The program always lies in the working folder.
    if (words[0].find('/') != std::string::npos || words[0].find("..") != std::string::npos) {
        log_debug("execute_command() - Refusing program name outside the working folder: {}", words[0]);
        return not_started(std::strerror(EACCES));
    }

    std::string program = "./" + words[0];
    std::vector<char *> argv;
    argv.push_back(program.data());
    for (std::size_t i = 1; i < words.size(); ++i)
        argv.push_back(words[i].data());
    argv.push_back(nullptr);
    std::vector<std::string> env = child_environment();
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    int exec_pipe[2] = {-1, -1};
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
        ::pipe2(exec_pipe, O_CLOEXEC) != 0) {
        int err = errno;
        for (int *p : {out_pipe, err_pipe, exec_pipe}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
        return not_started(std::strerror(err));
    }

    const char *dir = working_dir.c_str();
    pid_t pid = ::fork();
    if (pid == 0) {
        // Child: only async-signal-safe calls from here on.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &sa, nullptr);
        if (options.ignore_sigint) {
            sa.sa_handler = SIG_IGN;
            sigaction(SIGINT, &sa, nullptr);
        }
        int err = 0;
        if (::dup2(out_pipe[1], 1) < 0 || ::dup2(err_pipe[1], 2) < 0)
            err = errno;
        else if (::chdir(dir) != 0)
            err = errno;
        else {
            ::execve(argv[0], argv.data(), envp.data());
            err = errno;
        }
        ssize_t w = ::write(exec_pipe[1], &err, sizeof err);
        (void)w;
        ::_exit(127);
    }
    int fork_errno = errno;
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    close_fd(exec_pipe[1]);
    if (pid < 0) {
        close_fd(out_pipe[0]);
        close_fd(err_pipe[0]);
        close_fd(exec_pipe[0]);
        return not_started(std::strerror(fork_errno));
    }

    // The exec pipe closes on a successful exec; otherwise it carries errno.
    int child_errno = 0;
    ssize_t got;
    do {
        got = ::read(exec_pipe[0], &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    close_fd(exec_pipe[0]);
    if (got == static_cast<ssize_t>(sizeof child_errno)) {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        close_fd(out_pipe[0]);
        close_fd(err_pipe[0]);
        return not_started(std::strerror(child_errno));
    }

    CommandOutcome outcome;
    outcome.kind = CommandOutcomeKind::Completed;
    int out_fd = out_pipe[0];
    int err_fd = err_pipe[0];
    ::fcntl(out_fd, F_SETFL, O_NONBLOCK);
    ::fcntl(err_fd, F_SETFL, O_NONBLOCK);
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

    const auto start = std::chrono::steady_clock::now();
    const auto limit = std::chrono::seconds(time_limit_s > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX
                                                                                               : time_limit_s);
    int wstatus = 0;
    bool reaped = false;
    for (bool first = true;; first = false) {
        pid_t r = ::waitpid(pid, &wstatus, WNOHANG);
        if (r == pid) {
            reaped = true;
            break;
        }
        if (r < 0 && errno != EINTR)
            break;  // cannot wait for it: status stays 1
        auto elapsed = std::chrono::steady_clock::now() - start;
        if (!first || time_limit_s == 0) {
            if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) >= limit) {
                ::kill(pid, SIGKILL);
                outcome.kind = CommandOutcomeKind::TimedOut;
                break;
            }
        }
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(limit - elapsed).count() + 1;
        if (remaining < 1)
            remaining = 1;
        if (remaining > INT_MAX)
            remaining = INT_MAX;
        int timeout = static_cast<int>(remaining);
        if (pidfd < 0 && timeout > 50)
            timeout = 50;  // no process descriptor: look again now and then

        // Keep both pipes drained while waiting, so that a child writing a
        // lot is never blocked on a full pipe.
        pollfd fds[3];
        nfds_t n = 0;
        if (pidfd >= 0)
            fds[n++] = {pidfd, POLLIN, 0};
        if (out_fd >= 0)
            fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0)
            fds[n++] = {err_fd, POLLIN, 0};
        int pr = ::poll(fds, n, timeout);
        if (pr > 0) {
            drain(out_fd, outcome.stdout_data);
            drain(err_fd, outcome.stderr_data);
        }
    }

    if (!reaped) {
        pid_t r;
        do {
            r = ::waitpid(pid, &wstatus, 0);
        } while (r < 0 && errno == EINTR);
        reaped = r == pid;
    }
    if (pidfd >= 0)
        ::close(pidfd);

    // Whatever is still in the pipes. A grandchild that keeps a pipe open
    // is not waited for.
    drain(out_fd, outcome.stdout_data);
    drain(err_fd, outcome.stderr_data);
    close_fd(out_fd);
    close_fd(err_fd);

    if (reaped)
        outcome.status = wstatus;
    return outcome;
}

OutputWrite write_child_output(const std::string &name, const std::string &text)
{
    if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
        log_debug("write_child_output() - Refusing output file name outside the working folder: {}", name);
        return OutputWrite::Refused;
    }
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return OutputWrite::NotCreated;
    bool written = write_all(fd, text);
    if (::close(fd) != 0)
        written = false;
    return written ? OutputWrite::Written : OutputWrite::WriteFailed;
}
