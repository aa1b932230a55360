// A small ZIP writer for tests: appends an archive with absolute offsets to
// whatever the output already holds, with stored, deflate, bzip2 and
// Zstandard members, any external attributes and host system, and the
// broken variants the reader must refuse.
#pragma once

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace testzip {

enum Method : std::uint16_t { Stored = 0, Deflate = 8, Bzip2 = 12, Zstd = 93 };
enum Host : std::uint8_t { MsDos = 0, Unix = 3 };

struct Member {
    std::string name;
    std::string data;
    Method method = Deflate;
    Host host = Unix;
    std::uint32_t external_attr = 0100644u << 16;
    bool flip_data_byte = false;   // corrupt one compressed byte after the CRC is taken
    bool bad_crc = false;          // store a wrong CRC-32
    bool encrypted_flag = false;   // general-purpose bit 0 set
    std::uint16_t method_override = 0xFFFF;  // write this method number instead
    std::uint32_t declared_size = 0xFFFFFFFF;  // declare this uncompressed size instead
    bool bad_local_header = false;             // local header without its signature
    int zstd_window_log = 0;                   // Zstandard frame declaring a window of this size (no content size)
    int level = 6;                             // deflate level
    int same_data_as = -1;        // central entry naming that earlier member's local header and data (none of its own)
    std::uint32_t claim_more = 0; // central entry claiming this many compressed bytes more than there are
    std::string packed;           // the data as stored, encoded by the test (data is what it decodes to)
};

inline Member file(std::string name, std::string data, Method m = Deflate, std::uint32_t mode = 0100644)
{
    Member mb;
    mb.name = std::move(name);
    mb.data = std::move(data);
    mb.method = m;
    mb.external_attr = mode << 16;
    return mb;
}

inline Member dir(std::string name, std::uint32_t mode = 040755)
{
    Member mb;
    mb.name = std::move(name);
    mb.method = Stored;
    mb.external_attr = (mode << 16) | 0x10;
    return mb;
}

inline std::string compress(const Member &m)
{
    if (!m.packed.empty())
        return m.packed;
    const std::string &in = m.data;
    switch (m.method) {
    case Stored:
        return in;
    case Deflate: {
        z_stream zs{};
        if (deflateInit2(&zs, m.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflateInit2");
        std::string out(deflateBound(&zs, in.size()) + 16, '\0');
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
        zs.avail_in = static_cast<uInt>(in.size());
        zs.next_out = reinterpret_cast<Bytef *>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        if (deflate(&zs, Z_FINISH) != Z_STREAM_END)
            throw std::runtime_error("deflate");
        out.resize(zs.total_out);
        deflateEnd(&zs);
        return out;
    }
    case Bzip2: {
        unsigned int len = static_cast<unsigned int>(in.size() + in.size() / 100 + 600);
        std::string out(len, '\0');
        if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char *>(in.data()),
                                     static_cast<unsigned int>(in.size()), 9, 0, 0) != BZ_OK)
            throw std::runtime_error("bzip2");
        out.resize(len);
        return out;
    }
    case Zstd: {
        std::string out(ZSTD_compressBound(in.size()) + 64, '\0');
        if (m.zstd_window_log > 0) {
            // Streamed without a size, so the frame keeps the whole window.
            ZSTD_CCtx *cctx = ZSTD_createCCtx();
            ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, m.zstd_window_log);
            ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
            ZSTD_outBuffer o{out.data(), out.size(), 0};
            ZSTD_inBuffer i{in.data(), in.size() / 2, 0};
            ZSTD_compressStream2(cctx, &o, &i, ZSTD_e_continue);
            ZSTD_inBuffer rest{in.data() + in.size() / 2, in.size() - in.size() / 2, 0};
            while (ZSTD_compressStream2(cctx, &o, &rest, ZSTD_e_end) != 0) {
            }
            ZSTD_freeCCtx(cctx);
            out.resize(o.pos);
            return out;
        }
        std::size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
        if (ZSTD_isError(n))
            throw std::runtime_error("zstd");
        out.resize(n);
        return out;
    }
    }
    throw std::runtime_error("method");
}

inline void put16(std::string &s, std::uint32_t v)
{
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string &s, std::uint32_t v)
{
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}
inline void put64(std::string &s, std::uint64_t v)
{
    put32(s, static_cast<std::uint32_t>(v));
    put32(s, static_cast<std::uint32_t>(v >> 32));
}

struct Options {
    bool drop_eocd = false;        // no end of central directory record
    std::size_t truncate_tail = 0; // cut the archive's data area short by ... (see build())
    bool truncate_last_member = false;  // archive whose last member's data is cut off
    bool zip64 = false;                 // sizes and offsets in Zip64 fields, Zip64 end records
    std::string comment = {};           // archive comment after the end record
    bool own_offsets = false;           // offsets count from the archive's start, not the file's
};

// Returns the archive bytes for an archive that will start at `base` in the
// final file (offsets are absolute).
inline std::string build(const std::vector<Member> &members, std::uint64_t base, const Options &opt = {})
{
    std::string body;
    std::string central;
    std::vector<std::uint32_t> offsets;
    for (const Member &m : members) {
        std::string comp = compress(m);
        std::uint32_t crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef *>(m.data.data()), static_cast<uInt>(m.data.size())));
        if (m.bad_crc)
            crc ^= 0xA5A5A5A5u;
        if (m.flip_data_byte && !comp.empty())
            comp[comp.size() / 2] = static_cast<char>(comp[comp.size() / 2] ^ 0x01);
        std::uint16_t method = m.method_override != 0xFFFF ? m.method_override : static_cast<std::uint16_t>(m.method);
        std::uint16_t flags = (m.encrypted_flag ? 1 : 0) | 0x0800;  // UTF-8 names
        std::uint16_t need = m.method == Zstd ? 63 : m.method == Bzip2 ? 46 : 20;
        std::uint32_t offset =
            m.same_data_as >= 0 ? offsets.at(m.same_data_as) : static_cast<std::uint32_t>(base + body.size());
        offsets.push_back(offset);
        std::uint32_t usize =
            m.declared_size != 0xFFFFFFFF ? m.declared_size : static_cast<std::uint32_t>(m.data.size());

        std::string local;
        put32(local, m.bad_local_header ? 0x04034b51 : 0x04034b50);
        put16(local, need);
        put16(local, flags);
        put16(local, method);
        put16(local, 0);       // time
        put16(local, 0x21);    // date 1980-01-01
        put32(local, crc);
        put32(local, static_cast<std::uint32_t>(comp.size()));
        put32(local, usize);
        put16(local, static_cast<std::uint32_t>(m.name.size()));
        put16(local, 0);
        local += m.name;
        if (m.same_data_as < 0) {
            body += local;
            body += comp;
        }

        put32(central, 0x02014b50);
        put16(central, (static_cast<std::uint32_t>(m.host) << 8) | need);
        put16(central, need);
        put16(central, flags);
        put16(central, method);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, opt.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(comp.size() + m.claim_more));
        put32(central, opt.zip64 ? 0xFFFFFFFF : usize);
        put16(central, static_cast<std::uint32_t>(m.name.size()));
        put16(central, opt.zip64 ? 28 : 0); // extra
        put16(central, 0);  // comment
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        put32(central, m.external_attr);
        put32(central, opt.zip64 ? 0xFFFFFFFF : offset);
        central += m.name;
        if (opt.zip64) {
            put16(central, 0x0001);
            put16(central, 24);
            put64(central, usize);
            put64(central, comp.size() + m.claim_more);
            put64(central, offset);
        }
    }
    if (opt.truncate_last_member && !members.empty()) {
        // Cut the last member's data in half; the directories still claim
        // the full size.
        std::string last = compress(members.back());
        body.resize(body.size() - last.size() / 2 - 1);
    }
    std::uint32_t cd_offset = static_cast<std::uint32_t>(base + body.size());
    std::string out = body + central;
    if (opt.zip64) {
        const std::uint64_t record = base + out.size();
        put32(out, 0x06064b50);
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, members.size());
        put64(out, members.size());
        put64(out, central.size());
        put64(out, cd_offset);
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, record);
        put32(out, 1);
    }
    if (!opt.drop_eocd) {
        put32(out, 0x06054b50);
        put16(out, 0);
        put16(out, 0);
        put16(out, opt.zip64 ? 0xFFFF : static_cast<std::uint32_t>(members.size()));
        put16(out, opt.zip64 ? 0xFFFF : static_cast<std::uint32_t>(members.size()));
        put32(out, opt.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(central.size()));
        put32(out, opt.zip64 ? 0xFFFFFFFF : cd_offset);
        put16(out, static_cast<std::uint32_t>(opt.comment.size()));
        out += opt.comment;
    }
    return out;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes prefix (standing in for the program) followed by the archive.
inline void write_package(const std::string &path, const std::string &prefix, const std::vector<Member> &members,
                          const Options &opt = {})
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << prefix << build(members, opt.own_offsets ? 0 : prefix.size(), opt);
}

} // namespace testzip
