#include "cm_selfextractable/cm_pkg_extractor/extraction_run.h"

#include "cm_selfextractable/cm_common_utility/signals_blocked.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "cm_selfextractable/cm_pkg_extractor/member_decoder.h"
#include "cm_selfextractable/cm_pkg_extractor/zip_directory.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

namespace {

constexpr std::size_t kPieceBytes = ExtractionRun::kPieceBytes;
// Pieces beyond one per thread, for a large member's data on its way to
// the threads that write it.
constexpr std::size_t kSparePieces = 8;
// An idle thread is called to write a member's pieces once this many wait
// for it: on this kind of machine waking a thread costs about as much as
// writing a piece, so each wake-up is given a batch.
constexpr std::size_t kBatchPieces = 4;
// The size of one write. Larger writes cost the kernel more here: it fills
// the page cache with larger (and harder to find) blocks of memory.
constexpr std::size_t kWriteBytes = std::size_t{64} << 10;
// Working memory of all decoders at once (Zstandard windows, bzip2 blocks).
constexpr std::size_t kDecoderBudget = std::size_t{24} << 20;
constexpr mode_t kImpliedFolderMode = 0755;
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Why a member could not be made: the error's text, and the system's error
// number when the system refused to make or write something below the
// target (0 for a fault of the payload, and for memory that cannot be had).
struct Failure {
    std::string text;
    int os_error = 0;

    Failure() = default;
    Failure(std::string text_) : text(std::move(text_)) {}
    bool empty() const { return text.empty(); }
};

Failure os_error(int err)
{
    Failure failure(std::strerror(err));
    failure.os_error = err;
    return failure;
}

// Memory the extraction could not have: the system's error ENOMEM, which
// the run's reason names as memory that ran out.
Failure out_of_memory()
{
    return os_error(ENOMEM);
}

// A decoder's error: memory the decoder could not have is the system's
// ENOMEM (its text kept for the log), any other the archive's.
Failure decoder_failure(const MemberDecoder &decoder, const std::string &error)
{
    Failure failure(error);
    if (decoder.ran_out_of_memory())
        failure.os_error = ENOMEM;
    return failure;
}

// Opens (creating when missing) the directory `name` below dirfd without
// following a symbolic link planted there.
Failure open_or_make_dir(int dirfd, const std::string &name, UniqueFd &out, bool &created)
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

Failure set_mode(int fd, mode_t mode)
{
    while (::fchmod(fd, mode) != 0) {
        if (errno != EINTR)
            return os_error(errno);
    }
    return {};
}

Failure write_all_at(int fd, const char *data, std::size_t len, std::uint64_t offset)
{
    while (len > 0) {
        ssize_t n = ::pwrite(fd, data, std::min(len, kWriteBytes), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return os_error(errno);
        }
        data += n;
        len -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

unsigned threads_to_use(unsigned asked)
{
    if (asked > 0)
        return asked;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int available = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    return std::clamp<unsigned>(static_cast<unsigned>(available), 1, ExtractionRun::kDefaultThreads);
}

// The folders and files below the target, made in archive order (by one
// thread at a time), and what was made, so that it can be undone. Members
// of one folder follow each other, so the walk from the top is made once
// per folder.
class Target {
public:
    explicit Target(int root) : m_root(root) {}

    Failure makeFolder(const std::vector<std::string> &parts, std::optional<mode_t> mode, std::size_t member)
    {
        UniqueFd dir;
        const std::size_t made_before = m_created.size();
        Failure failure = openFolder(parts, parts.size(), dir, member);
        if (!failure.empty() || !mode)
            return failure;
        // A folder made before this member gets its mode back when the
        // member is undone.
        const bool made_now = m_created.size() > made_before && m_created.back().path == join(parts, parts.size());
        struct stat st {};
        if (!made_now) {
            if (::fstat(dir.get(), &st) != 0)
                return os_error(errno);
            m_created.push_back({join(parts, parts.size()), Made::Kind::ModeOf, member, st.st_mode & 07777});
        }
        return set_mode(dir.get(), *mode);
    }

    // Whether an earlier member of this run made the file of this name.
    bool madeFile(const std::vector<std::string> &parts) const { return m_files.count(join(parts, parts.size())) > 0; }

    // Creates the member's file. A file that was there before the run is
    // never written into; one that an earlier member of the same name made
    // is replaced when asked (the later member wins): it is removed and
    // made anew, so that nothing still writing the earlier one reaches it.
    Failure createFile(const std::vector<std::string> &parts, std::size_t member, UniqueFd &file, bool replace = false)
    {
        std::string path;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i)
            path += parts[i] + "/";
        if (!m_folder.valid() || path != m_folderPath) {
            m_folder = UniqueFd();
            Failure failure = openFolder(parts, parts.size() - 1, m_folder, member);
            if (!failure.empty())
                return failure;
            m_folderPath = path;
        }
        if (replace && ::unlinkat(m_folder.get(), parts.back().c_str(), 0) != 0 && errno != ENOENT)
            return os_error(errno);
        file = UniqueFd(
            ::openat(m_folder.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!file.valid())
            return os_error(errno);
        m_created.push_back({path + parts.back(), Made::Kind::File, member});
        m_files.insert(path + parts.back());
        return {};
    }

    // Removes, newest first, what was made for the members from `member`
    // on (0: everything).
    void removeFrom(std::size_t member)
    {
        m_folder = UniqueFd();
        m_folderPath.clear();
        while (!m_created.empty() && m_created.back().member >= member) {
            remove(m_created.back());
            m_created.pop_back();
        }
    }

private:
    struct Made {
        enum class Kind { File, Folder, ModeOf };
        std::string path; // relative to the target
        Kind kind;
        std::size_t member;
        mode_t old_mode = 0; // ModeOf: the folder's mode before
    };

    static std::string join(const std::vector<std::string> &parts, std::size_t depth)
    {
        std::string relative;
        for (std::size_t i = 0; i < depth; ++i)
            relative += (i == 0 ? "" : "/") + parts[i];
        return relative;
    }

    void remove(const Made &made)
    {
        // Best effort: what cannot be put back stays as the run left it.
        if (made.kind == Made::Kind::ModeOf) {
            [[maybe_unused]] const int restored = ::fchmodat(m_root, made.path.c_str(), made.old_mode, 0);
        } else {
            ::unlinkat(m_root, made.path.c_str(), made.kind == Made::Kind::Folder ? AT_REMOVEDIR : 0);
        }
    }

    // Opens the folder of the first depth parts, making missing ones.
    Failure openFolder(const std::vector<std::string> &parts, std::size_t depth, UniqueFd &dir, std::size_t member)
    {
        dir = UniqueFd(::dup(m_root));
        if (!dir.valid())
            return os_error(errno);
        std::string relative;
        for (std::size_t i = 0; i < depth; ++i) {
            relative += (i == 0 ? "" : "/") + parts[i];
            UniqueFd sub;
            bool made = false;
            Failure failure = open_or_make_dir(dir.get(), parts[i], sub, made);
            if (!failure.empty())
                return failure;
            if (made) {
                m_created.push_back({relative, Made::Kind::Folder, member});
                failure = set_mode(sub.get(), kImpliedFolderMode);
                if (!failure.empty())
                    return failure;
            }
            dir = std::move(sub);
        }
        return {};
    }

    int m_root;
    std::vector<Made> m_created;
    std::unordered_set<std::string> m_files; // made by this run, relative to the target
    std::string m_folderPath;
    UniqueFd m_folder;
};

struct Job;

// One piece of a member's decoded data on its way to the thread that writes
// it.
struct PieceTask {
    std::unique_ptr<char[]> bytes;
    std::size_t seq = 0;
    std::uint64_t offset = 0;
    std::size_t length = 0;
    std::uint32_t crc = 0; // once written
    Failure failure;       // of its write
};

// One file member on its way: its data goes into the file in pieces, each
// with its CRC-32, possibly written by another thread.
struct Job {
    std::size_t member = 0;
    const ZipEntry *entry = nullptr;
    std::optional<mode_t> mode;
    UniqueFd file;
    std::vector<std::pair<std::uint32_t, std::size_t>> crcs; // per piece, in data order
    std::vector<PieceTask> queued;                           // decoded pieces waiting for their writer, in data order
    std::vector<PieceTask> batch;                            // the pieces its writer writes now
    std::size_t outstanding = 0;                             // pieces queued or being written, not yet written
    bool decoded = false;                                    // the decoding thread is done with it
    std::uint64_t failed_at = std::numeric_limits<std::uint64_t>::max(); // data offset of its first failure
    Failure failure;
    bool header_failed = false; // its local header could not be read
    bool writing = false;       // a thread writes its queued pieces, or has been called to
};

// A thread with nothing to do, waiting to be given a member's pieces to
// write (or to be told that the run is over). Each waits on its own
// condition, so that handing pieces over wakes exactly one thread.
struct Idler {
    std::condition_variable wake;
    Job *job = nullptr; // the member whose queued pieces it is to write
    bool released = false;
};

} // namespace

struct ExtractionRun::State {
    State(int fd, int root, const std::vector<ZipEntry> &entries, std::vector<MemberPlan> plans, unsigned threads)
        : fd(fd), entries(entries), plans(std::move(plans)), threads(threads_to_use(threads)), target(root)
    {
        free_pieces.reserve(this->threads + kSparePieces);
        done.resize(this->plans.size());
    }

    void work();
    // Takes the next member and makes its folder or file; a file member
    // comes back as a job to decode. False when no member is left.
    bool dispatch(std::unique_ptr<Job> &job);
    void decode(Job &job, MemberDecoder &decoder, std::unique_ptr<char[]> &piece);
    void decodeData(Job &job, MemberDecoder &decoder, std::unique_ptr<char[]> &piece, std::size_t &memory,
                    std::uint64_t &offset);
    // Queues a decoded piece for the job's writer (the mutex is held); an
    // idle thread is called once a batch of them is waiting.
    void share(Job &job, PieceTask task);
    std::unique_ptr<char[]> takePiece();
    // Calls an idle thread to write the job's queued pieces (the mutex is
    // held; there is an idle thread and no writer of the job).
    void callWriter(Job &job);
    // Writes the job's queued pieces until none is left; the caller has made
    // itself the job's one writer. The lock is held on entry and on return;
    // true when the job is then complete and the caller is to finish it.
    bool writeQueued(Job &job, std::unique_lock<std::mutex> &lock);
    void note(Job &job, std::size_t seq, std::uint64_t offset, std::size_t length, std::uint32_t crc,
              const Failure &failure);
    void decodeDone(Job &job);
    void finish(Job &job);
    // The member is done, one fewer in flight (the mutex is held); after the
    // last, the idle threads are let go.
    void memberDone(std::size_t member);
    // Waits until every member before this one is done. False when one of
    // them failed: this member is not to be made then.
    bool earlierMembersDone(std::size_t member);
    // Records a member's failure; the first in archive order counts.
    // before_data: the member failed before any of its data was read (its
    // local header), so nothing of it is left.
    void fail(std::size_t member, const Failure &failed, bool before_data = false);
    bool cancelled(std::size_t member) const { return member > failed_at.load(std::memory_order_relaxed); }
    // Raises a member's reservation of decoder memory from held to bytes
    // (at most the whole budget), waiting, with held given back meanwhile,
    // until the others' reservations leave room for it or there are none.
    void reserve(std::size_t &held, std::size_t bytes);
    void unreserve(std::size_t bytes);

    const int fd;
    const std::vector<ZipEntry> &entries;
    const std::vector<MemberPlan> plans;
    const unsigned threads;

    std::mutex dispatch_mutex; // next, target
    std::size_t next = 0;
    Target target;

    std::mutex mutex; // everything below
    std::vector<Job *> decoding;  // jobs not finished
    std::vector<Idler *> idlers;  // threads waiting for pieces to write
    std::condition_variable piece_freed;
    std::size_t piece_waiters = 0; // threads waiting for a free piece
    std::condition_variable memory_freed;
    std::vector<std::unique_ptr<char[]>> free_pieces;
    std::size_t pieces_made = 0;
    std::size_t in_flight = 0; // members taken and not finished
    std::vector<bool> done;    // per member
    std::size_t done_before = 0; // every member before this one is done
    std::condition_variable member_done;
    bool dispatch_over = false;
    std::size_t memory_used = 0;
    std::atomic<std::size_t> failed_at{kNone};
    Failure failure;
    bool failed_before_data = false;
};

ExtractionRun::ExtractionRun(int fd, int root, const std::vector<ZipEntry> &entries, std::vector<MemberPlan> plans,
                             unsigned threads)
    : m_state(std::make_unique<State>(fd, root, entries, std::move(plans), threads))
{
}

ExtractionRun::~ExtractionRun() = default;

bool ExtractionRun::run(std::string &error, int &error_number, std::string &member)
{
    State &s = *m_state;
    std::vector<std::thread> helpers;
    helpers.reserve(s.threads);
    {
        SignalsBlocked blocked;
        for (unsigned i = 1; i < s.threads; ++i) {
            try {
                helpers.emplace_back([&s] { s.work(); });
            } catch (const std::system_error &) {
                break; // fewer threads: the work is shared by those there are
            }
        }
    }
    s.work();
    for (std::thread &t : helpers)
        t.join();
    const std::size_t failed = s.failed_at.load();
    if (failed == kNone)
        return true;
    // Nothing of the members after the failing one is left, nor of the
    // failing one itself when it failed before its data.
    s.target.removeFrom(s.failed_before_data ? failed : failed + 1);
    error = s.failure.text;
    error_number = s.failure.os_error;
    member = s.entries[s.plans[failed].entry].name;
    return false;
}

void ExtractionRun::removeCreated()
{
    m_state->target.removeFrom(0);
}

// A thread of the run: takes the next member while there is one; then
// waits to be given pieces of members still being decoded to write; ends
// when every member is done.
void ExtractionRun::State::work()
{
    MemberDecoder decoder;
    std::unique_ptr<char[]> piece;
    Idler me;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (dispatch_over) {
                if (in_flight == 0)
                    return;
                idlers.push_back(&me);
                me.wake.wait(lock, [&me] { return me.job != nullptr || me.released; });
                if (me.job == nullptr)
                    return;
                Job &job = *std::exchange(me.job, nullptr);
                const bool last = writeQueued(job, lock);
                lock.unlock();
                if (last)
                    finish(job);
                continue;
            }
        }
        std::unique_ptr<Job> job;
        if (dispatch(job) && job)
            decode(*job.release(), decoder, piece);
    }
}

bool ExtractionRun::State::dispatch(std::unique_ptr<Job> &job)
{
    std::lock_guard<std::mutex> serial(dispatch_mutex);
    std::size_t member = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (dispatch_over)
            return false;
        if (next >= plans.size() || next > failed_at.load()) {
            dispatch_over = true;
            return false;
        }
        member = next++;
        ++in_flight;
    }
    const MemberPlan &plan = plans[member];
    Failure failure = plan.failure;
    try {
        if (failure.empty() && plan.is_folder) {
            failure = target.makeFolder(plan.parts, plan.mode, member);
        } else if (failure.empty()) {
            auto made = std::make_unique<Job>();
            // A later member of the same name replaces the earlier one once
            // all members before it are whole, as it would one after the
            // other.
            const bool replace = target.madeFile(plan.parts);
            if (replace && !earlierMembersDone(member)) {
                std::lock_guard<std::mutex> lock(mutex);
                memberDone(member);
                return true;
            }
            failure = target.createFile(plan.parts, member, made->file, replace);
            if (failure.empty()) {
                made->member = member;
                made->entry = &entries[plan.entry];
                made->mode = plan.mode;
                // Room for every piece there is, so that handing pieces
                // over never asks for memory.
                made->queued.reserve(threads + kSparePieces);
                made->batch.reserve(threads + kSparePieces);
                std::lock_guard<std::mutex> lock(mutex);
                decoding.push_back(made.get());
                job = std::move(made);
                return true;
            }
        }
    } catch (const std::bad_alloc &) {
        failure = out_of_memory();
    }
    if (!failure.empty())
        fail(member, failure);
    std::lock_guard<std::mutex> lock(mutex);
    memberDone(member);
    return true;
}

// Decodes the job's member piece by piece. Each piece is written by this
// thread, or handed to a thread that waits for work while more data
// follows. Memory that cannot be had fails the member. The decoder's
// working memory for the member is reserved as it asks for it (each
// Zstandard frame, bzip2's blocks) and given back once the decoder has
// given back what only this member needed.
void ExtractionRun::State::decode(Job &job, MemberDecoder &decoder, std::unique_ptr<char[]> &piece)
{
    std::size_t memory = 0;
    std::uint64_t offset = 0;
    try {
        decodeData(job, decoder, piece, memory, offset);
    } catch (const std::bad_alloc &) {
        std::lock_guard<std::mutex> lock(mutex);
        note(job, 0, offset, 0, 0, out_of_memory());
    }
    decoder.finish();
    unreserve(memory);
    decodeDone(job);
}

void ExtractionRun::State::decodeData(Job &job, MemberDecoder &decoder, std::unique_ptr<char[]> &piece,
                                      std::size_t &memory, std::uint64_t &offset)
{
    std::string error;
    const auto gate = [this, &memory](std::size_t bytes) { reserve(memory, bytes); };
    if (!decoder.start(fd, *job.entry, error, gate)) {
        std::lock_guard<std::mutex> lock(mutex);
        job.header_failed = true;
        note(job, 0, 0, 0, 0, decoder_failure(decoder, error));
        return;
    }
    for (std::size_t seq = 0; !cancelled(job.member); ++seq) {
        if (!piece)
            piece = takePiece();
        std::size_t filled = 0;
        std::ptrdiff_t n = 0;
        while (filled < kPieceBytes && (n = decoder.decode(piece.get() + filled, kPieceBytes - filled, error)) > 0)
            filled += static_cast<std::size_t>(n);
        bool shared = false;
        if (filled > 0) {
            std::lock_guard<std::mutex> lock(mutex);
            job.crcs.emplace_back(0, filled);
            // Once pieces go to a writer, all of them do: one writer at a
            // time per member.
            if (job.writing || !job.queued.empty() || (n > 0 && !idlers.empty())) {
                share(job, PieceTask{std::move(piece), seq, offset, filled, 0, {}});
                shared = true;
            }
        }
        if (!shared && filled > 0) {
            const std::uint32_t crc = zip_crc32(0, piece.get(), filled);
            const Failure failure = write_all_at(job.file.get(), piece.get(), filled, offset);
            std::lock_guard<std::mutex> lock(mutex);
            note(job, seq, offset, filled, crc, failure);
        }
        offset += filled;
        if (n < 0) {
            std::lock_guard<std::mutex> lock(mutex);
            note(job, seq, offset, 0, 0, decoder_failure(decoder, error));
        }
        if (n <= 0)
            break;
    }
}

void ExtractionRun::State::share(Job &job, PieceTask task)
{
    job.queued.push_back(std::move(task));
    ++job.outstanding;
    if (!job.writing && job.queued.size() >= kBatchPieces && !idlers.empty())
        callWriter(job);
}

// A free piece: one given back, a new one while there are fewer than the
// limit, else one freed by the writing of queued pieces: by a thread called
// for them, or here when no thread is idle.
std::unique_ptr<char[]> ExtractionRun::State::takePiece()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (!free_pieces.empty()) {
            std::unique_ptr<char[]> piece = std::move(free_pieces.back());
            free_pieces.pop_back();
            return piece;
        }
        if (pieces_made < threads + kSparePieces) {
            ++pieces_made;
            lock.unlock();
            return std::unique_ptr<char[]>(new char[kPieceBytes]);
        }
        const auto unwritten =
            std::find_if(decoding.begin(), decoding.end(), [](const Job *j) { return !j->writing && !j->queued.empty(); });
        if (unwritten != decoding.end()) {
            Job &job = **unwritten;
            if (idlers.empty()) {
                job.writing = true;
                if (writeQueued(job, lock)) {
                    lock.unlock();
                    finish(job);
                    lock.lock();
                }
                continue;
            }
            callWriter(job);
        }
        ++piece_waiters;
        piece_freed.wait(lock);
        --piece_waiters;
    }
}

void ExtractionRun::State::callWriter(Job &job)
{
    Idler *idler = idlers.back();
    idlers.pop_back();
    idler->job = &job;
    job.writing = true;
    idler->wake.notify_one();
}

bool ExtractionRun::State::writeQueued(Job &job, std::unique_lock<std::mutex> &lock)
{
    while (!job.queued.empty()) {
        job.batch.swap(job.queued);
        lock.unlock();
        for (PieceTask &task : job.batch) {
            if (!cancelled(job.member)) {
                task.crc = zip_crc32(0, task.bytes.get(), task.length);
                task.failure = write_all_at(job.file.get(), task.bytes.get(), task.length, task.offset);
            }
            // Each piece is given back as soon as it is written, so that
            // the decoding goes on while the rest of the batch is written; a
            // thread waiting for pieces is woken once a batch of them is
            // free.
            std::lock_guard<std::mutex> relock(mutex);
            note(job, task.seq, task.offset, task.length, task.crc, task.failure);
            free_pieces.push_back(std::move(task.bytes));
            --job.outstanding;
            if (piece_waiters > 0 && free_pieces.size() >= kBatchPieces)
                piece_freed.notify_all();
        }
        lock.lock();
        job.batch.clear();
        if (piece_waiters > 0)
            piece_freed.notify_all();
    }
    job.writing = false;
    return job.decoded && job.outstanding == 0;
}

// Records a piece's checksum and a failure at offset (the first in data
// order counts). The mutex is held.
void ExtractionRun::State::note(Job &job, std::size_t seq, std::uint64_t offset, std::size_t length, std::uint32_t crc,
                                const Failure &failure)
{
    if (length > 0)
        job.crcs[seq] = {crc, length};
    if (!failure.empty() && offset < job.failed_at) {
        job.failed_at = offset;
        job.failure = failure;
    }
}

// The job's data is all decoded: its pieces still queued are written here
// unless a writer has them.
void ExtractionRun::State::decodeDone(Job &job)
{
    bool last = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        job.decoded = true;
        if (!job.writing && !job.queued.empty()) {
            job.writing = true;
            last = writeQueued(job, lock);
        } else {
            last = job.outstanding == 0;
        }
    }
    if (last)
        finish(job);
}

// The member's data is all written: its checksum over the pieces in order,
// then its mode, then the file is closed. A failure is the member's.
void ExtractionRun::State::finish(Job &job)
{
    std::unique_ptr<Job> owned(&job);
    if (!cancelled(job.member)) {
        Failure failure = job.failure;
        if (failure.empty()) {
            std::uint32_t crc = 0;
            for (const auto &[piece_crc, length] : job.crcs)
                crc = static_cast<std::uint32_t>(crc32_combine(crc, piece_crc, static_cast<z_off_t>(length)));
            if (crc != job.entry->crc)
                failure = Failure(kZipChecksum);
        }
        if (failure.empty() && job.mode)
            failure = set_mode(job.file.get(), *job.mode);
        if (failure.empty() && ::close(job.file.release()) != 0)
            failure = os_error(errno);
        if (!failure.empty())
            fail(job.member, failure, job.header_failed);
    }
    job.file = UniqueFd();
    std::lock_guard<std::mutex> lock(mutex);
    decoding.erase(std::find(decoding.begin(), decoding.end(), &job));
    memberDone(job.member);
}

void ExtractionRun::State::memberDone(std::size_t member)
{
    done[member] = true;
    while (done_before < done.size() && done[done_before])
        ++done_before;
    member_done.notify_all();
    if (--in_flight > 0)
        return;
    for (Idler *idler : idlers) {
        idler->released = true;
        idler->wake.notify_one();
    }
    idlers.clear();
}

bool ExtractionRun::State::earlierMembersDone(std::size_t member)
{
    std::unique_lock<std::mutex> lock(mutex);
    member_done.wait(lock, [&] { return done_before >= member || failed_at.load() < member; });
    return failed_at.load() > member;
}

void ExtractionRun::State::fail(std::size_t member, const Failure &failed, bool before_data)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (member >= failed_at.load())
        return;
    failed_at.store(member);
    failure = failed;
    failed_before_data = before_data;
}

void ExtractionRun::State::reserve(std::size_t &held, std::size_t bytes)
{
    bytes = std::min(bytes, kDecoderBudget);
    if (bytes <= held)
        return;
    std::unique_lock<std::mutex> lock(mutex);
    memory_used -= std::exchange(held, 0);
    memory_freed.notify_all();
    memory_freed.wait(lock, [&] { return memory_used == 0 || memory_used + bytes <= kDecoderBudget; });
    memory_used += bytes;
    held = bytes;
}

void ExtractionRun::State::unreserve(std::size_t bytes)
{
    if (bytes == 0)
        return;
    std::lock_guard<std::mutex> lock(mutex);
    memory_used -= bytes;
    memory_freed.notify_all();
}
