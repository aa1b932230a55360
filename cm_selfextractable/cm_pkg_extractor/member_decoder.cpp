#include "cm_selfextractable/cm_pkg_extractor/member_decoder.h"

#include <bzlib.h>
#include <unistd.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY // ZSTD_getFrameHeader: the window a frame needs
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kLocalSize = 30;
// Room for the local header's name and extra field in the first read,
// which for a small member also takes its data.
constexpr std::size_t kLocalSlack = 1024;
constexpr std::size_t kBzipBlockBytes = 400000; // per level, decoding state
constexpr std::size_t kBzipFixedBytes = 64 << 10;
// The largest Zstandard window taken: libzstd's own default limit (window
// log 27, 128 MiB), which "zstd --long" and the highest levels stay within.
// A decoder fills its whole window on a member larger than it; a member
// whose window is beyond the extraction's decoder budget is decoded alone.
// Frames asking for more are refused as too large to decode.
constexpr int kMaxZstdWindowLog = ZSTD_WINDOWLOG_LIMIT_DEFAULT;
constexpr unsigned long long kMaxZstdWindow = 1ULL << kMaxZstdWindowLog;

// The whole input the decoders take at once is counted in unsigned int.
unsigned int uint_room(std::size_t n)
{
    return static_cast<unsigned int>(std::min<std::size_t>(n, UINT_MAX));
}

} // namespace

// bzip2 asks for its block memory (up to 3.6 MB) anew for every member:
// the block is kept for the next member instead of being given back and
// faulted in again.
struct BzipMemory {
    static constexpr std::size_t kKeptFrom = std::size_t{256} << 10;
    void *kept = nullptr;
    std::size_t size = 0;
    bool lent = false;

    ~BzipMemory() { std::free(kept); }

    static void *alloc(void *opaque, int items, int item_size)
    {
        auto &m = *static_cast<BzipMemory *>(opaque);
        const std::size_t n = static_cast<std::size_t>(items) * static_cast<std::size_t>(item_size);
        if (n < kKeptFrom || m.lent)
            return std::malloc(n);
        if (m.size < n) {
            std::free(m.kept);
            m.kept = std::malloc(n);
            m.size = m.kept != nullptr ? n : 0;
        }
        m.lent = m.kept != nullptr;
        return m.kept;
    }
    static void release(void *opaque, void *p)
    {
        auto &m = *static_cast<BzipMemory *>(opaque);
        if (p != nullptr && p == m.kept)
            m.lent = false;
        else
            std::free(p);
    }
};

struct MemberDecoder::Streams {
    z_stream zlib{};
    bool zlib_ready = false;
    bz_stream bzip{};
    bool bzip_active = false;
    BzipMemory bzip_memory;
    ZSTD_DCtx *zstd = nullptr;
    std::size_t zstd_window = 0;

    ~Streams()
    {
        if (zlib_ready)
            inflateEnd(&zlib);
        end_bzip();
        ZSTD_freeDCtx(zstd);
    }
    void end_bzip()
    {
        if (bzip_active)
            BZ2_bzDecompressEnd(&bzip);
        bzip_active = false;
    }
    // A Zstandard decoder taking at most kMaxZstdWindowLog.
    bool make_zstd()
    {
        if (zstd != nullptr)
            return true;
        zstd = ZSTD_createDCtx();
        if (zstd != nullptr && ZSTD_isError(ZSTD_DCtx_setParameter(zstd, ZSTD_d_windowLogMax, kMaxZstdWindowLog))) {
            ZSTD_freeDCtx(zstd);
            zstd = nullptr;
        }
        return zstd != nullptr;
    }
    void drop_zstd()
    {
        ZSTD_freeDCtx(zstd);
        zstd = nullptr;
        zstd_window = 0;
    }
    // The member is over: what only it needed is given back.
    void release()
    {
        end_bzip();
        if (zstd_window > MemberDecoder::kKeptZstdWindow)
            drop_zstd();
        zstd_window = 0;
    }
};

MemberDecoder::MemberDecoder() : streams_(std::make_unique<Streams>()) {}

MemberDecoder::~MemberDecoder() = default;

bool MemberDecoder::start(int fd, const ZipEntry &entry, std::string &error, MemoryGate gate)
{
    streams_->release();
    started_ = false;
    done_ = true;
    stream_ended_ = false;
    frame_start_ = false;
    out_of_memory_ = false;
    gate_ = std::move(gate);
    granted_ = 0;
    produced_ = 0;
    held_ = 0;
    pos_ = 0;
    if (entry.refusal != nullptr) {
        error = zip_refusal_text(entry);
        return false;
    }
    fd_ = fd;
    method_ = entry.method;
    declared_ = entry.size;
    if (entry.header_offset > entry.data_limit || entry.data_limit - entry.header_offset < kLocalSize) {
        error = kZipBadLocalHeader;
        return false;
    }
    // One read takes the local header and, for a small member, its data.
    const std::uint64_t room = entry.data_limit - entry.header_offset;
    const std::uint64_t need =
        kLocalSize + entry.name.size() + kLocalSlack + std::min<std::uint64_t>(entry.packed_size, kInputPiece);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({room, kInputPiece, need}));
    if (input_size_ < want) {
        input_.reset(new char[want]);
        input_size_ = want;
    }
    ssize_t got = zip_pread(fd, input_.get(), want, entry.header_offset);
    if (got < 0) {
        error = std::strerror(errno);
        return false;
    }
    const auto *p = reinterpret_cast<const unsigned char *>(input_.get());
    if (static_cast<std::size_t>(got) < kLocalSize || zip_le32(p) != kLocalSignature) {
        error = kZipBadLocalHeader;
        return false;
    }
    const std::uint64_t data_start = entry.header_offset + kLocalSize + zip_le16(p + 26) + zip_le16(p + 28);
    if (data_start > entry.data_limit || entry.packed_size > entry.data_limit - data_start) {
        error = kZipOverlap; // its name or extra field takes it past its room
        return false;
    }
    data_end_ = data_start + entry.packed_size;
    const std::uint64_t header_bytes = data_start - entry.header_offset;
    if (header_bytes < static_cast<std::uint64_t>(got)) {
        pos_ = static_cast<std::size_t>(header_bytes);
        held_ = static_cast<std::size_t>(
            std::min<std::uint64_t>(static_cast<std::uint64_t>(got) - header_bytes, entry.packed_size));
    }
    next_read_ = data_start + held_;

    Streams &s = *streams_;
    if (method_ == kZipDeflate) {
        const int r = s.zlib_ready ? inflateReset(&s.zlib) : inflateInit2(&s.zlib, -MAX_WBITS);
        if (r != Z_OK) {
            error = out_of_memory("ZIP");
            return false;
        }
        s.zlib_ready = true;
    } else if (method_ == kZipBzip2) {
        admit(working_memory());
        s.bzip = bz_stream{};
        s.bzip.bzalloc = &BzipMemory::alloc;
        s.bzip.bzfree = &BzipMemory::release;
        s.bzip.opaque = &s.bzip_memory;
        if (BZ2_bzDecompressInit(&s.bzip, 0, 0) != BZ_OK) {
            error = out_of_memory("bzip2");
            return false;
        }
        s.bzip_active = true;
    } else if (method_ == kZipZstd) {
        if (!s.make_zstd()) {
            error = out_of_memory("zstd");
            return false;
        }
        ZSTD_DCtx_reset(s.zstd, ZSTD_reset_session_only);
        frame_start_ = true;
    }
    started_ = true;
    done_ = false;
    return true;
}

void MemberDecoder::finish()
{
    done_ = true;
    started_ = false;
    streams_->release();
}

std::size_t MemberDecoder::working_memory() const
{
    if (held_ == 0)
        return 0;
    const char *data = input_.get() + pos_;
    if (method_ == kZipZstd) {
        // A frame whose window is beyond the limit is refused by the
        // decoder, and a skippable frame takes nothing.
        ZSTD_frameHeader header{};
        if (ZSTD_getFrameHeader(&header, data, held_) == 0 && header.frameType == ZSTD_frame &&
            header.windowSize <= kMaxZstdWindow)
            return static_cast<std::size_t>(header.windowSize) + ZSTD_BLOCKSIZE_MAX;
    } else if (method_ == kZipBzip2 && held_ >= 4 && data[3] >= '1' && data[3] <= '9') {
        return static_cast<std::size_t>(data[3] - '0') * kBzipBlockBytes + kBzipFixedBytes;
    }
    return 0;
}

// Asks the gate for more working memory than it granted so far.
void MemberDecoder::admit(std::size_t bytes)
{
    if (bytes <= granted_)
        return;
    if (gate_)
        gate_(bytes);
    granted_ = bytes;
}

// The held bytes start a Zstandard frame: its window is granted before it
// is decoded. One larger than the member's frames before it had is asked
// for with the decoder given back first (it held their windows, which the
// gate counts as given back while it waits): the frame starts on a new
// one.
bool MemberDecoder::start_zstd_frame(std::string &error)
{
    frame_start_ = false;
    if (!top_up(ZSTD_FRAMEHEADERSIZE_MAX, error))
        return false;
    Streams &s = *streams_;
    const std::size_t need = working_memory();
    if (need > granted_ && granted_ > 0)
        s.drop_zstd();
    admit(need);
    s.zstd_window = std::max(s.zstd_window, need);
    if (!s.make_zstd()) {
        error = out_of_memory("zstd");
        return false;
    }
    return true;
}

// Memory a decoder could not have: the text of the error, which says
// nothing of the archive, and the mark ran_out_of_memory reads.
std::string MemberDecoder::out_of_memory(const char *decoding)
{
    out_of_memory_ = true;
    return std::string("Out of memory for ") + decoding + " decompression";
}

std::ptrdiff_t MemberDecoder::fail(std::string &error, std::string text)
{
    error = std::move(text);
    done_ = true;
    streams_->release();
    return -1;
}

// Holds at least `bytes` compressed bytes (fewer where the member's data
// ends first): what is held moves to the start of the input buffer, and the
// next bytes are read after it.
bool MemberDecoder::top_up(std::size_t bytes, std::string &error)
{
    if (held_ >= bytes || next_read_ >= data_end_)
        return true;
    if (input_size_ < kInputPiece) {
        std::unique_ptr<char[]> larger(new char[kInputPiece]);
        std::memcpy(larger.get(), input_.get() + pos_, held_);
        input_ = std::move(larger);
        input_size_ = kInputPiece;
    } else if (held_ > 0) {
        std::memmove(input_.get(), input_.get() + pos_, held_);
    }
    pos_ = 0;
    while (held_ < bytes && next_read_ < data_end_) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(input_size_ - held_, data_end_ - next_read_));
        ssize_t got = zip_pread(fd_, input_.get() + held_, want, next_read_);
        if (got < 0) {
            error = std::strerror(errno);
            return false;
        }
        if (got == 0) {
            // The file ends inside the member's data.
            data_end_ = next_read_;
            break;
        }
        held_ += static_cast<std::size_t>(got);
        next_read_ += static_cast<std::uint64_t>(got);
    }
    return true;
}

std::ptrdiff_t MemberDecoder::decode(char *out, std::size_t room, std::string &error)
{
    if (!started_) {
        error = "invalid Zip archive: No member";
        return -1;
    }
    if (done_)
        return 0;
    // One byte beyond the declared size is enough to tell that the data is
    // larger than declared.
    if (declared_ - produced_ < room)
        room = static_cast<std::size_t>(declared_ - produced_ + 1);
    std::ptrdiff_t n = 0;
    switch (method_) {
    case kZipStored:
        n = stored(out, room, error);
        break;
    case kZipDeflate:
        n = inflated(out, room, error);
        break;
    case kZipBzip2:
        n = unbzipped(out, room, error);
        break;
    default:
        n = unzstded(out, room, error);
        break;
    }
    if (n < 0)
        return n;
    produced_ += static_cast<std::uint64_t>(n);
    if (produced_ > declared_)
        return fail(error, kZipLargerThanDeclared);
    if (n == 0) {
        if (!stream_ended_ || produced_ != declared_)
            return fail(error, kZipTruncated);
        done_ = true;
        streams_->release();
    }
    return n;
}

std::ptrdiff_t MemberDecoder::stored(char *out, std::size_t room, std::string &error)
{
    if (held_ > 0) {
        const std::size_t take = std::min(held_, room);
        std::memcpy(out, input_.get() + pos_, take);
        pos_ += take;
        held_ -= take;
        return static_cast<std::ptrdiff_t>(take);
    }
    if (next_read_ >= data_end_) {
        stream_ended_ = true;
        return 0;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, data_end_ - next_read_));
    ssize_t got = zip_pread(fd_, out, want, next_read_);
    if (got < 0)
        return fail(error, std::strerror(errno));
    if (got == 0) {
        data_end_ = next_read_; // the file ends inside the member
        return 0;
    }
    next_read_ += static_cast<std::uint64_t>(got);
    return got;
}

std::ptrdiff_t MemberDecoder::inflated(char *out, std::size_t room, std::string &error)
{
    z_stream &z = streams_->zlib;
    z.next_out = reinterpret_cast<Bytef *>(out);
    z.avail_out = uint_room(room);
    const uInt given = z.avail_out;
    while (z.avail_out > 0 && !stream_ended_) {
        // Once the compressed data is all taken, zlib is still asked with no
        // input: it may hold output (the rest of a match, the end of the
        // stream) that did not fit when the previous piece filled.
        if (held_ == 0 && !top_up(1, error))
            return fail(error, error);
        z.next_in = reinterpret_cast<Bytef *>(input_.get() + pos_);
        z.avail_in = uint_room(held_);
        const uInt space = z.avail_out;
        const int r = inflate(&z, Z_NO_FLUSH);
        const std::size_t used = held_ - z.avail_in;
        pos_ += used;
        held_ -= used;
        const bool progress = used > 0 || space != z.avail_out;
        if (r == Z_STREAM_END)
            stream_ended_ = true;
        else if (r == Z_MEM_ERROR)
            return fail(error, out_of_memory("ZIP"));
        else if (!progress && !input_left())
            break; // no more compressed data: truncated unless output came
        else if ((r != Z_OK && r != Z_BUF_ERROR) || !progress)
            return fail(error, "invalid Zip archive: ZIP decompression failed (" + std::to_string(r) + ")");
    }
    return static_cast<std::ptrdiff_t>(given - z.avail_out);
}

std::ptrdiff_t MemberDecoder::unbzipped(char *out, std::size_t room, std::string &error)
{
    bz_stream &b = streams_->bzip;
    b.next_out = out;
    b.avail_out = uint_room(room);
    const unsigned int given = b.avail_out;
    while (b.avail_out > 0 && !stream_ended_) {
        // As with deflate: a block's output outlives its input.
        if (held_ == 0 && !top_up(1, error))
            return fail(error, error);
        b.next_in = input_.get() + pos_;
        b.avail_in = uint_room(held_);
        const unsigned int space = b.avail_out;
        const int r = BZ2_bzDecompress(&b);
        const std::size_t used = held_ - b.avail_in;
        pos_ += used;
        held_ -= used;
        const bool progress = used > 0 || space != b.avail_out;
        if (r == BZ_STREAM_END)
            stream_ended_ = true;
        else if (r == BZ_MEM_ERROR)
            return fail(error, out_of_memory("bzip2"));
        else if (r == BZ_OK && !progress && !input_left())
            break;
        else if (r != BZ_OK || !progress)
            return fail(error, "invalid Zip archive: bzip2 decompression failed");
    }
    return static_cast<std::ptrdiff_t>(given - b.avail_out);
}

std::ptrdiff_t MemberDecoder::unzstded(char *out, std::size_t room, std::string &error)
{
    ZSTD_outBuffer o{out, room, 0};
    while (o.pos < o.size && !stream_ended_) {
        // As with deflate: a block decoded into the decoder's own buffer is
        // handed out after its input is all taken.
        if (held_ == 0 && !top_up(1, error))
            return fail(error, error);
        if (frame_start_ && !start_zstd_frame(error))
            return fail(error, error);
        ZSTD_inBuffer in{input_.get() + pos_, held_, 0};
        const std::size_t space = o.size - o.pos;
        const std::size_t r = ZSTD_decompressStream(streams_->zstd, &o, &in);
        pos_ += in.pos;
        held_ -= in.pos;
        if (ZSTD_isError(r) && ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation)
            return fail(error, out_of_memory("zstd"));
        if (ZSTD_isError(r))
            return fail(error, std::string("invalid Zip archive: zstd decompression failed: ") + ZSTD_getErrorName(r));
        const bool progress = in.pos > 0 || space != o.size - o.pos;
        // A frame is complete and flushed; the member ends with its data,
        // or another frame follows.
        if (r == 0 && !input_left())
            stream_ended_ = true;
        else if (r == 0)
            frame_start_ = true;
        else if (!progress && !input_left())
            break;
        else if (!progress)
            return fail(error, "invalid Zip archive: zstd decompression failed: no progress");
    }
    return static_cast<std::ptrdiff_t>(o.pos);
}
