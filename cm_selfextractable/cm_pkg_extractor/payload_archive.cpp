#include "cm_selfextractable/cm_pkg_extractor/payload_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <locale.h>

#include <cerrno>
#include <cstring>

// Positioned reads over the descriptor: the file offset of the shared
// descriptor is never moved.
struct PayloadArchive::Source {
    int fd = -1;
    std::int64_t pos = 0;
    std::int64_t size = 0;
    char buf[PayloadArchive::kChunkSize];
};

la_ssize_t PayloadArchive::cb_read(archive *a, void *data, const void **out)
{
    auto *s = static_cast<Source *>(data);
    for (;;) {
        ssize_t n = ::pread(s->fd, s->buf, kChunkSize, s->pos);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            archive_set_error(a, errno, "%s", std::strerror(errno));
            return -1;
        }
        s->pos += n;
        *out = s->buf;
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
        return "unsupported Zip archive: Encrypted files are not supported";
    if (contains(msg, "compression method") || contains(msg, "Unsupported"))
        return "unsupported Zip archive: Compression method not supported";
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

} // namespace

PayloadArchive::PayloadArchive(int fd) : fd_(fd), source_(std::make_unique<Source>()) {}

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
    data_error_ = false;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        error = std::strerror(errno);
        return false;
    }
    source_->fd = fd_;
    source_->pos = 0;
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

int PayloadArchive::next(PayloadMember &member, std::string &error)
{
    if (ar_ == nullptr) {
        error = "invalid Zip archive: archive is closed";
        return -1;
    }
    Utf8LocaleScope utf8;
    archive_entry *entry = nullptr;
    int r = archive_read_next_header(ar_, &entry);
    if (r == ARCHIVE_EOF)
        return 0;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
        error = map_error(ar_);
        return -1;
    }
    data_error_ = false;
    const char *name = archive_entry_pathname(entry);
    member.name = name != nullptr ? name : "";
    member.size = archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
    member.is_directory = !member.name.empty() && member.name.back() == '/';
    member.permissions = archive_entry_mode(entry) & 07777;
    return 1;
}

ssize_t PayloadArchive::read(void *buf, std::size_t len, std::string &error)
{
    if (ar_ == nullptr || data_error_) {
        error = "invalid Zip archive: archive is closed";
        return -1;
    }
    for (;;) {
        la_ssize_t n = archive_read_data(ar_, buf, len);
        if (n >= 0)
            return static_cast<ssize_t>(n);
        if (n == ARCHIVE_RETRY)
            continue;
        // Warnings at the end of a member (size or CRC mismatch) and
        // failures are both read errors.
        error = map_error(ar_);
        data_error_ = true;
        return -1;
    }
}

bool PayloadArchive::read_all(std::string &out, std::string &error)
{
    out.clear();
    char chunk[kChunkSize];
    for (;;) {
        ssize_t n = read(chunk, sizeof chunk, error);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(chunk, static_cast<std::size_t>(n));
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
