// The central directory of the payload archive, read in one pass: every
// member's name, sizes, method, checksum, where its local header lies and
// the mode its stored attributes give. Nothing here looks at a member's
// local header or data (see member_decoder.h), so the sizes, the names and
// the member list cost one read of the directory whatever the payload.
//
// Offsets count from the start of the whole file. An archive whose offsets
// count from its own start (appended without correcting them) is read as
// well, with or without Zip64 records: the directory is found just before
// its end record (the Zip64 end record just before its locator), and the
// shift is applied to every member.
//
// Members whose data overlaps another member's or the directory (one
// member's data named by several entries, as a zip bomb does) are refused
// from the directory alone: put in file order, each member's local header
// and compressed data must end before the next one's local header.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr std::uint16_t kZipStored = 0;
inline constexpr std::uint16_t kZipDeflate = 8;
inline constexpr std::uint16_t kZipBzip2 = 12;
inline constexpr std::uint16_t kZipZstd = 93;

struct ZipEntry {
    std::string name;                // stored name ("/" added when the attributes say folder)
    std::uint64_t size = 0;          // declared uncompressed size
    std::uint64_t packed_size = 0;   // compressed size
    std::uint64_t header_offset = 0; // the member's local header
    std::uint64_t data_limit = 0;    // its data ends before this: the next local header or the directory
    std::uint32_t crc = 0;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;   // general-purpose flags
    std::uint32_t mode = 0;    // file type and permission bits from the attributes
    bool is_directory = false; // name ends with "/"
    // Why the member's data must not be decoded (encrypted, a method other
    // than stored, deflate, bzip2 and Zstandard, data overlapping another
    // member's or the directory); null when it may. zip_refusal_text gives
    // the text to report.
    const char *refusal = nullptr;
};

// The error text of a refused member: its refusal, for a method other than
// the four naming the member (escaped and cut as quoted_name shows a name)
// and the method's number.
std::string zip_refusal_text(const ZipEntry &entry);

// Reads the directory of the archive at the end of the file open at fd
// (positioned reads only). False with the error text ("invalid Zip archive:
// ..." or the operating-system text) when there is no readable directory
// or it lists no member.
[[nodiscard]] bool read_zip_directory(int fd, std::vector<ZipEntry> &entries, std::string &error);

// The mode a member's attributes give: the Unix mode of a member made on
// Unix; 0775 for a folder, 0664 otherwise, without write bits when
// read-only, for one made on MS-DOS; 0664/0775 by the name when nothing is
// stored. Folder type when the name ends with "/" (execute bits added).
std::uint32_t zip_member_mode(std::uint8_t system, std::uint32_t attributes, bool name_is_folder);

// Little-endian numbers as the format stores them.
inline std::uint16_t zip_le16(const unsigned char *p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t zip_le32(const unsigned char *p)
{
    return static_cast<std::uint32_t>(zip_le16(p)) | (static_cast<std::uint32_t>(zip_le16(p + 2)) << 16);
}
inline std::uint64_t zip_le64(const unsigned char *p)
{
    return static_cast<std::uint64_t>(zip_le32(p)) | (static_cast<std::uint64_t>(zip_le32(p + 4)) << 32);
}

// The CRC-32 of len bytes at data, continuing crc (0 to start), as zlib's
// crc32_z gives it.
std::uint32_t zip_crc32(std::uint32_t crc, const void *data, std::size_t len);

// One positioned read of up to len bytes at offset, retried when
// interrupted; -1 with errno.
ssize_t zip_pread(int fd, void *buf, std::size_t len, std::uint64_t offset);

inline constexpr const char *kZipNoDirectory = "invalid Zip archive: Could not find central directory end";
inline constexpr const char *kZipBadDirectory = "invalid Zip archive: Damaged central directory";
inline constexpr const char *kZipUnsupportedMethod = "unsupported Zip archive: Compression method not supported";
inline constexpr const char *kZipOverlap =
    "invalid Zip archive: Member data overlaps another member or the central directory";
inline constexpr const char *kZipEncrypted = "unsupported Zip archive: Encrypted files are not supported";
