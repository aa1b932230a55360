// SHA-256 from OpenSSL's static library, linked into the modules: the
// functions OpenSSL 3 marks deprecated are its digest code alone, without
// the provider machinery and the server's OpenSSL configuration.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "testing/demo_modules/backplane.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

namespace backplane {
namespace {

// Call this right after the failing call: errno is read here, and a library call in between may
// change it.
std::string errno_text(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// Owns one descriptor and closes it on scope exit. A failed open may be wrapped too, since -1 is
// not closed. Copies are deleted because two owners would close the same number twice, the second
// time perhaps hitting a file opened since.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// O_NOFOLLOW makes the open fail when the path's last part is a symbolic link. On failure, out may
// hold part of the text.
bool read_small_file(const std::string &path, std::string &out, std::size_t limit, std::string &error)
{
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (f.fd < 0) {
        error = errno_text("cannot open " + path);
        return false;
    }
    char buf[4096];
    out.clear();
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno_text("cannot read " + path);
            return false;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
        // Checked after the append, so exactly limit bytes pass: with 4096, a file of 4097 bytes
        // is refused after the second read.
        if (out.size() > limit) {
            error = path + " is too large";
            return false;
        }
    }
    return true;
}

// write may take fewer bytes than offered, so the loop goes on from done. On false, errno still
// holds the cause for the caller's message.
bool write_all(int fd, const std::string &text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// "key=value" lines; false on a line without "=" or a repeated key.
bool parse_pairs(const std::string &text, std::vector<std::pair<std::string, std::string>> &pairs)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        // The first "=" splits the line: "a=b=c" gives the value "b=c", "a=" an empty value, and
        // "=b" is refused for its empty key.
        std::size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0)
            return false;
        std::string key = line.substr(0, eq);
        for (const auto &p : pairs)
            if (p.first == key)
                return false;
        pairs.emplace_back(key, line.substr(eq + 1));
    }
    return true;
}

// A missing key and an empty value both come back as an empty string, so callers check for
// emptiness.
std::string value_of(const std::vector<std::pair<std::string, std::string>> &pairs, const std::string &key)
{
    for (const auto &p : pairs)
        if (p.first == key)
            return p.second;
    return {};
}

// Lower case only, because verify_image compares this text directly with the output of hex().
bool is_hex64(const std::string &s)
{
    return s.size() == 64 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A version of digits and dots only, as the backplane accepts it.
bool is_version(const std::string &s)
{
    // The empty test comes first because front() and back() need at least one character.
    if (s.empty() || s.size() > 32 || s.front() == '.' || s.back() == '.')
        return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

std::string hex(const unsigned char *data, unsigned len)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        // High half first: the byte 0xAF becomes "af".
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xF];
    }
    return out;
}

} // namespace

// Gives the recorded state, or the factory state if no file was ever written. A file that exists
// but cannot be read or understood is an error and does not fall back to the factory values.
std::optional<State> read_state(const std::string &state_dir, std::string &error)
{
    const std::string path = state_dir + "/" + kStateFileName;
    struct stat st;
    // lstat does not follow links, so a dangling link is not mistaken for a missing file;
    // read_small_file then refuses it. Other lstat errors are left for the open there to report.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
        return State{kComponentID, kFactoryVersion, kFactoryDigest};
    std::string text;
    if (!read_small_file(path, text, 4096, error))
        return std::nullopt;
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!parse_pairs(text, pairs)) {
        error = path + " is malformed";
        return std::nullopt;
    }
    State state{value_of(pairs, "component"), value_of(pairs, "version"), value_of(pairs, "digest")};
    // A missing version or digest arrives as an empty string and is refused here. Unknown keys are
    // ignored.
    if (state.component != kComponentID || !is_version(state.version) || state.digest.empty()) {
        error = path + " does not describe this backplane";
        return std::nullopt;
    }
    return state;
}

bool make_dirs(const std::string &dir, std::string &error)
{
    // Each missing folder of the path, from the top down (0755).
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 steps over a leading slash: "/a/b" yields "/a", then "/a/b" once
        // no slash is left and pos becomes npos, which ends the loop.
        pos = dir.find('/', pos + 1);
        const std::string part = dir.substr(0, pos);
        if (part.empty())
            continue;
        // EEXIST also covers an existing file of that name. In mid-path the next mkdir then fails;
        // at the end the stat below catches it.
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            error = errno_text("cannot create " + part);
            return false;
        }
    }
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = dir + " is not a folder";
        return false;
    }
    return true;
}

// Replaces the state file as a whole: the text goes to a ".new" file, is flushed, and is renamed
// over the old one, so a reader finds either the old or the new state. The values are not checked
// here; they must be ones that read_state accepts.
bool write_state(const std::string &state_dir, const State &state, std::string &error)
{
    if (!make_dirs(state_dir, error))
        return false;
    // The steps below work relative to this descriptor, so they stay in one folder even if its
    // path is renamed meanwhile.
    Fd dir(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (dir.fd < 0) {
        error = errno_text("cannot open " + state_dir);
        return false;
    }
    const std::string tmp_name = std::string(kStateFileName) + ".new";
    const std::string text =
        "component=" + state.component + "\nversion=" + state.version + "\ndigest=" + state.digest + "\n";
    // A stale ".new" file of an interrupted update is simply replaced.
    ::unlinkat(dir.fd, tmp_name.c_str(), 0);
    {
        // O_EXCL insists on a new file after the unlink above. The enclosing block closes it
        // before the rename.
        Fd f(::openat(dir.fd, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (f.fd < 0) {
            error = errno_text("cannot create " + state_dir + "/" + tmp_name);
            return false;
        }
        // The data must reach the disk before the rename; otherwise a crash could leave the final
        // name on an empty or partial file.
        if (!write_all(f.fd, text) || ::fsync(f.fd) != 0) {
            // The message is built before the cleanup, which may change errno.
            error = errno_text("cannot write " + state_dir + "/" + tmp_name);
            ::unlinkat(dir.fd, tmp_name.c_str(), 0);
            return false;
        }
    }
    if (::renameat(dir.fd, tmp_name.c_str(), dir.fd, kStateFileName) != 0) {
        error = errno_text("cannot replace " + state_dir + "/" + kStateFileName);
        ::unlinkat(dir.fd, tmp_name.c_str(), 0);
        return false;
    }
    // Flushes the rename itself. If this fails, the new state is already in place, though it may
    // not survive a crash.
    if (::fsync(dir.fd) != 0) {
        error = errno_text("cannot flush " + state_dir);
        return false;
    }
    return true;
}

// Reads the text at the start of an image: a magic line, "key=value" lines, an empty line, then
// the body. The result is what the file claims about itself; verify_image checks the body against
// it.
std::optional<ImageHeader> read_image_header(const std::string &path, std::string &error)
{
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) {
        error = errno_text("cannot open " + path);
        return std::nullopt;
    }
    std::string head(kMaxHeaderBytes, '\0');
    // A single read of at most kMaxHeaderBytes, so a header whose empty line lies beyond that is
    // refused as incomplete.
    ssize_t n = ::pread(f.fd, head.data(), head.size(), 0);
    if (n < 0) {
        error = errno_text("cannot read " + path);
        return std::nullopt;
    }
    head.resize(static_cast<std::size_t>(n));
    const std::string magic_line = std::string(kImageMagic) + "\n";
    if (head.compare(0, magic_line.size(), magic_line) != 0) {
        error = path + " is not a backplane firmware image";
        return std::nullopt;
    }
    std::size_t end = head.find("\n\n");
    if (end == std::string::npos) {
        error = path + " has no complete image header";
        return std::nullopt;
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    // The "+ 1" keeps the last pair's newline. With a magic line of 10 bytes and the empty line
    // found at 50, the pairs are bytes 10 to 50 and the body starts at 52.
    if (!parse_pairs(head.substr(magic_line.size(), end + 1 - magic_line.size()), pairs)) {
        error = path + " has a malformed image header";
        return std::nullopt;
    }
    ImageHeader h;
    h.component = value_of(pairs, "component");
    h.version = value_of(pairs, "version");
    h.sha256 = value_of(pairs, "sha256");
    const std::string length = value_of(pairs, "length");
    h.body_offset = end + 2;
    // Nineteen digits stay below the 64-bit maximum of about 1.8e19, and the digit test rules out
    // signs and blanks, so stoull cannot throw.
    if (length.empty() || length.size() > 19 ||
        !std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        error = path + " has no valid image length";
        return std::nullopt;
    }
    h.length = std::stoull(length);
    if (h.component.empty() || !is_version(h.version) || !is_hex64(h.sha256)) {
        error = path + " has an incomplete image header";
        return std::nullopt;
    }
    return h;
}

// Expects the header that read_image_header gave for the same path. Hashes from body_offset to the
// end of the file in pieces of 1 MiB, so memory use does not grow with the image.
bool verify_image(const std::string &path, const ImageHeader &header, std::string &error)
{
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) {
        error = errno_text("cannot open " + path);
        return false;
    }
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    std::vector<unsigned char> buf(1 << 20);
    std::uint64_t offset = header.body_offset;
    std::uint64_t total = 0;
    for (;;) {
        ssize_t n = ::pread(f.fd, buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno_text("cannot read " + path);
            return false;
        }
        if (n == 0)
            break;
        SHA256_Update(&ctx, buf.data(), static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
        total += static_cast<std::uint64_t>(n);
    }
    // Bytes appended after the body count as well, so a longer file fails just like a truncated
    // one, with a message of its own before the digest is compared.
    if (total != header.length) {
        error = path + ": image body has " + std::to_string(total) + " bytes, the header says " +
                std::to_string(header.length);
        return false;
    }
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256_Final(md, &ctx);
    if (hex(md, sizeof md) != header.sha256) {
        error = path + ": image digest does not match its header";
        return false;
    }
    return true;
}

// Returns the images for one component, in the order of the folders and sorted by name within a
// folder. Missing folders are skipped, but a folder or regular file that cannot be read ends the
// search with an empty list. On success error and errno_out are not touched, so callers should
// clear them first to tell "none found" from a failure.
std::vector<std::string> find_images(const std::vector<std::string> &folders, const std::string &component,
                                     std::string &error, int *errno_out)
{
    const auto unreadable = [&](const std::string &what) {
        // Saved before the message is built, since that work may change errno.
        if (errno_out != nullptr)
            *errno_out = errno;
        error = errno_text(what);
        return std::vector<std::string>{};
    };
    std::vector<std::string> found;
    for (const auto &folder : folders) {
        DIR *d = ::opendir(folder.c_str());
        if (d == nullptr) {
            if (errno == ENOENT || errno == ENOTDIR)
                continue;
            return unreadable("cannot list " + folder);
        }
        std::vector<std::string> names;
        // readdir returns null both at the end and on failure; errno tells them apart, so it has
        // to start at zero.
        errno = 0;
        while (dirent *e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        // closedir may overwrite errno, so the value is kept and put back for unreadable.
        const int listing = errno;
        ::closedir(d);
        if (listing != 0) {
            errno = listing;
            return unreadable("cannot list " + folder);
        }
        std::sort(names.begin(), names.end());
        for (const auto &name : names) {
            std::string path = folder + "/" + name;
            struct stat st;
            // stat follows links, so a link to a regular file counts. Skipping other kinds also
            // avoids an open that blocks on a pipe.
            if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            // read_image_header returns nullopt both for an unreadable file and for one that is no
            // image. This trial open separates them: the first ends the search, the second is
            // passed over.
            if (const Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); f.fd < 0)
                return unreadable("cannot open " + path);
            std::string not_an_image;
            auto header = read_image_header(path, not_an_image);
            if (header && header->component == component)
                found.push_back(path);
        }
    }
    return found;
}

// Covers the whole file including any header, so for an image it differs from the header's sha256,
// which covers the body. An empty result means failure; even an empty file gives 64 digits.
std::string file_sha256(const std::string &path)
{
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0)
        return {};
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    std::vector<unsigned char> buf(1 << 16);
    for (;;) {
        ssize_t n = ::read(f.fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return {};
        }
        if (n == 0)
            break;
        SHA256_Update(&ctx, buf.data(), static_cast<std::size_t>(n));
    }
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256_Final(md, &ctx);
    return hex(md, sizeof md);
}

} // namespace backplane
