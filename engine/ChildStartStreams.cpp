// The streams of popen the engine offers its modules (see
// ChildStartDefaults.h for why the engine starts what its modules start):
// popen, pclose, and fclose, which closes such a stream as the C library's
// fclose closes its own popen streams. Linked into the engine program
// only, beside ChildStartDefaults.cpp.
//
// A stream of popen is a FILE of fdopen on the pipe (the C library's own
// stream type, so that fileno, poll on its descriptor and every stdio
// call work as there), recorded with its shell. Its FILE cannot wait for
// the shell by itself, so both pclose and fclose look it up: each waits
// for the shell and gives its status as the C library's do (fclose too:
// the C library's fclose of a popen stream is its pclose). A stream freed
// by a road that passes neither (the C library's fclose taken with
// dlsym(RTLD_NEXT, ...), freopen) leaves a record that no longer matches:
// its descriptor is no longer the pipe it was, so a FILE address or a
// descriptor number reused later never leads to the old shell, and the
// record is dropped when it is met. Every other fclose costs one load of
// the count of open streams while none is open.
#include "cm_CMBaseUtils/platform/Descriptor.h"
#include "cm_CMBaseUtils/platform/SpawnChild.h"
#include "engine/ChildStartDefaults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace {

using cmbase::Descriptor;

using CloseFn = int (*)(FILE *);

// The C library's own closing calls, found on first use.
struct LibraryStreams {
    CloseFn fclose = nullptr;
    CloseFn pclose = nullptr;
};

const LibraryStreams &Library()
{
    static const LibraryStreams calls{reinterpret_cast<CloseFn>(::dlsym(RTLD_NEXT, "fclose")),
                                      reinterpret_cast<CloseFn>(::dlsym(RTLD_NEXT, "pclose"))};
    return calls;
}

// What a popen mode asks: "r" or "w" (exactly one of them, repeats
// allowed), and "e" for a close-on-exec stream, as the C library reads it.
struct StreamMode {
    bool read = false;
    bool closeOnExec = false;
};

std::optional<StreamMode> ParseMode(const char *mode)
{
    bool read = false;
    bool write = false;
    bool closeOnExec = false;
    for (const char *m = mode; m != nullptr && *m != '\0'; ++m) {
        if (*m == 'r')
            read = true;
        else if (*m == 'w')
            write = true;
        else if (*m == 'e')
            closeOnExec = true;
        else
            return std::nullopt;
    }
    if (read == write)
        return std::nullopt;
    return StreamMode{read, closeOnExec};
}

// The pipe of one stream, both ends close-on-exec: the end this process
// keeps and the end the shell takes as its standard input or output.
struct StreamPipe {
    Descriptor parentEnd;
    Descriptor childEnd;
    int childStandard = -1;
};

bool OpenPipe(const StreamMode &mode, StreamPipe &pipe)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    pipe.parentEnd.reset(mode.read ? fds[0] : fds[1]);
    pipe.childEnd.reset(mode.read ? fds[1] : fds[0]);
    pipe.childStandard = mode.read ? STDOUT_FILENO : STDIN_FILENO;
    return true;
}

// One open stream: its FILE, the descriptor it was opened on and which
// pipe that is (a descriptor that now is another file, or none, shows a
// stream freed elsewhere), its shell, and whether it writes.
struct Stream {
    FILE *file = nullptr;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    pid_t shell = -1;
    bool writes = false;
};

// Whether the descriptor still is the stream's pipe end (errno as it was:
// a descriptor closed since is no error of the caller's call).
bool StillOpen(const Stream &stream)
{
    const int error = errno;
    struct stat now {};
    const bool open = ::fstat(stream.fd, &now) == 0 && now.st_dev == stream.device && now.st_ino == stream.inode;
    errno = error;
    return open;
}

// How many streams are recorded: read without the lock by every fclose,
// so that one with no stream open goes straight to the C library.
std::atomic<std::size_t> g_recorded{0};

// The streams popen opened and that were not closed yet. Changed under
// the lock only; a descriptor is closed under it too, so that a shell
// started meanwhile by another thread never inherits the end of a stream
// being closed. Never destroyed: a fclose after the program's exit began
// still finds it.
class OpenStreams {
public:
    std::mutex &lock() { return mutex_; }

    // The recorded stream of the FILE, where it still is one (a record of
    // a FILE freed elsewhere is dropped). Under the lock.
    std::optional<Stream> Find(FILE *file)
    {
        const auto found =
            std::find_if(streams_.begin(), streams_.end(), [file](const Stream &s) { return s.file == file; });
        if (found == streams_.end())
            return std::nullopt;
        const int error = errno;
        const bool same = ::fileno(file) == found->fd;
        errno = error;
        if (same && StillOpen(*found))
            return *found;
        Drop(found);
        return std::nullopt;
    }

    // Adds to the shell's start the closing of every stream's descriptor,
    // as POSIX asks of popen; a record whose descriptor is no longer its
    // pipe is dropped instead, so a descriptor read from a freed FILE or
    // reused since is never closed. Under the lock.
    void CloseEachInChild(posix_spawn_file_actions_t &actions, int childStandard)
    {
        for (auto s = streams_.begin(); s != streams_.end();) {
            if (!StillOpen(*s)) {
                s = Drop(s);
                continue;
            }
            if (s->fd != childStandard)
                ::posix_spawn_file_actions_addclose(&actions, s->fd);
            ++s;
        }
    }

    // Records a new stream; its FILE's address proves that a record of
    // the same address is of a FILE freed elsewhere. Under the lock.
    void Add(const Stream &stream)
    {
        const auto stale = std::find_if(streams_.begin(), streams_.end(),
                                        [&stream](const Stream &s) { return s.file == stream.file; });
        if (stale != streams_.end())
            Drop(stale);
        streams_.push_back(stream);
        g_recorded.store(streams_.size(), std::memory_order_relaxed);
    }

    // Drops the FILE's record and closes it with the C library's fclose:
    // its result. Under the lock.
    int Close(FILE *file)
    {
        const auto found =
            std::find_if(streams_.begin(), streams_.end(), [file](const Stream &s) { return s.file == file; });
        if (found != streams_.end())
            Drop(found);
        return Library().fclose(file);
    }

private:
    std::vector<Stream>::iterator Drop(std::vector<Stream>::iterator record)
    {
        const auto next = streams_.erase(record);
        g_recorded.store(streams_.size(), std::memory_order_relaxed);
        return next;
    }

    std::mutex mutex_;
    std::vector<Stream> streams_;
};

OpenStreams &Streams()
{
    static auto *const streams = new OpenStreams();
    return *streams;
}

// A child forked while another thread holds the lock finds it free: the
// fork waits until the holder is done.
void LockBeforeFork()
{
    Streams().lock().lock();
}

void UnlockAfterFork()
{
    Streams().lock().unlock();
}

// Registered as the program starts, before any thread or fork.
[[maybe_unused]] const bool g_forkHandlerRegistered =
    ::pthread_atfork(LockBeforeFork, UnlockAfterFork, UnlockAfterFork) == 0;

// Starts "/bin/sh -c command" (a null command as the C library passes it)
// with the pipe's end as its standard input or output and every other
// stream's descriptor closed, through the engine's own posix_spawn: the
// shell takes the signals every child of a module takes. Under the lock.
int StartShell(const char *command, StreamPipe &pipe, pid_t &shell)
{
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (pipe.childEnd.get() != pipe.childStandard)
        ::posix_spawn_file_actions_adddup2(&actions, pipe.childEnd.get(), pipe.childStandard);
    else
        ::fcntl(pipe.childEnd.get(), F_SETFD, 0);
    Streams().CloseEachInChild(actions, pipe.childStandard);
    engine::ShellCommand shellCommand(command);
    const int error = ::posix_spawn(&shell, engine::ShellCommand::kPath, &actions, nullptr, shellCommand.argv,
                                    engine::ProcessEnvironment());
    ::posix_spawn_file_actions_destroy(&actions);
    return error;
}

// The stream on the pipe's end this process keeps, recorded with its
// shell. Under the lock.
FILE *RecordStream(const StreamMode &mode, StreamPipe &pipe, pid_t shell)
{
    if (!mode.closeOnExec)
        ::fcntl(pipe.parentEnd.get(), F_SETFD, 0);
    Stream stream;
    struct stat pipeEnd {};
    ::fstat(pipe.parentEnd.get(), &pipeEnd);
    stream.device = pipeEnd.st_dev;
    stream.inode = pipeEnd.st_ino;
    stream.fd = pipe.parentEnd.get();
    stream.shell = shell;
    stream.writes = !mode.read;
    stream.file = ::fdopen(stream.fd, mode.read ? "r" : "w");
    if (stream.file == nullptr)
        return nullptr;
    pipe.parentEnd.release();
    Streams().Add(stream);
    return stream.file;
}

// Closes a recorded stream as the C library closes a popen stream: its
// buffer written (outside the lock, so that a slow shell holds up no other
// stream), the descriptor closed, then the shell waited for. The shell's
// wait status where it is not 0, else -1 when the buffer could not be
// written or the shell cannot be waited for, else 0.
int CloseRecorded(FILE *file, const Stream &stream)
{
    const int written = stream.writes ? ::fflush(file) : 0;
    int closed = 0;
    {
        const std::lock_guard<std::mutex> guard(Streams().lock());
        closed = Streams().Close(file);
    }
    const int status = cmbase::WaitForChild(stream.shell);
    if (status != 0)
        return status;
    return written == 0 && closed == 0 ? 0 : EOF;
}

// fclose and pclose: a stream of this popen is closed and its shell
// waited for; any other goes to the C library's call.
int CloseStream(FILE *file, CloseFn other)
{
    if (g_recorded.load(std::memory_order_relaxed) == 0)
        return other(file);
    std::optional<Stream> stream;
    {
        const std::lock_guard<std::mutex> guard(Streams().lock());
        stream = Streams().Find(file);
    }
    return stream ? CloseRecorded(file, *stream) : other(file);
}

} // namespace

// The calls the modules bind to (child_start.dynlist).
extern "C" {

// As the C library's: mode "r" or "w", with "e" for a close-on-exec
// stream (anything else: EINVAL); the shell's standard output or input is
// the pipe, and the streams of earlier popen calls are closed in it.
[[gnu::visibility("default")]] FILE *popen(const char *command, const char *mode)
{
    const std::optional<StreamMode> parsed = ParseMode(mode);
    if (!parsed) {
        errno = EINVAL;
        return nullptr;
    }
    StreamPipe pipe;
    if (!OpenPipe(*parsed, pipe))
        return nullptr;
    pid_t shell = -1;
    FILE *file = nullptr;
    {
        const std::lock_guard<std::mutex> guard(Streams().lock());
        if (const int error = StartShell(command, pipe, shell); error != 0) {
            errno = error;
            return nullptr;
        }
        pipe.childEnd.reset();
        file = RecordStream(*parsed, pipe, shell);
    }
    if (file == nullptr) {
        // no memory for the FILE: the shell sees its pipe closed
        const int error = errno;
        pipe.parentEnd.reset();
        cmbase::WaitForChild(shell);
        errno = error;
    }
    return file;
}

// Closes a stream of popen and waits for its shell (see CloseRecorded).
// A stream this popen did not open goes to the C library's pclose.
[[gnu::visibility("default")]] int pclose(FILE *stream)
{
    return CloseStream(stream, Library().pclose);
}

// As the C library's fclose; a stream of this popen is closed as pclose
// closes it, as the C library's fclose closes its own popen streams.
[[gnu::visibility("default")]] int fclose(FILE *stream)
{
    return CloseStream(stream, Library().fclose);
}

} // extern "C"
