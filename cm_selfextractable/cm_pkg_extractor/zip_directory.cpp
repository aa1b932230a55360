#include "cm_selfextractable/cm_pkg_extractor/zip_directory.h"

#include "cm_selfextractable/cm_common_utility/text_utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kLocator64Signature = 0x07064b50;
constexpr std::uint32_t kEntrySignature = 0x02014b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kLocator64Size = 20;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kEntrySize = 46;
constexpr std::size_t kLocalSize = 30; // a local header's fixed part
constexpr std::size_t kMaxComment = 0xFFFF;
// The directory is read in pieces of this size; one entry (header, name,
// extra field and comment) always fits.
constexpr std::size_t kDirectoryPiece = std::size_t{256} << 10;
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
constexpr std::uint8_t kSystemMsDos = 0;
constexpr std::uint8_t kSystemUnix = 3;
constexpr std::uint32_t kTypeBits = 0170000;
constexpr std::uint32_t kFolderType = 0040000;
constexpr std::uint32_t kFileType = 0100000;

// Reads exactly len bytes at offset; false with the error text (a short
// file is a missing directory).
bool read_at(int fd, unsigned char *buf, std::size_t len, std::uint64_t offset, std::string &error)
{
    std::size_t done = 0;
    while (done < len) {
        const ssize_t n = zip_pread(fd, buf + done, len - done, offset + done);
        if (n < 0) {
            error = std::strerror(errno);
            return false;
        }
        if (n == 0) {
            error = kZipNoDirectory;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Where the directory lies: its first byte, its length, and the shift to
// add to every local header offset.
struct DirectorySpan {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::uint64_t shift = 0;
    std::uint64_t count = 0; // members, as the end record says
};

// The end record of a Zip64 archive, through the locator just before the
// end record at end_pos. False when there is none or it does not hold up.
bool zip64_span(int fd, std::uint64_t locator_pos, std::uint64_t end_pos, DirectorySpan &span)
{
    unsigned char locator[kLocator64Size];
    std::string ignored;
    if (!read_at(fd, locator, sizeof locator, locator_pos, ignored) || zip_le32(locator) != kLocator64Signature ||
        zip_le32(locator + 4) != 0)
        return false;
    const std::uint64_t stated = zip_le64(locator + 8);
    // The record where the locator says; in an archive appended without
    // correcting its offsets (they count from the archive's own start), the
    // record right before the locator, and the difference is the shift.
    for (const std::uint64_t record_pos : {stated, locator_pos - std::min<std::uint64_t>(locator_pos, kEnd64Size)}) {
        unsigned char record[kEnd64Size];
        if (record_pos < stated || record_pos > locator_pos || locator_pos - record_pos < kEnd64Size ||
            !read_at(fd, record, sizeof record, record_pos, ignored) || zip_le32(record) != kEnd64Signature)
            continue;
        // One volume, the whole directory on it, ending before the record.
        const std::uint64_t shift = record_pos - stated;
        const std::uint64_t size = zip_le64(record + 40);
        const std::uint64_t stated_start = zip_le64(record + 48);
        if (zip_le32(record + 16) != 0 || zip_le32(record + 20) != 0 ||
            zip_le64(record + 24) != zip_le64(record + 32) || stated_start > stated || size > stated - stated_start ||
            end_pos < record_pos)
            return false;
        span = DirectorySpan{stated_start + shift, size, shift, zip_le64(record + 32)};
        return true;
    }
    return false;
}

// The end record found at pos (absolute) in the tail read into buf: a
// record whose numbers hold up. An archive appended without correcting its
// offsets has its directory right before the end record all the same.
bool end_record_span(int fd, const unsigned char *p, std::uint64_t pos, DirectorySpan &span)
{
    if (pos >= kLocator64Size && zip64_span(fd, pos - kLocator64Size, pos, span))
        return true;
    if (zip_le16(p + 4) != 0 || zip_le16(p + 6) != 0 || zip_le16(p + 8) != zip_le16(p + 10))
        return false;
    const std::uint64_t size = zip_le32(p + 12);
    const std::uint64_t offset = zip_le32(p + 16);
    if (offset + size > pos)
        return false;
    span = DirectorySpan{pos - size, size, pos - size - offset, zip_le16(p + 10)};
    return true;
}

// The directory's bytes, read piece by piece (all at once when it is
// small, as it is in a package).
class DirectoryReader {
public:
    DirectoryReader(int fd, const DirectorySpan &span)
        : fd_(fd), next_(span.start), end_(span.start + span.size),
          size_(static_cast<std::size_t>(std::min<std::uint64_t>(span.size, kDirectoryPiece)))
    {
    }

    bool at_end() const { return held_ == 0 && next_ == end_; }

    // Makes n bytes available at data(); false with error when the
    // directory ends first or cannot be read.
    bool need(std::size_t n, std::string &error)
    {
        if (held_ >= n)
            return true;
        if (n > size_ || n - held_ > end_ - next_) {
            error = kZipBadDirectory;
            return false;
        }
        if (!buf_)
            buf_.reset(new unsigned char[size_]);
        std::memmove(buf_.get(), buf_.get() + pos_, held_);
        pos_ = 0;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size_ - held_, end_ - next_));
        if (!read_at(fd_, buf_.get() + held_, want, next_, error))
            return false;
        held_ += want;
        next_ += want;
        return true;
    }
    const unsigned char *data() const { return buf_.get() + pos_; }
    void consume(std::size_t n)
    {
        pos_ += n;
        held_ -= n;
    }

private:
    int fd_;
    std::uint64_t next_;
    std::uint64_t end_;
    std::size_t size_;
    std::unique_ptr<unsigned char[]> buf_;
    std::size_t pos_ = 0;
    std::size_t held_ = 0;
};

// The 64-bit sizes and offset of a Zip64 extra field, for each field the
// entry marks as stored there. False when one is missing.
bool apply_zip64_extra(const unsigned char *extra, std::size_t len, ZipEntry &e, std::uint64_t &offset)
{
    std::uint64_t *fields[] = {&e.size, &e.packed_size, &offset};
    for (std::size_t at = 0; at + 4 <= len;) {
        const std::uint16_t id = zip_le16(extra + at);
        const std::size_t size = zip_le16(extra + at + 2);
        at += 4;
        if (size > len - at)
            break;
        if (id == 0x0001) {
            std::size_t used = 0;
            for (std::uint64_t *field : fields) {
                if (*field != kMax32)
                    continue;
                if (size - used < 8)
                    return false;
                *field = zip_le64(extra + at + used);
                used += 8;
            }
            return true;
        }
        at += size;
    }
    return e.size != kMax32 && e.packed_size != kMax32 && offset != kMax32;
}

const char *refusal_of(const ZipEntry &e)
{
    if (e.flags & (kFlagEncrypted | kFlagStrongEncryption))
        return kZipEncrypted;
    switch (e.method) {
    case kZipStored:
    case kZipDeflate:
    case kZipBzip2:
    case kZipZstd:
        return nullptr;
    default:
        return kZipUnsupportedMethod;
    }
}

} // namespace

std::string zip_refusal_text(const ZipEntry &entry)
{
    if (entry.refusal != kZipUnsupportedMethod)
        return entry.refusal != nullptr ? entry.refusal : "";
    return std::string(entry.refusal) + " (member " + quoted_name(entry.name) + ", method " +
           std::to_string(entry.method) + ")";
}

namespace {

// One directory entry, the reader standing on its signature.
bool read_entry(DirectoryReader &in, const DirectorySpan &span, ZipEntry &e, std::string &error)
{
    if (!in.need(kEntrySize, error))
        return false;
    const unsigned char *p = in.data();
    if (zip_le32(p) != kEntrySignature) {
        error = kZipBadDirectory;
        return false;
    }
    const std::uint8_t system = static_cast<std::uint8_t>(zip_le16(p + 4) >> 8);
    e.flags = zip_le16(p + 8);
    e.method = zip_le16(p + 10);
    e.crc = zip_le32(p + 16);
    e.packed_size = zip_le32(p + 20);
    e.size = zip_le32(p + 24);
    const std::size_t name_len = zip_le16(p + 28);
    const std::size_t extra_len = zip_le16(p + 30);
    const std::size_t comment_len = zip_le16(p + 32);
    const std::uint32_t attributes = zip_le32(p + 38);
    std::uint64_t offset = zip_le32(p + 42);
    const std::size_t whole = kEntrySize + name_len + extra_len + comment_len;
    if (!in.need(whole, error))
        return false;
    p = in.data();
    e.name.assign(reinterpret_cast<const char *>(p + kEntrySize), name_len);
    if (!apply_zip64_extra(p + kEntrySize + name_len, extra_len, e, offset) || offset >= span.start ||
        offset + span.shift >= span.start) {
        error = kZipBadDirectory;
        return false;
    }
    in.consume(whole);
    e.header_offset = offset + span.shift;
    const bool slash = !e.name.empty() && e.name.back() == '/';
    e.mode = zip_member_mode(system, attributes, slash);
    if ((e.mode & kTypeBits) == kFolderType && !slash)
        e.name.push_back('/');
    e.is_directory = !e.name.empty() && e.name.back() == '/';
    e.refusal = refusal_of(e);
    return true;
}

// Where each member's data must end: before the next local header in file
// order, the last one's before the directory. A member takes at least its
// local header's fixed part and its compressed data; members whose spans
// cross (one member's data named again by other entries, a member reaching
// into the next one or into the directory) are refused, every one of them,
// before anything of theirs is decoded.
void bound_members(std::vector<ZipEntry> &entries, std::uint64_t directory_start)
{
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&entries](std::size_t a, std::size_t b) {
        return entries[a].header_offset < entries[b].header_offset;
    });
    std::uint64_t limit = directory_start;
    for (std::size_t k = order.size(); k-- > 0;) {
        ZipEntry &e = entries[order[k]];
        if (k + 1 < order.size() && entries[order[k + 1]].header_offset > e.header_offset)
            limit = entries[order[k + 1]].header_offset;
        e.data_limit = limit;
    }
    std::uint64_t reach = 0; // the furthest end of a member so far
    ZipEntry *reaching = nullptr;
    for (const std::size_t index : order) {
        ZipEntry &e = entries[index];
        const std::uint64_t end =
            e.header_offset + std::min<std::uint64_t>(e.packed_size, directory_start) + kLocalSize;
        if (reaching != nullptr && e.header_offset < reach) {
            e.refusal = kZipOverlap;
            reaching->refusal = kZipOverlap;
        }
        if (end > directory_start)
            e.refusal = kZipOverlap;
        if (end > reach) {
            reach = end;
            reaching = &e;
        }
    }
}

// The members of the directory at span; false with the error when an
// entry is damaged or there is none.
bool read_entries(int fd, const DirectorySpan &span, std::vector<ZipEntry> &entries, std::string &error)
{
    entries.clear();
    DirectoryReader in(fd, span);
    entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(span.count, span.size / kEntrySize)));
    while (!in.at_end()) {
        ZipEntry e;
        if (!read_entry(in, span, e, error)) {
            entries.clear();
            return false;
        }
        entries.push_back(std::move(e));
    }
    if (entries.empty()) {
        // An archive without members is no payload (nor is an end record
        // that happens to stand in the program's last bytes).
        error = kZipNoDirectory;
        return false;
    }
    bound_members(entries, span.start);
    return true;
}

} // namespace

ssize_t zip_pread(int fd, void *buf, std::size_t len, std::uint64_t offset)
{
    for (;;) {
        const ssize_t n = ::pread(fd, buf, len, static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

std::uint32_t zip_member_mode(std::uint8_t system, std::uint32_t attributes, bool name_is_folder)
{
    std::uint32_t mode = 0;
    if (system == kSystemUnix) {
        mode = attributes >> 16;
    } else if (system == kSystemMsDos) {
        mode = (attributes & 0x10) ? (kFolderType | 0775) : (kFileType | 0664);
        if (attributes & 0x01)
            mode &= 0555; // read-only (the file type goes with the write bits)
    }
    if (mode == 0)
        mode = name_is_folder ? (kFolderType | 0775) : (kFileType | 0664);
    else if ((mode & kTypeBits) == 0)
        mode |= name_is_folder ? (kFolderType | 0111) : kFileType;
    if ((mode & kTypeBits) != kFolderType && name_is_folder)
        mode = (mode & ~kTypeBits) | kFolderType | 0111;
    return mode;
}

bool read_zip_directory(int fd, std::vector<ZipEntry> &entries, std::string &error)
{
    entries.clear();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = std::strerror(errno);
        return false;
    }
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    // The end record is searched for in the file's last bytes, last first:
    // the last kShortTail bytes first (an archive without a long comment),
    // then as far back as a comment can reach. The first record whose
    // directory reads and lists members is the archive's (a comment can
    // hold something that looks like an end record); the first one's
    // failure is the one reported.
    constexpr std::size_t kShortTail = 1024;
    std::string first_error;
    std::size_t searched = 0; // bytes before the end already searched
    for (std::size_t reach : {kShortTail, kEndSize + kMaxComment}) {
        const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, reach));
        if (tail < kEndSize || tail <= searched)
            break;
        std::unique_ptr<unsigned char[]> buf(new unsigned char[tail]);
        const std::uint64_t base = file_size - tail;
        if (!read_at(fd, buf.get(), tail, base, error))
            return false;
        for (std::size_t i = std::min(tail - kEndSize + 1, tail - searched); i-- > 0;) {
            DirectorySpan span;
            if (buf[i] != 'P' || zip_le32(buf.get() + i) != kEndSignature ||
                !end_record_span(fd, buf.get() + i, base + i, span))
                continue;
            if (read_entries(fd, span, entries, error))
                return true;
            if (first_error.empty())
                first_error = error;
        }
        searched = tail;
    }
    error = first_error.empty() ? kZipNoDirectory : first_error;
    return false;
}
