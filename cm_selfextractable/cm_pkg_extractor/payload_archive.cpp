/*
 * Reads the ZIP members appended to a program file, front to back or by name, over a shared list
 * of directory entries. open() gets that list, from a process-wide copy when the descriptor is the
 * running program's file, and each archive then keeps its own position in it. next() and find()
 * only move that position; decoding starts with the first read() of a member. Reading until read()
 * returns 0 is what brings the CRC check, so a caller that stops earlier has unchecked data.
 */
#include "cm_selfextractable/cm_pkg_extractor/payload_archive.h"

#include "cm_selfextractable/cm_pkg_extractor/member_decoder.h"
#include "cm_selfextractable/cm_pkg_extractor/member_name.h"
#include "cm_selfextractable/cm_pkg_extractor/program_image.h"
#include "cm_selfextractable/cm_pkg_extractor/zip_directory.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

namespace {

constexpr const char *kTooLargeToReadWhole = "unsupported Zip archive: Member too large to be read whole";
constexpr const char *kNoMember = "invalid Zip archive: No member";
constexpr const char *kNoPayload = "The package file carries no payload (it is the package program alone).";
constexpr std::uint64_t kFirstWholeRead = std::uint64_t{64} << 10;
// Position before the first member. Being the largest size_t, it also fails every "index < size"
// test, so one comparison covers both "not started" and "past the end".
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// The directory of the running program's own file, read once per process:
// the free-space check, the manifest, the version texts and the extraction
// each open the archive. The system lets nobody write to a program file
// while it runs, so what was read stays true; the key (the file and its
// size and times) still makes any other file be read anew.
struct OwnDirectory {
    // Guards the fields below; open() holds it while it compares, reads and copies the pointer.
    std::mutex mutex;
    bool looked_up = false;
    struct stat program {}; // the running program's file
    // State of the file when entries was read; set only together with entries, after a successful
    // read.
    struct stat read_from {};
    std::shared_ptr<const std::vector<ZipEntry>> entries;

    static bool same_file(const struct stat &a, const struct stat &b)
    {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }
    // The change time is compared too, since a modification time can be set back after a write.
    static bool same_state(const struct stat &a, const struct stat &b)
    {
        return same_file(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
               a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
               a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
    }
    bool is_program(const struct stat &st)
    {
        // A failed lookup leaves looked_up false, so the next call tries again.
        if (!looked_up)
            looked_up = ::stat("/proc/self/exe", &program) == 0;
        return looked_up && S_ISREG(st.st_mode) && same_file(st, program);
    }
};

OwnDirectory &own_directory()
{
    static OwnDirectory kept;
    return kept;
}

std::shared_ptr<const std::vector<ZipEntry>> read_directory(int fd, std::string &error)
{
    auto entries = std::make_shared<std::vector<ZipEntry>>();
    if (!read_zip_directory(fd, *entries, error))
        return nullptr;
    return entries;
}

} // namespace

// The member the reader stands on, and its data so far.
struct PayloadArchive::Current {
    std::size_t index = kNone;
    bool decoding = false; // the decoder has started on this member
    bool ended = false;    // all of its data was read and checked
    // Kept so that further reads of the member repeat the same error instead of going on with a
    // broken decoder.
    std::string failure;   // a data error ended this member
    std::uint32_t crc = 0;
    MemberDecoder decoder;
};

PayloadArchive::PayloadArchive(int fd, std::shared_ptr<const std::vector<ZipEntry>> entries)
    : fd_(fd), entries_(std::move(entries)), current_(std::make_unique<Current>())
{
}

PayloadArchive::~PayloadArchive() = default;

std::unique_ptr<PayloadArchive> PayloadArchive::open(int fd, std::string &error)
{
    if (fd < 0) {
        error = std::strerror(EBADF);
        return nullptr;
    }
    struct stat st {};
    OwnDirectory &kept = own_directory();
    std::lock_guard<std::mutex> lock(kept.mutex);
    // When fstat fails the descriptor counts as a foreign file and its directory is read without
    // touching the kept one.
    const bool own = ::fstat(fd, &st) == 0 && kept.is_program(st);
    // The lock stays held during the read, so a second thread opening the program file waits and
    // then finds the list ready.
    if (!own || !kept.entries || !OwnDirectory::same_state(st, kept.read_from)) {
        std::shared_ptr<const std::vector<ZipEntry>> entries = read_directory(fd, error);
        if (!entries)
            return nullptr;
        if (!own)
            return std::unique_ptr<PayloadArchive>(new PayloadArchive(fd, std::move(entries)));
        kept.read_from = st;
        // Archives opened earlier hold their own reference, so replacing the list here doesn't
        // invalidate theirs.
        kept.entries = std::move(entries);
    }
    return std::unique_ptr<PayloadArchive>(new PayloadArchive(fd, kept.entries));
}

const std::vector<ZipEntry> &PayloadArchive::entries() const
{
    return *entries_;
}

void PayloadArchive::select(std::size_t index, PayloadMember &member)
{
    Current &c = *current_;
    c.index = index;
    // Makes the next read() start the decoder anew, even when the same member is selected again.
    c.decoding = false;
    c.ended = false;
    c.failure.clear();
    c.crc = 0;
    const ZipEntry &e = (*entries_)[index];
    member.name = e.name;
    member.size = e.size;
    member.is_directory = e.is_directory;
    // Drops the file type bits: 0100755 becomes 0755.
    member.permissions = static_cast<mode_t>(e.mode & 07777);
}

int PayloadArchive::next(PayloadMember &member, std::string &)
{
    const std::size_t index = current_->index == kNone ? 0 : current_->index + 1;
    if (index >= entries_->size()) {
        // Parks the position at the end, so read() reports no member and further calls keep
        // returning 0.
        current_->index = entries_->size();
        return 0;
    }
    select(index, member);
    return 1;
}

bool PayloadArchive::readable(std::string &error) const
{
    const std::size_t index = current_->index;
    // With no member selected this returns true; read() is what reports that case.
    if (index >= entries_->size() || (*entries_)[index].refusal == nullptr)
        return true;
    error = zip_refusal_text((*entries_)[index]);
    return false;
}

ssize_t PayloadArchive::read(void *buf, std::size_t len, std::string &error)
{
    Current &c = *current_;
    if (c.index >= entries_->size()) {
        error = kNoMember;
        return -1;
    }
    if (!c.failure.empty()) {
        error = c.failure;
        return -1;
    }
    if (c.ended || len == 0)
        return 0;
    const ZipEntry &e = (*entries_)[c.index];
    if (!c.decoding) {
        if (!c.decoder.start(fd_, e, c.failure)) {
            error = c.failure;
            return -1;
        }
        c.decoding = true;
    }
    const std::ptrdiff_t n = c.decoder.decode(static_cast<char *>(buf), len, c.failure);
    if (n < 0) {
        error = c.failure;
        return -1;
    }
    // The end of the data is the first moment the running CRC covers the whole member.
    if (n == 0) {
        if (c.crc != e.crc) {
            c.failure = kZipChecksum;
            error = c.failure;
            return -1;
        }
        c.ended = true;
        return 0;
    }
    c.crc = zip_crc32(c.crc, buf, static_cast<std::size_t>(n));
    return static_cast<ssize_t>(n);
}

// Collects what read() still has to give, so it must be called before any other read of the member
// to get it whole. On failure out is left empty.
bool PayloadArchive::read_all(std::string &out, std::string &error)
{
    out.clear();
    const std::size_t index = current_->index;
    if (index < entries_->size() && (*entries_)[index].size > kMaxWholeMember) {
        error = kTooLargeToReadWhole;
        return false;
    }
    // Grown as the data comes (a declared size is only a claim), starting
    // with room for all of a small member and the byte that would show it
    // larger than declared.
    const std::uint64_t declared = index < entries_->size() ? (*entries_)[index].size : 0;
    // For a declared size of 100 this makes 101 bytes: the first 100 may fill at once, and the
    // spare byte lets the next read() see the end without growing. A declared 200000 starts at
    // 65536 and doubles to 131072, then 262144.
    out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(declared + 1, kFirstWholeRead)));
    std::size_t filled = 0;
    for (;;) {
        // There must be room before each read(): a length of 0 returns 0, which would pass for the
        // member's end.
        if (filled == out.size())
            out.resize(out.size() * 2);
        const ssize_t n = read(out.data() + filled, out.size() - filled, error);
        if (n < 0) {
            out.clear();
            return false;
        }
        if (n == 0) {
            out.resize(filled);
            return true;
        }
        filled += static_cast<std::size_t>(n);
    }
}

int PayloadArchive::find(const std::string &name, PayloadMember &member, std::string &error)
{
    const std::optional<std::string> wanted = normal_member_name(name);
    // Walks backwards so the last match wins: with "./Version.txt" at 0 and "Version.txt" at 3,
    // entry 3 is selected. A name without a usable normal form skips the loop. When nothing
    // matches, the position stays where it was.
    for (std::size_t i = entries_->size(); wanted && !wanted->empty() && i-- > 0;) {
        const ZipEntry &e = (*entries_)[i];
        if (!e.is_directory && normal_member_name(e.name) == wanted) {
            select(i, member);
            return 1;
        }
    }
    error = kZipFileNotFound;
    return 0;
}

// Appends to names without clearing it first.
bool PayloadArchive::list(std::vector<std::string> &names, std::string &)
{
    for (const ZipEntry &e : *entries_)
        names.push_back(e.name);
    return true;
}

std::string unreadable_payload_line(int fd, const std::string &reader_error)
{
    struct stat st {};
    const std::optional<std::uint64_t> program_end = program_image_end(fd);
    // Compared before the reader's error is looked at, because a program with nothing after it
    // would otherwise be reported as damaged.
    if (program_end && ::fstat(fd, &st) == 0 && *program_end == static_cast<std::uint64_t>(st.st_size))
        return kNoPayload;
    std::string why;
    if (reader_error == kZipNoDirectory)
        why = "its ZIP directory is missing";
    else if (reader_error == kZipBadDirectory)
        why = "its ZIP directory is damaged";
    else
        why = "reading it failed: " + reader_error;
    return "The package file is damaged or incomplete (" + why + "); download it again.";
}
