// Reader of the ZIP payload that is appended to the package program's own
// file. Offsets in the archive count from the start of the whole file; the
// reader works over an open descriptor with positioned reads, so it never
// moves the descriptor's file offset. Opening reads the central directory
// once (zip_directory.h): the member list, the sizes and a member found by
// its name come from it without touching the members themselves. Member
// data is decoded as it is read (member_decoder.h); no member is ever held
// in memory whole except through read_all, which refuses members above
// kMaxWholeMember.
//
// What the reader refuses, each before a byte of the member's data is
// decoded: encrypted members and members compressed with any method other
// than stored, deflate, bzip2 and Zstandard. While data is read it stops a
// member the moment it passes its declared size, and checks the CRC-32 at
// the member's end.
//
// A member stored with a Unix link mode is no link here: it is a regular
// member whose data is the link text.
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

struct ZipEntry;
class MemberDecoder;

struct PayloadMember {
    std::string name;          // stored name, as found in the archive
    std::uint64_t size = 0;    // declared uncompressed size
    bool is_directory = false; // stored name ends with "/"
    // Permission bits derived from the stored attributes (Unix mode of a
    // member made on Unix; 0775/0664 with the read-only rule for MS-DOS;
    // 0775/0664 when none are stored).
    mode_t permissions = 0;
};

class PayloadArchive {
public:
    // Piece size of read() callers that copy data out.
    static constexpr std::size_t kChunkSize = 8192;
    // Largest member read_all takes: no document of a package comes near.
    static constexpr std::uint64_t kMaxWholeMember = std::uint64_t{16} << 20;

    // Opens the archive over fd (not owned; must stay open while the
    // archive is used), reading its central directory. Returns null and
    // sets error on failure. The running program's own file has its
    // directory read once per process and kept for later openings.
    [[nodiscard]] static std::unique_ptr<PayloadArchive> open(int fd, std::string &error);

    ~PayloadArchive();
    PayloadArchive(const PayloadArchive &) = delete;
    PayloadArchive &operator=(const PayloadArchive &) = delete;

    // Moves to the next member in archive order. Returns 1 with the member
    // filled, 0 at the end, -1 on error (error set).
    [[nodiscard]] int next(PayloadMember &member, std::string &error);

    // Whether the current member's data may be read at all: false with the
    // reason for an encrypted member or an unsupported compression method,
    // found from its headers before anything is decoded.
    [[nodiscard]] bool readable(std::string &error) const;

    // Copies the current member's data into buf. Returns the number of
    // bytes put into buf (0 at the member's end, once the CRC-32 has been
    // checked), or -1 on error (error set: CRC mismatch, data beyond the
    // declared size, truncated data, unsupported method, encrypted member,
    // read error).
    [[nodiscard]] ssize_t read(void *buf, std::size_t len, std::string &error);

    // Reads the current member whole (for small members such as package.xml
    // and Version.txt). Fails like read(), and for a member declared larger
    // than kMaxWholeMember before reading anything.
    [[nodiscard]] bool read_all(std::string &out, std::string &error);

    // Moves to the file member named `name` as the extraction names it
    // (case-sensitive, whole names in their normal form, member_name.h:
    // "./Version.txt" and "Version.txt" are one name), the last of that name
    // in archive order: the one extraction leaves on disk, so a document
    // read from the archive is the one the unpacked package holds. Returns 1
    // found, 0 not found (error kZipFileNotFound), -1 on error.
    [[nodiscard]] int find(const std::string &name, PayloadMember &member, std::string &error);

    // Names of all members in archive order.
    [[nodiscard]] bool list(std::vector<std::string> &names, std::string &error);

    // Every member's directory entry, in archive order, and the file they
    // are read from (for readers that decode several members at once).
    const std::vector<ZipEntry> &entries() const;
    int descriptor() const { return fd_; }

private:
    PayloadArchive(int fd, std::shared_ptr<const std::vector<ZipEntry>> entries);
    void select(std::size_t index, PayloadMember &member);

    struct Current;
    int fd_;
    std::shared_ptr<const std::vector<ZipEntry>> entries_;
    std::unique_ptr<Current> current_;
};

// Error text for a member that is not in the archive.
inline constexpr const char *kZipFileNotFound = "specified file not found in archive";

// The console line for a package file whose payload archive cannot be read
// (open at fd; reader_error the archive reader's text): that it carries no
// payload when the file ends where the package program ends, otherwise that
// it is damaged or incomplete, why, and that it is to be fetched again.
std::string unreadable_payload_line(int fd, const std::string &reader_error);
