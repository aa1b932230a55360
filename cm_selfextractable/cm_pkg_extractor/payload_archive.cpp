#include "cm_selfextractable/cm_pkg_extractor/payload_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr const char *kUnsupportedMethod = "unsupported Zip archive: Compression method not supported";
constexpr const char *kEncrypted = "unsupported Zip archive: Encrypted files are not supported";
constexpr const char *kLargerThanDeclared = "invalid Zip archive: Member data larger than its declared size";
constexpr const char *kOutOfOrder = "invalid Zip archive: Member data out of order";
constexpr const char *kTooLargeToReadWhole = "unsupported Zip archive: Member too large to be read whole";
constexpr const char *kClosed = "invalid Zip archive: archive is closed";

} // namespace

// Positioned reads over the descriptor: the file offset of the shared
// descriptor is never moved. One buffer of kReadSize serves every read, so
// a stored member's data reaches the caller straight from it. A read right
// after a seek or skip is small (reading headers only skips from member to
// member); reads that follow each other double up to kReadSize.
struct PayloadArchive::Source {
    int fd = -1;
    std::int64_t pos = 0;
    std::int64_t size = 0;
    std::size_t next_read = kFirstRead;
    std::unique_ptr<char[]> buf = std::make_unique<char[]>(PayloadArchive::kReadSize);

    static constexpr std::size_t kFirstRead = 4 * 1024;

    void moved() { next_read = kFirstRead; }
};

// What the reader knows about the member it stands on.
struct PayloadArchive::Current {
    bool active = false;           // a member was read by next()
    std::uint64_t declared = 0;    // declared uncompressed size
    std::uint64_t delivered = 0;   // bytes handed out so far
    const char *refusal = nullptr;  // the member's data must not be decoded
    std::string failure;           // a data error ended this member
    bool is_link = false;          // data is link_text, handed out once
    bool link_given = false;
    std::string link_text;
    const char *pending = nullptr;  // rest of a piece that read() has not copied yet
    std::size_t pending_size = 0;
};

la_ssize_t PayloadArchive::cb_read(archive *a, void *data, const void **out)
{
    auto *s = static_cast<Source *>(data);
    for (;;) {
        ssize_t n = ::pread(s->fd, s->buf.get(), s->next_read, s->pos);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            archive_set_error(a, errno, "%s", std::strerror(errno));
            return -1;
        }
        s->pos += n;
        s->next_read = std::min(s->next_read * 2, kReadSize);
        *out = s->buf.get();
        return n;
    }
}

la_int64_t PayloadArchive::cb_seek(archive *, void *data, la_int64_t offset, int whence)
{
    auto *s = static_cast<Source *>(data);
    std::int64_t base = 0;
    if (whence == SEEK_CUR)
        base = s->pos;
    else if (whence == SEEK_END)
        base = s->size;
    std::int64_t target = base + offset;
    if (target < 0)
        return ARCHIVE_FATAL;
    if (target != s->pos)
        s->moved();
    s->pos = target;
    return target;
}

la_int64_t PayloadArchive::cb_skip(archive *, void *data, la_int64_t request)
{
    auto *s = static_cast<Source *>(data);
    if (request <= 0)
        return 0;
    std::int64_t room = s->size > s->pos ? s->size - s->pos : 0;
    std::int64_t step = request < room ? request : room;
    s->pos += step;
    s->moved();
    return step;
}

namespace {

// Member names are UTF-8 (or converted to it); libarchive converts them to
// the current locale's character set, so the reading thread works in a
// UTF-8 locale while it reads headers, whatever the process locale is.
class Utf8LocaleScope {
public:
    Utf8LocaleScope()
    {
        static locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (utf8 != static_cast<locale_t>(0))
            previous_ = ::uselocale(utf8);
    }
    ~Utf8LocaleScope()
    {
        if (previous_ != static_cast<locale_t>(0))
            ::uselocale(previous_);
    }
    Utf8LocaleScope(const Utf8LocaleScope &) = delete;
    Utf8LocaleScope &operator=(const Utf8LocaleScope &) = delete;

private:
    locale_t previous_ = static_cast<locale_t>(0);
};

bool contains(const char *text, const char *part)
{
    return text != nullptr && std::strstr(text, part) != nullptr;
}

// Maps a libarchive error onto the texts the package program reports.
std::string map_error(archive *a)
{
    const char *msg = archive_error_string(a);
    int err = archive_errno(a);
    if (msg == nullptr)
        msg = "";
    if (contains(msg, "Unrecognized archive format") || contains(msg, "central directory"))
        return "invalid Zip archive: Could not find central directory end";
    if (contains(msg, "bad CRC"))
        return "invalid Zip archive: Invalid checksum";
    if (contains(msg, "ncrypt") || contains(msg, "assphrase"))
        return kEncrypted;
    if (contains(msg, "compression method") || contains(msg, "Unsupported"))
        return kUnsupportedMethod;
    if (contains(msg, "Truncated") || contains(msg, "wrong size") || contains(msg, "premature") ||
        contains(msg, "Premature"))
        return "invalid Zip archive: Truncated member data";
    if (err > 0 &&
        std::strcmp(msg, std::strerror(err)) == 0)
        return msg;  // operating-system error text
    if (*msg == '\0')
        return "invalid Zip archive: Unknown error";
    return std::string("invalid Zip archive: ") + msg;
}

// libarchive names the compression method of the member it stands on in
// the format name ("ZIP 2.0 (deflation)"); only the four methods of a
// package are taken.
bool supported_method(const char *format_name)
{
    static const char *const kTaken[] = {"(uncompressed)", "(deflation)", "(bzip)", "(zstd)"};
    if (format_name == nullptr)
        return false;
    const char *open = std::strrchr(format_name, '(');
    if (open == nullptr)
        return false;
    for (const char *name : kTaken)
        if (std::strcmp(open, name) == 0)
            return true;
    return false;
}

} // namespace

PayloadArchive::PayloadArchive(int fd)
    : fd_(fd), source_(std::make_unique<Source>()), current_(std::make_unique<Current>())
{
}

PayloadArchive::~PayloadArchive()
{
    if (ar_ != nullptr)
        archive_read_free(ar_);
}

bool PayloadArchive::reopen(std::string &error)
{
    Utf8LocaleScope utf8;
    if (ar_ != nullptr) {
        archive_read_free(ar_);
        ar_ = nullptr;
    }
    *current_ = Current{};
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        error = std::strerror(errno);
        return false;
    }
    source_->fd = fd_;
    source_->pos = 0;
    source_->moved();
    source_->size = st.st_size;

    ar_ = archive_read_new();
    if (ar_ == nullptr) {
        error = std::strerror(ENOMEM);
        return false;
    }
    archive_read_support_format_zip_seekable(ar_);
    archive_read_set_read_callback(ar_, cb_read);
    archive_read_set_seek_callback(ar_, cb_seek);
    archive_read_set_skip_callback(ar_, cb_skip);
    archive_read_set_callback_data(ar_, source_.get());
    if (archive_read_open1(ar_) != ARCHIVE_OK) {
        error = map_error(ar_);
        archive_read_free(ar_);
        ar_ = nullptr;
        return false;
    }
    return true;
}

std::unique_ptr<PayloadArchive> PayloadArchive::open(int fd, std::string &error)
{
    if (fd < 0) {
        error = std::strerror(EBADF);
        return nullptr;
    }
    std::unique_ptr<PayloadArchive> pa(new PayloadArchive(fd));
    if (!pa->reopen(error))
        return nullptr;
    return pa;
}

// Records what the member's data may be: a link's text (libarchive hands
// it over as the link target, not as data), or refused outright.
void PayloadArchive::start_member(archive_entry *entry, PayloadMember &member)
{
    Current &c = *current_;
    c = Current{};
    c.active = true;
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
        c.declared = static_cast<std::uint64_t>(archive_entry_size(entry));
    if (archive_entry_filetype(entry) == AE_IFLNK) {
        const char *text = archive_entry_symlink(entry);
        c.is_link = true;
        c.link_text = text != nullptr ? text : "";
        c.declared = c.link_text.size();
    } else if (archive_entry_is_data_encrypted(entry)) {
        c.refusal = kEncrypted;
    } else if (!supported_method(archive_format_name(ar_))) {
        c.refusal = kUnsupportedMethod;
    }
    const char *name = archive_entry_pathname(entry);
    member.name = name != nullptr ? name : "";
    member.size = c.declared;
    member.is_directory = !member.name.empty() && member.name.back() == '/';
    member.permissions = archive_entry_mode(entry) & 07777;
}

int PayloadArchive::next(PayloadMember &member, std::string &error)
{
    if (ar_ == nullptr) {
        error = kClosed;
        return -1;
    }
    Utf8LocaleScope utf8;
    current_->active = false;
    archive_entry *entry = nullptr;
    int r = archive_read_next_header(ar_, &entry);
    if (r == ARCHIVE_EOF)
        return 0;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
        error = map_error(ar_);
        return -1;
    }
    start_member(entry, member);
    return 1;
}

bool PayloadArchive::readable(std::string &error) const
{
    if (current_->refusal == nullptr)
        return true;
    error = current_->refusal;
    return false;
}

// One decoded piece from libarchive, checked against the declared size.
int PayloadArchive::next_block(const void *&data, std::size_t &size, std::string &error)
{
    Current &c = *current_;
    for (;;) {
        const void *block = nullptr;
        std::size_t n = 0;
        la_int64_t offset = 0;
        int r = archive_read_data_block(ar_, &block, &n, &offset);
        if (r == ARCHIVE_EOF)
            return 0;
        if (r == ARCHIVE_RETRY)
            continue;
        if (r != ARCHIVE_OK) {
            // Warnings at the end of a member (size or CRC mismatch) and
            // failures are both read errors.
            error = map_error(ar_);
            return -1;
        }
        if (n == 0)
            continue;
        if (offset < 0 || static_cast<std::uint64_t>(offset) != c.delivered) {
            error = kOutOfOrder;
            return -1;
        }
        if (n > c.declared - c.delivered) {
            error = kLargerThanDeclared;
            return -1;
        }
        c.delivered += n;
        data = block;
        size = n;
        return 1;
    }
}

int PayloadArchive::read_block(const void *&data, std::size_t &size, std::string &error)
{
    Current &c = *current_;
    if (ar_ == nullptr || !c.active) {
        error = kClosed;
        return -1;
    }
    if (!c.failure.empty() || c.refusal != nullptr) {
        error = c.refusal != nullptr ? c.refusal : c.failure;
        return -1;
    }
    if (c.pending_size > 0) {
        data = c.pending;
        size = c.pending_size;
        c.pending_size = 0;
        return 1;
    }
    if (c.is_link) {
        if (c.link_given || c.link_text.empty())
            return 0;
        c.link_given = true;
        data = c.link_text.data();
        size = c.link_text.size();
        return 1;
    }
    int r = next_block(data, size, error);
    if (r < 0)
        c.failure = error;
    return r;
}

ssize_t PayloadArchive::read(void *buf, std::size_t len, std::string &error)
{
    Current &c = *current_;
    if (c.pending_size == 0) {
        const void *data = nullptr;
        std::size_t size = 0;
        int r = read_block(data, size, error);
        if (r <= 0)
            return r;
        c.pending = static_cast<const char *>(data);
        c.pending_size = size;
    }
    std::size_t n = std::min(len, c.pending_size);
    std::memcpy(buf, c.pending, n);
    c.pending += n;
    c.pending_size -= n;
    return static_cast<ssize_t>(n);
}

bool PayloadArchive::read_all(std::string &out, std::string &error)
{
    out.clear();
    if (current_->active && current_->declared > kMaxWholeMember) {
        error = kTooLargeToReadWhole;
        return false;
    }
    out.reserve(current_->declared);
    for (;;) {
        const void *data = nullptr;
        std::size_t size = 0;
        int r = read_block(data, size, error);
        if (r < 0) {
            out.clear();
            return false;
        }
        if (r == 0)
            return true;
        out.append(static_cast<const char *>(data), size);
    }
}

int PayloadArchive::find(const std::string &name, PayloadMember &member, std::string &error)
{
    if (!reopen(error))
        return -1;
    for (;;) {
        int r = next(member, error);
        if (r <= 0) {
            if (r == 0)
                error = kZipFileNotFound;
            return r;
        }
        if (member.name == name)
            return 1;
    }
}

bool PayloadArchive::list(std::vector<std::string> &names, std::string &error)
{
    if (!reopen(error))
        return false;
    PayloadMember m;
    for (;;) {
        int r = next(m, error);
        if (r < 0)
            return false;
        if (r == 0)
            return true;
        names.push_back(m.name);
    }
}
