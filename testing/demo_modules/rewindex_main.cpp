// Rewindex: rollback program of the demo package. Keeps the package files
// that "Rewindex.lst" (one "./" + path line each) names in its working
// folder as the backplane's rollback copy: every file is copied into the
// backplane's rollback folder and a manifest of their SHA-256 digests is
// written last. Each file and the manifest are written atomically (new
// file, flushed, renamed). Exit status 0 on success, 1 otherwise.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/demo_modules/backplane.h"

namespace {

// Splits the path at each slash and checks the parts one at a time. An absolute path, an empty
// part, "." and ".." are refused, so an accepted path names something below the working folder by
// its text alone; symbolic links are not looked at. "payload/fw.img" passes as "payload" and
// "fw.img", while "a//b" fails on the empty part in the middle.
bool safe_relative(const std::string &path)
{
    if (path.empty() || path[0] == '/')
        return false;
    std::size_t pos = 0;
    // The bound includes size() so that a trailing slash is caught: for "a/" the second round
    // starts at pos 2, equal to the size, and finds an empty part.
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(pos, end - pos);
        if (part.empty() || part == "." || part == "..")
            return false;
        pos = end + 1;
    }
    return true;
}

// One write may take fewer bytes than asked, so data and size move on by what was taken until
// nothing is left. A signal only repeats the call; after any other failure errno still holds the
// reason for the caller.
bool write_all(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Copies src to dir/name through dir/name.new.
bool copy_atomically(const std::string &src, const std::string &dir, const std::string &name, std::string &error)
{
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        error = "cannot open " + src + ": " + std::strerror(errno);
        return false;
    }
    const std::string tmp = dir + "/" + name + ".new";
    ::unlink(tmp.c_str());
    // The unlink above clears a leftover of an interrupted run, which O_EXCL would otherwise
    // refuse. O_EXCL in turn ensures that the copy goes into a newly created file and never into
    // an existing one or through a link.
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out < 0) {
        error = "cannot create " + tmp + ": " + std::strerror(errno);
        ::close(in);
        return false;
    }
    std::vector<char> buf(1 << 20);
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (!write_all(out, buf.data(), static_cast<std::size_t>(n))) {
            ok = false;
            break;
        }
    }
    // The flush must come before the rename, or a crash could leave the final name on data that
    // never reached the disk.
    ok = ok && ::fsync(out) == 0;
    ::close(in);
    // close stands first so that it runs even when ok is already false; its own failure also
    // spoils the copy.
    ok = (::close(out) == 0) && ok;
    if (!ok || ::rename(tmp.c_str(), (dir + "/" + name).c_str()) != 0) {
        error = "cannot write " + dir + "/" + name + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

} // namespace

int main()
{
    std::ifstream list("Rewindex.lst");
    if (!list) {
        std::cerr << "Rewindex: Rewindex.lst not found\n";
        return 1;
    }
    std::vector<std::string> files;
    std::string line;
    while (std::getline(list, line)) {
        // rfind with position 0 tests only the start of the line. A blank line fails here too, and
        // one bad entry ends the run before anything is copied.
        if (line.rfind("./", 0) != 0 || !safe_relative(line.substr(2))) {
            std::cerr << "Rewindex: unusable list entry: " << line << "\n";
            return 1;
        }
        files.push_back(line.substr(2));
    }
    if (files.empty()) {
        std::cerr << "Rewindex: Rewindex.lst names no file\n";
        return 1;
    }

    const std::string state_dir = backplane::kStateDir;
    const std::string dir = state_dir + "/" + backplane::kRollbackDirName;
    std::string error;
    // copy_atomically creates no folders, so the whole path has to exist before the first copy.
    if (!backplane::make_dirs(dir, error)) {
        std::cerr << "Rewindex: " << error << "\n";
        return 1;
    }

    std::string manifest;
    for (const auto &file : files) {
        struct stat st;
        if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            std::cerr << "Rewindex: " << file << " is not a file of the package\n";
            return 1;
        }
        const std::string digest = backplane::file_sha256(file);
        // The rollback folder is flat: "payload/fw.img" is kept as "fw.img", and a name without a
        // slash is taken whole.
        std::string name = file.substr(file.rfind('/') == std::string::npos ? 0 : file.rfind('/') + 1);
        if (digest.empty() || !copy_atomically(file, dir, name, error)) {
            // copy_atomically fills error whenever it fails, so an empty error here means that the
            // digest could not be computed.
            std::cerr << "Rewindex: " << (error.empty() ? "cannot read " + file : error) << "\n";
            return 1;
        }
        // Digest, two spaces and name is the line layout that sha256sum uses.
        manifest += digest + "  " + name + "\n";
    }

    // The manifest last: a rollback copy without it is incomplete.
    const std::string tmp = dir + "/manifest.new";
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    bool written = fd >= 0 && write_all(fd, manifest.data(), manifest.size()) && ::fsync(fd) == 0;
    if (fd >= 0)
        written = (::close(fd) == 0) && written;
    if (!written || ::rename(tmp.c_str(), (dir + "/manifest").c_str()) != 0) {
        std::cerr << "Rewindex: cannot write the rollback manifest: " << std::strerror(errno) << "\n";
        ::unlink(tmp.c_str());
        return 1;
    }
    std::cout << "Rewindex: kept " << files.size() << " file(s) as the rollback copy\n";
    return 0;
}
