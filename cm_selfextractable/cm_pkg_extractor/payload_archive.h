// Reader of the ZIP payload that is appended to the package program's own
// file. Offsets in the archive count from the start of the whole file; the
// reader works over an open descriptor with positioned reads, so it never
// moves the descriptor's file offset, and it hands member data out in pieces
// (8 KiB by default) so that no member is ever held in memory whole.
//
// Error texts follow the archive reader texts the package program reports:
// "invalid Zip archive: <reason>", "unsupported Zip archive: <reason>" or an
// operating-system error text.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <archive.h>

struct PayloadMember {
    std::string name;        // stored name, as found in the archive
    std::uint64_t size = 0;  // uncompressed size
    bool is_directory = false;  // stored name ends with "/"
    // Permission bits derived from the stored attributes (Unix mode of a
    // member made on Unix; 0775/0664 with the read-only rule for MS-DOS);
    // 0 when the member carries no attributes.
    mode_t permissions = 0;
};

class PayloadArchive {
public:
    static constexpr std::size_t kChunkSize = 8192;

    // Opens the archive over fd (not owned; must stay open while the
    // archive is used). Returns null and sets error on failure.
    static std::unique_ptr<PayloadArchive> open(int fd, std::string &error);

    ~PayloadArchive();
    PayloadArchive(const PayloadArchive &) = delete;
    PayloadArchive &operator=(const PayloadArchive &) = delete;

    // Moves to the next member in archive order. Returns 1 with the member
    // filled, 0 at the end, -1 on error (error set).
    int next(PayloadMember &member, std::string &error);

    // Reads the current member's data. Returns the number of bytes put into
    // buf (0 at the member's end, when the CRC-32 has been checked), or -1 on
    // error (error set: CRC mismatch, truncated data, unsupported method,
    // encrypted member, read error).
    ssize_t read(void *buf, std::size_t len, std::string &error);

    // Reads the current member whole (for small members such as package.xml
    // and Version.txt). Fails like read().
    bool read_all(std::string &out, std::string &error);

    // Moves to the member named exactly `name` (case-sensitive, full stored
    // name), searching from the start of the archive. Returns 1 found, 0 not
    // found, -1 on error.
    int find(const std::string &name, PayloadMember &member, std::string &error);

    // Names of all members in archive order; false on the first member that
    // cannot be read.
    bool list(std::vector<std::string> &names, std::string &error);

private:
    explicit PayloadArchive(int fd);
    bool reopen(std::string &error);

    struct Source;
    static la_ssize_t cb_read(::archive *a, void *data, const void **out);
    static la_int64_t cb_seek(::archive *a, void *data, la_int64_t offset, int whence);
    static la_int64_t cb_skip(::archive *a, void *data, la_int64_t request);

    int fd_;
    std::unique_ptr<Source> source_;
    ::archive *ar_ = nullptr;
    bool data_error_ = false;
};

// Error text for a member that is not in the archive.
inline constexpr const char *kZipFileNotFound = "specified file not found in archive";
