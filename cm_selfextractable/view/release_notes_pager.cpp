#include "cm_selfextractable/view/release_notes_pager.h"

#include "cm_CMBaseUtils/platform/SpawnChild.h"

#include "cm_selfextractable/cm_common_utility/console.h"
#include "cm_selfextractable/cm_common_utility/text_utils.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Starts "less" reading from a new pipe; the pipe's writing end, not
// valid when the pager cannot be started.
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
    launch.usesTerminal = true;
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
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    UniqueFd pager = start_pager(envp.data(), pid);
    const bool started = pager.valid();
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
