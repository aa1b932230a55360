#include "cm_selfextractable/cm_pkg_extractor/member_writer.h"

#include "cm_selfextractable/cm_file_manager/file_manager.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace {

// Large enough that hand-overs between the threads are rare.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
// The size of one write. Larger writes cost the kernel more here: it fills
// the page cache with larger (and harder to find) blocks of memory.
constexpr std::size_t kWriteBytes = std::size_t{64} << 10;
// Steps the writer is woken for at once, and at most queued: the caller
// waits for room beyond that (folders and empty files carry no data, so
// the pieces alone would not bound the queue).
constexpr std::size_t kWakeAfter = 64;
constexpr std::size_t kMaxQueued = 1024;
constexpr mode_t kImpliedFolderMode = 0755;

std::string os_error(int err)
{
    return std::strerror(err);
}

// Opens (creating when missing) the directory `name` below dirfd without
// following a symbolic link planted there.
std::string open_or_make_dir(int dirfd, const std::string &name, UniqueFd &out, bool &created)
{
    created = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            out = UniqueFd(fd);
            return {};
        }
        if (errno != ENOENT)
            return os_error(errno);
        if (::mkdirat(dirfd, name.c_str(), kImpliedFolderMode) != 0 && errno != EEXIST)
            return os_error(errno);
        created = true;
    }
    return os_error(ENOENT);
}

std::string set_mode(int fd, mode_t mode)
{
    while (::fchmod(fd, mode) != 0) {
        if (errno != EINTR)
            return os_error(errno);
    }
    return {};
}

std::string write_all(int fd, const char *data, std::size_t len)
{
    while (len > 0) {
        ssize_t n = ::write(fd, data, std::min(len, kWriteBytes));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return os_error(errno);
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return {};
}

// Signals stay with the caller's thread: the writer thread starts with all
// of them blocked.
class SignalsBlocked {
public:
    SignalsBlocked()
    {
        sigset_t all;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &m_old);
    }
    ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &m_old, nullptr); }
    SignalsBlocked(const SignalsBlocked &) = delete;
    SignalsBlocked &operator=(const SignalsBlocked &) = delete;

private:
    sigset_t m_old;
};

} // namespace

// One thing to do below the target, in the order asked.
struct MemberWriter::Step {
    enum class Kind { Folder, File, Data, CloseFile, FreePiece };
    Kind kind = Kind::Folder;
    std::vector<std::string> parts; // Folder, File
    std::optional<mode_t> mode;     // Folder, CloseFile
    int piece = 0;                  // Data, FreePiece
    std::size_t offset = 0;         // Data
    std::size_t length = 0;         // Data

    static Step of(Kind kind, std::vector<std::string> parts = {}, std::optional<mode_t> mode = std::nullopt)
    {
        Step step;
        step.kind = kind;
        step.parts = std::move(parts);
        step.mode = mode;
        return step;
    }
    static Step ofPiece(Kind kind, int piece, std::size_t offset = 0, std::size_t length = 0)
    {
        Step step = of(kind);
        step.piece = piece;
        step.offset = offset;
        step.length = length;
        return step;
    }
};

// What the steps work on: the target, what was made below it (so that a
// failed run can be undone), the folder of the last file (members of one
// folder follow each other, so the walk from the top is made once per
// folder) and the file being written.
struct MemberWriter::Target {
    int root = -1;
    std::vector<std::pair<std::string, bool>> created; // relative path, is folder
    std::string folderPath;
    UniqueFd folder;
    UniqueFd file;

    // Opens the folder of the first depth parts, making missing ones.
    std::string openFolder(const std::vector<std::string> &parts, std::size_t depth, UniqueFd &dir)
    {
        dir = UniqueFd(::dup(root));
        if (!dir.valid())
            return os_error(errno);
        std::string relative;
        for (std::size_t i = 0; i < depth; ++i) {
            relative += (i == 0 ? "" : "/") + parts[i];
            UniqueFd sub;
            bool made = false;
            std::string failure = open_or_make_dir(dir.get(), parts[i], sub, made);
            if (!failure.empty())
                return failure;
            if (made) {
                created.emplace_back(relative, true);
                failure = set_mode(sub.get(), kImpliedFolderMode);
                if (!failure.empty())
                    return failure;
            }
            dir = std::move(sub);
        }
        return {};
    }

    std::string makeFolder(const std::vector<std::string> &parts, std::optional<mode_t> mode)
    {
        UniqueFd dir;
        std::string failure = openFolder(parts, parts.size(), dir);
        return failure.empty() && mode ? set_mode(dir.get(), *mode) : failure;
    }

    std::string createFile(const std::vector<std::string> &parts)
    {
        std::string path;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i)
            path += parts[i] + "/";
        if (!folder.valid() || path != folderPath) {
            folder = UniqueFd();
            std::string failure = openFolder(parts, parts.size() - 1, folder);
            if (!failure.empty())
                return failure;
            folderPath = path;
        }
        file = UniqueFd(
            ::openat(folder.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!file.valid())
            return os_error(errno);
        created.emplace_back(path + parts.back(), false);
        return {};
    }

    std::string closeFile(std::optional<mode_t> mode)
    {
        std::string failure = mode ? set_mode(file.get(), *mode) : std::string();
        if (failure.empty() && ::close(file.release()) != 0)
            failure = os_error(errno);
        file = UniqueFd();
        return failure;
    }
};

MemberWriter::MemberWriter(int root) : m_target(std::make_unique<Target>())
{
    m_target->root = root;
    for (Piece &piece : m_pieces)
        piece.bytes = std::make_unique<char[]>(kPieceBytes);
    SignalsBlocked blocked;
    try {
        m_writer = std::thread([this] { runQueued(); });
    } catch (const std::system_error &) {
        // No thread to be had: submit() runs every step itself.
    }
}

MemberWriter::~MemberWriter()
{
    // A failure has been reported to the caller already, or nobody is left
    // to hear of it.
    std::string ignored;
    static_cast<void>(finish(ignored));
    if (!m_writer.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    m_writer.join();
}

bool MemberWriter::folder(const std::vector<std::string> &parts, std::optional<mode_t> mode, std::string &error)
{
    return submit(Step::of(Step::Kind::Folder, parts, mode), error);
}

bool MemberWriter::file(const std::vector<std::string> &parts, std::string &error)
{
    return submit(Step::of(Step::Kind::File, parts), error);
}

bool MemberWriter::put(const char *data, std::size_t n, std::string &error)
{
    while (n > 0) {
        if (m_filled == kPieceBytes && !nextPiece(error))
            return false;
        const std::size_t take = std::min(n, kPieceBytes - m_filled);
        std::memcpy(m_pieces[m_fill].bytes.get() + m_filled, data, take);
        Step step = Step::ofPiece(Step::Kind::Data, m_fill, m_filled, take);
        m_filled += take;
        data += take;
        n -= take;
        if (!submit(std::move(step), error))
            return false;
    }
    return true;
}

bool MemberWriter::closeFile(std::optional<mode_t> mode, std::string &error)
{
    return submit(Step::of(Step::Kind::CloseFile, {}, mode), error);
}

bool MemberWriter::finish(std::string &error)
{
    if (m_writer.joinable()) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_callerWaiting = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_queue.empty() && !m_running; });
        m_callerWaiting = false;
    }
    m_target->file = UniqueFd();
    return !failed(error);
}

void MemberWriter::removeCreated()
{
    for (auto it = m_target->created.rbegin(); it != m_target->created.rend(); ++it)
        ::unlinkat(m_target->root, it->first.c_str(), it->second ? AT_REMOVEDIR : 0);
    m_target->created.clear();
}

// Hands the full piece to the writer (it is free again once the writer has
// written everything queued from it) and moves on to the next one, waiting
// until that one is free.
bool MemberWriter::nextPiece(std::string &error)
{
    Step release = Step::ofPiece(Step::Kind::FreePiece, m_fill);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pieces[m_fill].free = false;
    }
    if (!submit(std::move(release), error))
        return false;
    m_fill = (m_fill + 1) % kPieces;
    m_filled = 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    Piece &next = m_pieces[m_fill];
    m_callerWaiting = true;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return next.free; });
    m_callerWaiting = false;
    return true;
}

bool MemberWriter::submit(Step step, std::string &error)
{
    if (!m_writer.joinable()) {
        if (failed(error))
            return false;
        std::string failure = run(step);
        if (step.kind == Step::Kind::FreePiece)
            m_pieces[step.piece].free = true;
        if (!failure.empty())
            m_error = failure;
        return !failed(error);
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_error.empty()) {
        error = m_error;
        return false;
    }
    const bool wake = step.kind == Step::Kind::FreePiece;
    m_queue.push_back(std::move(step));
    if (m_writerWaiting && (wake || m_queue.size() >= kWakeAfter))
        m_changed.notify_all();
    if (m_queue.size() >= kMaxQueued) {
        m_callerWaiting = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_queue.size() < kMaxQueued / 2; });
        m_callerWaiting = false;
    }
    return true;
}

// The writer thread: runs the queued steps in order until stopped. After a
// failure the remaining steps are skipped (a file left open is closed).
void MemberWriter::runQueued()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_writerWaiting = true;
        m_changed.wait(lock, [&] { return m_stop || !m_queue.empty(); });
        m_writerWaiting = false;
        if (m_queue.empty())
            return;
        Step step = std::move(m_queue.front());
        m_queue.pop_front();
        const bool skipping = !m_error.empty();
        m_running = true;
        lock.unlock();
        std::string failure;
        if (skipping)
            skip(step);
        else
            failure = run(step);
        lock.lock();
        m_running = false;
        if (!failure.empty() && m_error.empty())
            m_error = failure;
        if (step.kind == Step::Kind::FreePiece)
            m_pieces[step.piece].free = true;
        if (m_callerWaiting)
            m_changed.notify_all();
    }
}

std::string MemberWriter::run(const Step &step)
{
    Target &t = *m_target;
    switch (step.kind) {
    case Step::Kind::Folder:
        return t.makeFolder(step.parts, step.mode);
    case Step::Kind::File:
        return t.createFile(step.parts);
    case Step::Kind::Data:
        return write_all(t.file.get(), m_pieces[step.piece].bytes.get() + step.offset, step.length);
    case Step::Kind::CloseFile:
        return t.closeFile(step.mode);
    case Step::Kind::FreePiece:
        return {};
    }
    return {};
}

void MemberWriter::skip(const Step &step)
{
    if (step.kind == Step::Kind::CloseFile)
        m_target->file = UniqueFd();
}

bool MemberWriter::failed(std::string &error)
{
    if (m_error.empty())
        return false;
    error = m_error;
    return true;
}
