#include "cm_selfextractable/view/release_notes_pager.h"

#include "cm_CMBaseUtils/platform/SpawnChild.h"

#include "cm_selfextractable/cm_common_utility/console.h"
#include "cm_selfextractable/cm_common_utility/text_utils.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

extern char **environ;

const char *const kReleaseNotesLessValue =
    "-PPage notes with 'less', press 'q' to continue Zelp exec; .?ltlines %lt-%lb?L/%L. ?e\\(END\\) "
    ":?pB%pB\\%..%t$-PwCtrl-c to interrupt$-P=Release Notes; .?ltlines %lt-%lb?L/%L. ?e\\(END\\) "
    ":?pB%pB\\%..%t";

namespace {

// Writes all of data to fd; stops quietly when the pager has gone away.
// SIGPIPE is kept blocked on this thread while writing and a pending one is
// discarded afterwards, whatever the process does with it.
void feed(int fd, const std::string &data)
{
    sigset_t pipe_set;
    sigset_t old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    std::size_t off = 0;
    bool broken = false;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            broken = errno == EPIPE;
            break;
        }
        off += static_cast<std::size_t>(n);
    }
    if (broken) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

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

// Ctrl-Z: the pager stopped, then the run as the default action stops it.
void stop_with_the_pager(int)
{
    const int saved = errno;
    if (g_terminal >= 0 && ::tcgetattr(g_terminal, &g_pager_modes) == 0)
        g_pager_modes_kept.store(true);
    // The pager stopped before the run is: once the shell shows its
    // prompt, the pager can take none of the keys typed there.
    if (const pid_t pager = g_pager.load(); pager > 0 && ::kill(pager, SIGSTOP) == 0) {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pager), &info, WSTOPPED | WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
    }
    struct sigaction stop {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    struct sigaction mine {};
    ::sigaction(SIGTSTP, &stop, &mine);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    ::sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
    ::raise(SIGTSTP); // stopped here until the shell continues the job
    ::sigprocmask(SIG_BLOCK, &tstp, nullptr);
    ::sigaction(SIGTSTP, &mine, nullptr);
    errno = saved;
}

// Continued as the terminal's foreground ("fg"): the pager's modes back.
void give_the_pager_its_modes(int)
{
    const int saved = errno;
    if (g_terminal >= 0 && g_pager_modes_kept.load() && ::tcgetpgrp(g_terminal) == ::getpgrp())
        ::tcsetattr(g_terminal, TCSADRAIN, &g_pager_modes);
    errno = saved;
}

// The pager runs in the run's own process group, one job of the shell with
// the run: a hang-up, Ctrl-C and Ctrl-\ reach both, and a read of the
// terminal from the background stops both (SIGTTIN). less ignores Ctrl-Z
// in its secure mode, so for as long as the object lives the run takes
// SIGTSTP over: it stops the pager (SIGSTOP) and then itself, so that the
// whole job stops and the pager reads none of the keys typed at the shell;
// "fg" or "bg" continues both (SIGCONT to the group). As a shell keeps a
// job's terminal modes, the run puts the pager's back when it is continued
// as the terminal's foreground, so that the pager takes keys at once.
class StoppedWithTheRun {
public:
    StoppedWithTheRun()
    {
        g_terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        g_pager_modes_kept.store(false);
        struct sigaction stop {};
        sigemptyset(&stop.sa_mask);
        stop.sa_flags = SA_RESTART;
        stop.sa_handler = stop_with_the_pager;
        ::sigaction(SIGTSTP, &stop, &stop_);
        struct sigaction resume = stop;
        resume.sa_handler = give_the_pager_its_modes;
        ::sigaction(SIGCONT, &resume, &continue_);
    }
    ~StoppedWithTheRun()
    {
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
};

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
        feed(pager.get(), log_text(text) + "\n");
        pager.reset();
        status = cmbase::WaitForChild(pid);
    }
    // Without a pager the notes go straight to standard output.
    if (!started || pager_not_started(status))
        print_text(text + "\n");
}
