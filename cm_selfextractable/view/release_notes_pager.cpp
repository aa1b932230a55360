#include "cm_selfextractable/view/release_notes_pager.h"

#include "cm_CMBaseUtils/platform/SpawnChild.h"

#include "cm_selfextractable/cm_common_utility/console.h"
#include "cm_selfextractable/cm_common_utility/termination.h"
#include "cm_selfextractable/cm_common_utility/text_utils.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

extern char **environ;

const char *const kReleaseNotesLessValue =
    "-PPage notes with 'less', press 'q' to continue Zelp exec; .?ltlines %lt-%lb?L/%L. ?e\\(END\\) "
    ":?pB%pB\\%..%t$-PwCtrl-c to interrupt$-P=Release Notes; .?ltlines %lt-%lb?L/%L. ?e\\(END\\) "
    ":?pB%pB\\%..%t";

namespace {

// How often the run looks at a stopped pager, and at the pipe it feeds
// while the pager has not taken the whole text.
constexpr int kPagerPollMilliseconds = 50;

// The text written into the pager's pipe as far as the pager takes it,
// never blocking: the run goes on watching the pager while the pager
// stops or reads slowly. SIGPIPE is kept blocked on this thread while the
// object lives and a pending one is discarded at its end, whatever the
// process does with it.
class PagerFeed {
public:
    PagerFeed(UniqueFd pipe, std::string data) : pipe_(std::move(pipe)), data_(std::move(data))
    {
        sigemptyset(&pipe_set_);
        sigaddset(&pipe_set_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
        // (A pipe left blocking would only be fed whole at once, as a
        // plain write does.)
        if (const int flags = ::fcntl(pipe_.get(), F_GETFL); flags >= 0)
            ::fcntl(pipe_.get(), F_SETFL, flags | O_NONBLOCK);
        write_what_fits();
    }
    ~PagerFeed()
    {
        pipe_.reset();
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set_, nullptr, &zero) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    PagerFeed(const PagerFeed &) = delete;
    PagerFeed &operator=(const PagerFeed &) = delete;

    // Whether text is left for the pager to take.
    bool feeding() const { return pipe_.valid(); }

    // Waits (at most the poll interval) until the pipe takes more, and
    // writes it; the pipe is closed once it took the whole text, or the
    // pager has gone away.
    void wait_and_write()
    {
        pollfd writable{pipe_.get(), POLLOUT, 0};
        if (::poll(&writable, 1, kPagerPollMilliseconds) > 0)
            write_what_fits();
    }

private:
    void write_what_fits()
    {
        while (pipe_.valid() && off_ < data_.size()) {
            const ssize_t n = ::write(pipe_.get(), data_.data() + off_, data_.size() - off_);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN)
                    pipe_.reset(); // the pager has gone away
                return;
            }
            off_ += static_cast<std::size_t>(n);
        }
        pipe_.reset();
    }

    UniqueFd pipe_;
    std::string data_;
    std::size_t off_ = 0;
    sigset_t pipe_set_{};
    sigset_t old_{};
};

// The exit status a child gives when the program it was started for could
// not be run.
constexpr int kNotStartedStatus = 127;

// Whether the pager that ended with the wait status never ran: the status
// of a child whose program could not be run.
bool pager_not_started(int status)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == kNotStartedStatus;
}

// The pager and the terminal it shows on (-1: none), for the handlers of
// StoppedWithTheRun; the terminal's modes the pager had when it was
// stopped.
std::atomic<pid_t> g_pager{0};
int g_terminal = -1;
termios g_pager_modes{};
std::atomic<bool> g_pager_modes_kept{false};

// Stops the run as the stop signal's default action does, where the kernel
// lets it, and returns once the run goes on: in an orphaned process group
// (the run leads its session: "ssh -t host ./Pkg.BIN", "script -c", a tmux
// window's command, "exec" at a shell), where no shell could continue it,
// the kernel discards SIGTSTP, SIGTTIN and SIGTTOU, and the run goes on at
// once. Async-signal-safe.
void stop_the_run_with(int stop_signal)
{
    struct sigaction stop {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    struct sigaction mine {};
    ::sigaction(stop_signal, &stop, &mine);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, stop_signal);
    sigset_t old;
    ::sigprocmask(SIG_UNBLOCK, &only, &old);
    ::raise(stop_signal); // stopped here until the job is continued
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    ::sigaction(stop_signal, &mine, nullptr);
}

// The pager goes on with the run. Async-signal-safe.
void continue_the_pager()
{
    if (const pid_t pager = g_pager.load(); pager > 0)
        ::kill(pager, SIGCONT);
}

// Ctrl-Z (the terminal's SIGTSTP, sent by the kernel to the foreground
// group): the pager stopped, then the run as the default action stops it;
// once the run goes on (continued, or its stop discarded in an orphaned
// group), the pager goes on with it. A SIGTSTP that a process sends is
// ignored, as the pager ignores it.
void stop_with_the_pager(int, siginfo_t *info, void *)
{
    if (info == nullptr || info->si_code != SI_KERNEL)
        return;
    const int saved = errno;
    if (g_terminal >= 0 && ::tcgetattr(g_terminal, &g_pager_modes) == 0)
        g_pager_modes_kept.store(true);
    // The pager stopped before the run is: once the shell shows its
    // prompt, the pager can take none of the keys typed there.
    if (const pid_t pager = g_pager.load(); pager > 0 && ::kill(pager, SIGSTOP) == 0) {
        siginfo_t stopped{};
        while (::waitid(P_PID, static_cast<id_t>(pager), &stopped, WSTOPPED | WEXITED | WNOWAIT) != 0 &&
               errno == EINTR) {
        }
    }
    stop_the_run_with(SIGTSTP);
    continue_the_pager();
    errno = saved;
}

// Continued ("fg", "bg", or a SIGCONT to the run alone): the pager goes on
// with the run, with its modes back where the run's group is the
// terminal's foreground.
void go_on_with_the_pager(int)
{
    const int saved = errno;
    if (g_terminal >= 0 && g_pager_modes_kept.load() && ::tcgetpgrp(g_terminal) == ::getpgrp())
        ::tcsetattr(g_terminal, TCSADRAIN, &g_pager_modes);
    continue_the_pager();
    errno = saved;
}

// The pager runs in the run's own process group, one job of the shell with
// the run: a hang-up, Ctrl-C and Ctrl-\ reach both, and a read of the
// terminal from the background stops both (the pager by SIGTTIN, the run
// with it, watch_the_pager). less ignores Ctrl-Z
// in its secure mode, so for as long as the object lives the run takes
// SIGTSTP over: on Ctrl-Z it stops the pager (SIGSTOP) and then itself, so
// that the whole job stops and the pager reads none of the keys typed at
// the shell; "fg" or "bg" continues both (SIGCONT to the group), and
// whatever lets the run go on lets the pager go on too. As a shell keeps a
// job's terminal modes, the run puts the pager's back when it is continued
// as the terminal's foreground, so that the pager takes keys at once.
// SIGTTIN and SIGTTOU are ignored by the run (the pager gets them at their
// defaults): where the pager touches the terminal from the background, the
// kernel stops it alone, and the run decides (watch_the_pager).
class StoppedWithTheRun {
public:
    StoppedWithTheRun()
    {
        g_terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        g_pager_modes_kept.store(false);
        struct sigaction stop {};
        sigemptyset(&stop.sa_mask);
        stop.sa_flags = SA_RESTART | SA_SIGINFO;
        stop.sa_sigaction = stop_with_the_pager;
        ::sigaction(SIGTSTP, &stop, &stop_);
        struct sigaction resume {};
        sigemptyset(&resume.sa_mask);
        resume.sa_flags = SA_RESTART;
        resume.sa_handler = go_on_with_the_pager;
        ::sigaction(SIGCONT, &resume, &continue_);
        struct sigaction ignore {};
        sigemptyset(&ignore.sa_mask);
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGTTIN, &ignore, &input_);
        ::sigaction(SIGTTOU, &ignore, &output_);
    }
    ~StoppedWithTheRun()
    {
        ::sigaction(SIGTTOU, &output_, nullptr);
        ::sigaction(SIGTTIN, &input_, nullptr);
        ::sigaction(SIGTSTP, &stop_, nullptr);
        ::sigaction(SIGCONT, &continue_, nullptr);
        g_pager.store(0);
        if (g_terminal >= 0)
            ::close(g_terminal);
        g_terminal = -1;
    }
    StoppedWithTheRun(const StoppedWithTheRun &) = delete;
    StoppedWithTheRun &operator=(const StoppedWithTheRun &) = delete;

private:
    struct sigaction stop_ {};
    struct sigaction continue_ {};
    struct sigaction input_ {};
    struct sigaction output_ {};
};

// The pager's state as a wait sees it, without taking the report away (the
// Ctrl-Z handler waits for the same stop): CLD_EXITED, CLD_KILLED or
// CLD_DUMPED once it ended (also where it cannot be waited for),
// CLD_STOPPED with the signal that stopped it, otherwise it runs.
siginfo_t look_at_the_pager(pid_t pid, bool wait_for_a_change)
{
    siginfo_t info{};
    const int flags = WEXITED | WSTOPPED | WNOWAIT | (wait_for_a_change ? 0 : WNOHANG);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) != 0 && errno != EINTR)
        info.si_code = CLD_EXITED;
    return info;
}

// The pager stopped by the terminal's job control (it read or set the
// terminal from the background, SIGTTIN or SIGTTOU, which the run
// ignores): the run stops with it as one job, as the kernel would have
// stopped it, so that the shell sees the job stopped and "fg" brings both
// back; but once a stop request came, a pager stopped in the background
// (which ends on it, and sets the terminal from there as it ends) is
// ended where it stands and the run goes on to its end: the terminal is
// the shell's.
void take_the_pagers_stop(pid_t pid, int stop_signal, bool &stopped_with_it)
{
    if (stop_signal != SIGTTIN && stop_signal != SIGTTOU)
        return;
    const bool in_the_background = g_terminal < 0 || ::tcgetpgrp(g_terminal) != ::getpgrp();
    if (termination_requested() && in_the_background) {
        ::kill(pid, SIGKILL);
    } else if (!stopped_with_it) {
        stopped_with_it = true;
        stop_the_run_with(stop_signal);
    }
}

// Feeds the pager the text and waits for its end, never for a pager
// stopped for good: the pager's wait status.
int watch_the_pager(pid_t pid, UniqueFd pipe, std::string text)
{
    PagerFeed feed(std::move(pipe), std::move(text));
    bool stopped_with_it = false;
    for (;;) {
        const siginfo_t state = look_at_the_pager(pid, false);
        if (state.si_code == CLD_EXITED || state.si_code == CLD_KILLED || state.si_code == CLD_DUMPED)
            break;
        const bool stopped = state.si_pid == pid && state.si_code == CLD_STOPPED;
        if (stopped)
            take_the_pagers_stop(pid, state.si_status, stopped_with_it);
        else
            stopped_with_it = false;
        if (feed.feeding())
            feed.wait_and_write();
        else if (stopped)
            ::poll(nullptr, 0, kPagerPollMilliseconds);
        else
            look_at_the_pager(pid, true); // until it ends or stops, or a signal comes
    }
    g_pager.store(0);
    return cmbase::WaitForChild(pid);
}

// Starts "less" reading from a new pipe, in the run's own process group;
// the pipe's writing end, not valid when the pager cannot be started.
UniqueFd start_pager(char *const envp[], pid_t &pid)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return UniqueFd();
    const UniqueFd reading(fds[0]);
    UniqueFd writing(fds[1]);
    cmbase::ChildLaunch launch;
    launch.input = cmbase::ChildStream::From(reading.get());
    launch.environment = envp;
    launch.group = cmbase::ChildGroup::Programs;
    char less_name[] = "less";
    char *argv[] = {less_name, nullptr};
    pid = cmbase::SpawnChild("less", argv, launch);
    if (pid < 0)
        writing.reset();
    return writing;
}

} // namespace

void show_release_notes(const std::string &text)
{
    ::setenv("LESSSECURE", "1", 1);

    std::vector<std::string> env;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, "LESS=", 5) != 0)
            env.emplace_back(*e);
    }
    env.push_back(std::string("LESS=") + kReleaseNotesLessValue);
    std::vector<char *> envp;
    envp.reserve(env.size() + 1);
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // Ctrl-C and Ctrl-\ are the pager's, as a shell command's are.
    const cmbase::InterruptsLeftToChildren left;
    const StoppedWithTheRun job;
    pid_t pid = -1;
    UniqueFd pager = start_pager(envp.data(), pid);
    const bool started = pager.valid();
    g_pager.store(started ? pid : 0);
    int status = 0;
    if (started) {
        // The notes come from the package: shown by the one rule for outside
        // text, as everything else the program prints.
        status = watch_the_pager(pid, std::move(pager), log_text(text) + "\n");
    }
    // Without a pager the notes go straight to standard output.
    if (!started || pager_not_started(status))
        print_text(text + "\n");
}
