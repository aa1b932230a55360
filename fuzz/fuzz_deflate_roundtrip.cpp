// Round trip of one deflate member: the input chooses the content and how
// zlib compresses it, the target builds a package file in memory with that
// member, reads it back through the payload archive reader and through the
// extraction, and requires the very bytes that went in. A member that is
// refused, or comes back different, aborts (a crash for the fuzzer): unlike
// the reader's own target, this one checks results.
//
// Input layout (every byte value is taken, so any input is one case):
//   [0] level (mod 10)        [1] strategy (mod 5)
//   [2] window bits 9 + (mod 7)  [3] memory level 1 + (mod 9)
//   [4] feeding: bits 0-2 the size of the pieces the content is handed to
//       zlib in, bits 3-5 the flush after each piece, bits 6-7 the size of
//       the reads of the member's data
//   [5] k (mod 5), [6..7] d: the content is k output pieces + d bytes long
//       (d = little-endian [6..7] mod 1025 - 512), at least the bytes
//       after the header
//   [8] fill byte
//   [9..] the content's first bytes; the fill byte makes up the rest
// so that short inputs reach the sizes around every multiple of the
// extraction's output piece, where decoders have to hand over what they
// hold. The fuzz build's pieces are of 4 KiB (256 KiB elsewhere), so each
// case stays small and quick; the replay of the kept inputs in the other
// builds meets the 256 KiB boundaries.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "cm_selfextractable/cm_pkg_extractor/extraction_run.h"
#include "cm_selfextractable/cm_pkg_extractor/payload_archive.h"
#include "cm_selfextractable/cm_pkg_extractor/payload_extractor.h"

namespace {

constexpr std::size_t kHeader = 9;
constexpr std::size_t kPiece = ExtractionRun::kPieceBytes;
constexpr const char *kName = "payload/fw.img";
const std::string kProgram = std::string("\x7f"
                                         "ELF",
                                         4) +
                             std::string(1000, '\x90');

struct Settings {
    int level = 6;
    int strategy = Z_DEFAULT_STRATEGY;
    int window_bits = 15;
    int mem_level = 8;
    std::size_t feed = 0; // 0: all at once
    int flush = Z_NO_FLUSH;
    std::size_t read_size = kPiece;
};

Settings settings_of(const std::uint8_t *data)
{
    static constexpr int kStrategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    static constexpr std::size_t kFeeds[] = {0, 1, 7, 100, 4096, 65536, kPiece, kPiece + 1};
    static constexpr int kFlushes[] = {Z_NO_FLUSH,      Z_NO_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH,
                                       Z_PARTIAL_FLUSH, Z_BLOCK,    Z_NO_FLUSH,   Z_SYNC_FLUSH};
    static constexpr std::size_t kReads[] = {kPiece, 8192, 4093, 65537};
    Settings s;
    s.level = data[0] % 10;
    s.strategy = kStrategies[data[1] % 5];
    s.window_bits = 9 + data[2] % 7;
    s.mem_level = 1 + data[3] % 9;
    s.feed = kFeeds[data[4] & 7];
    s.flush = kFlushes[(data[4] >> 3) & 7];
    s.read_size = kReads[data[4] >> 6];
    return s;
}

std::string content_of(const std::uint8_t *data, std::size_t size)
{
    const long k = data[5] % 5;
    const long d = static_cast<long>((data[6] | (data[7] << 8)) % 1025) - 512;
    std::string content(reinterpret_cast<const char *>(data + kHeader), size - kHeader);
    const long wanted = k * static_cast<long>(kPiece) + d;
    if (wanted > static_cast<long>(content.size()))
        content.resize(static_cast<std::size_t>(wanted), static_cast<char>(data[8]));
    return content;
}

// Raw deflate of the content, handed to zlib in pieces of s.feed bytes
// (the first 64 KiB only when the pieces are small, so that a case stays
// quick) with s.flush after each.
std::string deflate_raw(const std::string &content, const Settings &s)
{
    z_stream z{};
    if (deflateInit2(&z, s.level, Z_DEFLATED, -s.window_bits, s.mem_level, s.strategy) != Z_OK)
        abort();
    std::string out(deflateBound(&z, content.size()) + 1024, '\0');
    std::size_t fed = 0;
    auto run = [&](std::size_t n, int flush) {
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(content.data() + fed));
        z.avail_in = static_cast<uInt>(n);
        for (;;) {
            if (z.total_out + 64 > out.size())
                out.resize(out.size() * 2);
            z.next_out = reinterpret_cast<Bytef *>(out.data() + z.total_out);
            z.avail_out = static_cast<uInt>(out.size() - z.total_out);
            const int r = deflate(&z, flush);
            if (r == Z_STREAM_END)
                break;
            if (r != Z_OK && r != Z_BUF_ERROR)
                abort();
            if (flush != Z_FINISH && z.avail_in == 0 && z.avail_out > 0)
                break;
        }
        fed += n;
    };
    const std::size_t small_until = s.feed < 4096 ? std::min<std::size_t>(content.size(), 65536) : content.size();
    while (s.feed > 0 && fed < small_until)
        run(std::min(s.feed, small_until - fed), s.flush);
    run(content.size() - fed, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

void put16(std::string &s, std::uint32_t v)
{
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string &s, std::uint32_t v)
{
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// The program stand-in followed by a one-member archive, offsets counting
// from the start of the whole file.
std::string package(const std::string &content, const std::string &packed)
{
    const auto crc =
        static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef *>(content.data()), content.size()));
    const std::string name = kName;
    auto header = [&](std::uint32_t signature, bool central) {
        std::string h;
        put32(h, signature);
        if (central)
            put16(h, (3u << 8) | 20); // made on Unix
        put16(h, 20);
        put16(h, 0);
        put16(h, 8);
        put16(h, 0);
        put16(h, 0x21);
        put32(h, crc);
        put32(h, static_cast<std::uint32_t>(packed.size()));
        put32(h, static_cast<std::uint32_t>(content.size()));
        put16(h, static_cast<std::uint32_t>(name.size()));
        put16(h, 0);
        if (central) {
            put16(h, 0);
            put16(h, 0);
            put16(h, 0);
            put32(h, 0100644u << 16);
            put32(h, static_cast<std::uint32_t>(kProgram.size()));
        }
        return h + name;
    };
    std::string file = kProgram + header(0x04034b50, false) + packed;
    const auto directory_at = static_cast<std::uint32_t>(file.size());
    const std::string central = header(0x02014b50, true);
    file += central;
    put32(file, 0x06054b50);
    put32(file, 0);
    put16(file, 1);
    put16(file, 1);
    put32(file, static_cast<std::uint32_t>(central.size()));
    put32(file, directory_at);
    put16(file, 0);
    return file;
}

[[noreturn]] void mismatch(const char *what, const std::string &error)
{
    std::fprintf(stderr, "round trip failed (%s): %s\n", what, error.c_str());
    abort();
}

// The member read back through the archive reader in reads of read_size.
void check_reader(int fd, const std::string &content, std::size_t read_size)
{
    std::string error;
    std::unique_ptr<PayloadArchive> archive = PayloadArchive::open(fd, error);
    PayloadMember member;
    if (!archive || archive->find(kName, member, error) != 1)
        mismatch("open", error);
    std::string back;
    std::unique_ptr<char[]> buffer(new char[read_size]);
    for (ssize_t got; (got = archive->read(buffer.get(), read_size, error)) != 0;) {
        if (got < 0)
            mismatch("read", error);
        back.append(buffer.get(), static_cast<std::size_t>(got));
    }
    if (back != content)
        mismatch("read", "other bytes");
}

// The member extracted into a folder of this process's own.
void check_extraction(int fd, const std::string &content)
{
    // The name outlives every static object: the folder is removed at exit.
    static char name[] = "/tmp/fuzz-deflate-roundtrip-XXXXXX";
    static const std::string folder = [] {
        if (::mkdtemp(name) == nullptr)
            abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(name, ignored);
        });
        return std::string(name);
    }();
    ExtractOptions options;
    options.threads = 1;
    options.on_failure = OnFailure::RemoveWritten;
    if (extract_payload_from(fd, "fuzz package", folder, options) != ExtractStatus::Success)
        mismatch("extraction", "not extracted");
    std::string back;
    {
        const int file = ::open((folder + "/" + kName).c_str(), O_RDONLY | O_CLOEXEC);
        char buffer[65536];
        for (ssize_t got; file >= 0 && (got = ::read(file, buffer, sizeof buffer)) > 0;)
            back.append(buffer, static_cast<std::size_t>(got));
        if (file >= 0)
            ::close(file);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder + "/payload", ignored);
    if (back != content)
        mismatch("extraction", "other bytes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const int fd = ::memfd_create("fuzz_deflate_roundtrip", MFD_CLOEXEC);
    if (size < kHeader || fd < 0)
        return 0;
    const Settings settings = settings_of(data);
    const std::string content = content_of(data, size);
    const std::string file = package(content, deflate_raw(content, settings));
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size()))
        return 0;
    check_reader(fd, content, settings.read_size);
    check_extraction(fd, content);
    return 0;
}
