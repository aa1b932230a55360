// Whether a file system answers before the run looks at a path on it. A
// stat of a path on a file system that has stopped answering (a network
// mount whose server is gone, a FUSE file system whose daemon is stopped)
// never returns; a run that made one would hold the single-instance guard
// for ever, and no package could run on the server any more. A path on
// file systems that answer alone (the mount table tells their types) is
// used as it is. An overlay is asked once a run, at its root, where a
// lookup reaches each of its layers wherever they lie now (the table's
// text cannot tell that: a layer named through a link, one whose mount
// was detached, one whose folder was renamed), and answers from then on.
// Any other path is asked by a child process that looks up a name never
// used before in the path's folder and says so on a pipe; the run waits
// for that, a bounded time, with poll(2), and learns of the child's end
// when it comes. A stat of the path alone is no question: the kernel
// keeps a network file system's attributes for seconds to a minute, and
// FUSE's for as long as its daemon asks, and answers it from there after
// the server stopped answering; a lookup of a fresh name it cannot answer
// from anything it keeps.
#include "cm_selfextractable/cm_file_manager/folder_content.h"

#include "cm_CMBaseUtils/platform/SharingChild.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cm_selfextractable/cm_common_utility/random_source.h"
#include "cm_selfextractable/cm_common_utility/text_utils.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"

namespace folder_content {

namespace {

using Clock = std::chrono::steady_clock;

// How long a killed child is given to end before it is left to end with
// this process (one held in the kernel by a file system that does not
// answer may never end).
constexpr std::chrono::milliseconds kEndAfterKill{100};

// The descriptor the child says its lookups ended on.
constexpr int kSaidFd = 3;

// A name that no lookup has asked for before (16 random bytes): the
// kernel has nothing kept for it, and only the file system can answer.
// Nothing when the kernel refuses its random source (the error number in
// refusal): a name another run could have asked before is no question.
std::optional<std::string> fresh_name(int &refusal)
{
    unsigned char bytes[16] = {};
    if (refusal = fill_random(bytes, sizeof bytes); refusal != 0)
        return std::nullopt;
    std::string name = ".updpkg-asked-";
    for (const unsigned char byte : bytes)
        name += fmt::format("{:02x}", byte);
    return name;
}

// The system calls the child makes, without the C library: the child
// shares this process's memory, its thread-local data among them (errno),
// which a failed call through the library would write under the thread
// that started it.
#if !defined(__x86_64__)
#error "the asking child's system calls are written for x86-64"
#endif
#define CHILD_CODE __attribute__((always_inline, no_sanitize("address", "undefined"))) inline
CHILD_CODE long raw_syscall(long number, long first = 0, long second = 0, long third = 0, long fourth = 0)
{
    long result = number;
    register long r10 asm("r10") = fourth;
    asm volatile("syscall" : "+a"(result) : "D"(first), "S"(second), "d"(third), "r"(r10) : "rcx", "r11", "memory");
    return result;
}

// What the child asks, laid out before it starts in its own memory, as C
// strings: the path, and the path's folders from the path itself up to
// "/", each with the fresh name in it. The child looks the fresh name up
// in the first that is a folder: a log file's folder, the nearest existing
// folder of one to be made, the mount point itself at last. It reads
// nothing else of this process's memory, which may change under it.
struct Question {
    // The pipe's end it says its word on.
    int said;
    const char *path;
    std::size_t count;
    const char *const *folders;
    const char *const *fresh;
    // Where close_range(2) is refused (kernels before 5.9): the descriptors
    // to close one by one, up to this.
    long open_max;
};

// The question's folders from the path up to "/", and beside each the fresh
// name in it.
std::vector<std::pair<std::string, std::string>> folders_to_ask(const std::string &absolute, const std::string &name)
{
    std::vector<std::pair<std::string, std::string>> folders;
    for (std::string folder = absolute.empty() ? std::string("/") : absolute;;) {
        folders.emplace_back(folder, (folder == "/" ? std::string() : folder) + "/" + name);
        if (folder == "/")
            break;
        folder.erase(std::max<std::size_t>(folder.rfind('/'), 1));
    }
    return folders;
}

// The bytes the question takes in the child's memory: what
// lay_out_question takes.
std::size_t question_size(const std::string &path, const std::vector<std::pair<std::string, std::string>> &folders)
{
    const auto room = cmbase::ChildMemory::RoomFor;
    std::size_t size = room(path.size() + 1) + 2 * room(folders.size() * sizeof(char *)) + room(sizeof(Question));
    for (const auto &[folder, fresh] : folders)
        size += room(folder.size() + 1) + room(fresh.size() + 1);
    return size;
}

// The question laid out in the child's memory (mapped with question_size's
// room); nothing where a part of it finds no room there.
Question *lay_out_question(cmbase::ChildMemory &memory, int said, const std::string &path,
                           const std::vector<std::pair<std::string, std::string>> &folders)
{
    const auto text = [&](const std::string &value) {
        auto *copy = static_cast<char *>(memory.Take(value.size() + 1));
        if (copy != nullptr)
            std::memcpy(copy, value.c_str(), value.size() + 1);
        return copy;
    };
    auto *question = static_cast<Question *>(memory.Take(sizeof(Question)));
    auto *folder_texts = static_cast<const char **>(memory.Take(folders.size() * sizeof(char *)));
    auto *fresh_texts = static_cast<const char **>(memory.Take(folders.size() * sizeof(char *)));
    const char *path_text = text(path);
    if (question == nullptr || folder_texts == nullptr || fresh_texts == nullptr || path_text == nullptr)
        return nullptr;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        folder_texts[i] = text(folders[i].first);
        fresh_texts[i] = text(folders[i].second);
        if (folder_texts[i] == nullptr || fresh_texts[i] == nullptr)
            return nullptr;
    }
    *question = Question{said, path_text, folders.size(), folder_texts, fresh_texts, ::sysconf(_SC_OPEN_MAX)};
    return question;
}

// Closes the descriptors from first to last.
CHILD_CODE void close_all(unsigned first, unsigned last, long open_max)
{
    if (raw_syscall(SYS_close_range, first, last, 0) == 0)
        return;
    for (long fd = first; fd <= static_cast<long>(last) && fd < open_max && fd < 65536; ++fd)
        raw_syscall(SYS_close, fd);
}

// The child's whole life, on its own stack, with every signal blocked (it
// shares this process's memory, where a handler would run on the run's
// state): system calls only. It keeps no descriptor of the run (the
// guard's lock, the caller's output among them: a child held in the kernel
// may outlive the run), only the pipe's end, moved to kSaidFd. Not
// instrumented by the sanitizers, whose runtimes keep their state per
// thread.
__attribute__((no_sanitize("address", "undefined"))) int ask_and_say(void *asked)
{
    const auto &question = *static_cast<const Question *>(asked);
    if (question.said != kSaidFd && raw_syscall(SYS_dup2, question.said, kSaidFd) != kSaidFd)
        return 1;
    close_all(0, kSaidFd - 1, question.open_max);
    close_all(kSaidFd + 1, ~0U, question.open_max);
    struct stat st;
    raw_syscall(SYS_stat, reinterpret_cast<long>(question.path), reinterpret_cast<long>(&st));
    for (std::size_t i = 0; i < question.count; ++i) {
        if (raw_syscall(SYS_stat, reinterpret_cast<long>(question.folders[i]), reinterpret_cast<long>(&st)) == 0 &&
            S_ISDIR(st.st_mode)) {
            raw_syscall(SYS_stat, reinterpret_cast<long>(question.fresh[i]), reinterpret_cast<long>(&st));
            break;
        }
    }
    const char done = 1;
    return raw_syscall(SYS_write, kSaidFd, reinterpret_cast<long>(&done), 1) == 1 ? 0 : 1;
}

// Whether the descriptor has something to read (or its last writer is
// gone) before the deadline.
bool readable_before(int fd, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd wanted{fd, POLLIN, 0};
        const int ready =
            ::poll(&wanted, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

// The child that asks: it writes one byte on its pipe once its lookups
// returned, then ends. When its holder goes before it was reaped, it is
// killed and reaped where it ends at once.
class AskingChild {
public:
    AskingChild(const std::string &path, const std::string &absolute, StartChild start)
    {
        int refusal = 0;
        const std::optional<std::string> name = fresh_name(refusal);
        if (!name) {
            not_asked_ = "the system refused its random source (getrandom): " + os_error_text(refusal);
            return;
        }
        const auto folders = folders_to_ask(absolute, *name);
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            not_started(errno != 0 ? errno : EMFILE);
            return;
        }
        UniqueFd read_end(ends[0]);
        const UniqueFd write_end(ends[1]);
        memory_ = std::make_unique<cmbase::ChildMemory>(question_size(path, folders));
        if (!memory_->Mapped()) {
            not_started(errno != 0 ? errno : ENOMEM);
            return;
        }
        Question *question = lay_out_question(*memory_, write_end.get(), path, folders);
        if (question == nullptr) {
            not_asked_ = "its question does not fit in the child's memory";
            return;
        }
        const ChildTask task{ask_and_say, question, memory_->StackTop()};
        pid_ = start != nullptr ? start(task) : cmbase::StartSharingMemory(task.run, task.stack_top, task.question);
        if (pid_ > 0)
            said_ = std::move(read_end);
        else
            not_started(errno != 0 ? errno : EAGAIN);
    }
    AskingChild(const AskingChild &) = delete;
    AskingChild &operator=(const AskingChild &) = delete;
    ~AskingChild()
    {
        if (pid_ <= 0 || reaped_)
            return;
        ::kill(pid_, SIGKILL);
        if (ended_before(Clock::now() + kEndAfterKill))
            reap();
        else
            memory_->Keep();
    }

    // Why the file system could not be asked (no child started); empty
    // when it was.
    const std::string &not_asked() const { return not_asked_; }

    // Whether the child said that its lookups returned and then ended by
    // itself before the deadline. No child, a child killed or ended
    // without saying so, or one not ended by then, is no answer.
    bool answered_before(Clock::time_point deadline)
    {
        char said = 0;
        if (pid_ <= 0 || !readable_before(said_.get(), deadline) || ::read(said_.get(), &said, 1) != 1 ||
            !ended_before(deadline))
            return false;
        const int status = reap();
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    void not_started(int err) { not_asked_ = "no process can be started: " + os_error_text(err); }

    // Whether the pipe's write end is gone before the deadline: the child
    // has closed its descriptors, on its way out, past any stop.
    bool ended_before(Clock::time_point deadline)
    {
        char rest = 0;
        for (;;) {
            if (!readable_before(said_.get(), deadline))
                return false;
            const ssize_t got = ::read(said_.get(), &rest, 1);
            if (got == 0)
                return true;
            if (got < 0 && errno != EINTR)
                return false;
        }
    }

    // Reaps the child past its descriptors (ended_before): its wait
    // status.
    int reap()
    {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        return status;
    }

    std::unique_ptr<cmbase::ChildMemory> memory_;
    pid_t pid_ = -1;
    std::string not_asked_;
    UniqueFd said_;
    bool reaped_ = false;
};

// The paths, and the mounts that may not answer, that did not answer in
// this process.
std::set<std::string> &silent_places()
{
    static std::set<std::string> places;
    return places;
}

// The overlays that answered in this process (MountPoints::overlays_at):
// each is asked once a run.
std::set<std::string> &answered_overlays()
{
    static std::set<std::string> overlays;
    return overlays;
}

std::mutex &silent_places_lock()
{
    static std::mutex lock;
    return lock;
}

std::set<std::string> overlays_that_answered()
{
    const std::lock_guard<std::mutex> hold(silent_places_lock());
    return answered_overlays();
}

std::string absolute_text(const std::string &path)
{
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    std::string text = ec ? std::string() : absolute.lexically_normal().native();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// Where a path's way first meets a file system that may not answer alone.
struct UnsureWay {
    explicit UnsureWay(std::string at, bool may_not_answer = false)
        : mount(std::move(at)), mount_may_not_answer(may_not_answer)
    {
    }

    // The mount point it meets there; "/" where the way cannot be told (the
    // mount table cannot be read, a link cannot be read).
    std::string mount;
    // The mount is one that may not answer (not only a place where the way
    // could not be told): every path on it answers as the path did.
    bool mount_may_not_answer = false;
    // Where only overlays at the mount have not answered yet: their keys
    // (MountPoints::overlays_at). The mount's root is asked then, not the
    // path: a lookup there reaches each of their layers, wherever they lie.
    std::vector<std::string> overlays;
};

// Where the path's way first meets a file system that may not answer
// alone; nothing when every file system on the way answers alone (an
// overlay once it has answered). The path as written is placed first (a
// folder made on the way is made there), then with its links followed.
std::optional<UnsureWay> first_unsure_mount(const std::string &absolute, const std::optional<MountPoints> &mounts)
{
    if (!mounts || absolute.empty())
        return UnsureWay("/");
    const std::set<std::string> answered = overlays_that_answered();
    const auto met = [&](const std::string &path) {
        UnsureWay way(mounts->holding(path), true);
        if (mounts->only_overlays_unsure(way.mount))
            way.overlays = mounts->overlays_at(way.mount);
        return way;
    };
    if (!mounts->answers_alone(absolute, answered))
        return met(absolute);
    const FollowedPath way =
        follow_links(absolute, [&](const std::string &next) { return mounts->answers_alone(next, answered); });
    switch (way.end) {
    case FollowedPath::End::There:
    case FollowedPath::End::Nowhere:
        return std::nullopt;
    case FollowedPath::End::Refused:
        return met(way.resolved);
    case FollowedPath::End::Uncertain:
        break;
    }
    return UnsureWay(mounts->holding(absolute));
}

// Whether the path, or the mount its way meets, did not answer before.
bool silent_before(const std::string &absolute, const UnsureWay &way)
{
    const std::lock_guard<std::mutex> hold(silent_places_lock());
    return silent_places().count(absolute) != 0 || (way.mount_may_not_answer && silent_places().count(way.mount) != 0);
}

void note_silent(const std::string &absolute, const UnsureWay &way)
{
    const std::lock_guard<std::mutex> hold(silent_places_lock());
    silent_places().insert(way.mount_may_not_answer ? way.mount : absolute);
}

void note_answered(const std::vector<std::string> &overlays)
{
    const std::lock_guard<std::mutex> hold(silent_places_lock());
    answered_overlays().insert(overlays.begin(), overlays.end());
}

// The file system as a reason names it.
std::string file_system_text(const UnsureWay &way)
{
    if (way.mount.empty() || way.mount == "/")
        return "the file system that holds it";
    return "the file system mounted at " + way.mount;
}

} // namespace

bool needs_asking(const std::string &path, const SystemTables &tables)
{
    const std::string absolute = absolute_text(path);
    const std::optional<UnsureWay> way = first_unsure_mount(absolute, MountPoints::read(tables));
    return way && !silent_before(absolute, *way);
}

std::string unanswered(const std::string &path, const SystemTables &tables, std::chrono::milliseconds bound,
                       StartChild start_child)
{
    const std::string absolute = absolute_text(path);
    const std::optional<MountPoints> mounts = MountPoints::read(tables);
    // Each overlay the way meets is asked in turn, at its root, and counts
    // as answering from then on; the first other mount that may not answer
    // has the path asked.
    for (;;) {
        const std::optional<UnsureWay> way = first_unsure_mount(absolute, mounts);
        if (!way)
            return {};
        if (silent_before(absolute, *way))
            return file_system_text(*way) + " does not answer";
        const bool overlays = !way->overlays.empty();
        AskingChild child(overlays ? way->mount : path, overlays ? way->mount : absolute, start_child);
        if (child.answered_before(Clock::now() + bound)) {
            if (!overlays)
                return {};
            note_answered(way->overlays);
            continue;
        }
        if (!child.not_asked().empty())
            return file_system_text(*way) + " cannot be asked whether it answers: " + child.not_asked();
        note_silent(absolute, *way);
        return file_system_text(*way) + " does not answer";
    }
}

} // namespace folder_content
