// Decoding one member's data straight from the payload file: its local
// header, then its stored, deflate, bzip2 or Zstandard data, read with
// positioned reads (the shared descriptor's offset never moves), so that
// several decoders can work on different members of one file at once.
//
// The decoder holds a member to its declared size: it stops the moment the
// data passes it ("Member data larger than its declared size"), and data
// that ends short of it is truncated. The CRC-32 is the caller's to check,
// over the decoded bytes in order (see zip_crc32): the extraction
// checks it over pieces that other threads write.
//
// A Zstandard frame whose window is larger than libzstd takes by default
// (128 MiB, window log 27) is refused (the decoder's error text); up to
// that, the window is what the member's decoding takes. A member may hold
// several frames, each with its own window: the memory gate is asked for
// each frame's working memory (and for bzip2's blocks) before it is
// decoded.
//
// Buffers are made when a member needs them and kept for the next one: the
// compressed input (at most kInputPiece) and the decoder's state. A
// Zstandard window above kKeptZstdWindow is given back when its member
// ends (decoded, failed, or given up with finish()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cm_selfextractable/cm_pkg_extractor/zip_directory.h"

class MemberDecoder {
public:
    // Compressed data is read in pieces of this size (of 4 KiB in the fuzz
    // build, as the extraction's output pieces).
#ifdef CORVANE_SMALL_PIECES
    static constexpr std::size_t kInputPiece = std::size_t{4} << 10;
#else
    static constexpr std::size_t kInputPiece = std::size_t{256} << 10;
#endif
    // A Zstandard decoder whose working memory was larger than this is
    // given back when its member ends; a smaller one is kept for the next.
    static constexpr std::size_t kKeptZstdWindow = std::size_t{8} << 20;

    // Asked for the working memory (beyond this object) that the next part
    // of a member's data takes: a Zstandard frame's window, bzip2's blocks.
    // It returns once that much may be used; the decoder holds nothing
    // beyond its kept state while it waits. Asked only for more than it
    // granted before for the same member.
    using MemoryGate = std::function<void(std::size_t bytes)>;

    MemberDecoder();
    ~MemberDecoder();
    MemberDecoder(const MemberDecoder &) = delete;
    MemberDecoder &operator=(const MemberDecoder &) = delete;

    // Reads the member's local header and gets ready to decode its data.
    // False with the error text for a refused member (encrypted, method),
    // a damaged local header or a read error. gate (may be empty: no
    // limit) is asked before working memory is taken, here or in decode().
    [[nodiscard]] bool start(int fd, const ZipEntry &entry, std::string &error, MemoryGate gate = {});

    // Decodes the next bytes into out (room > 0). Returns how many bytes
    // were put there, 0 once the member's data is complete (exactly its
    // declared size), -1 on error (error set). After an error the member is
    // done.
    [[nodiscard]] std::ptrdiff_t decode(char *out, std::size_t room, std::string &error);

    // The member is given up before its end: what only it needed is given
    // back now (a member decoded to its end, or failed, gives it back
    // itself).
    void finish();

    // Whether start() or decode() last failed for memory a decoder could
    // not have ("Out of memory for zstd decompression"): a fault of the
    // machine, not of the archive.
    bool ran_out_of_memory() const
    {
        return out_of_memory_;
    }

private:
    struct Streams;
    // Memory the part of the data that starts at the held bytes takes
    // beyond this object: a Zstandard frame's window, bzip2's blocks.
    std::size_t working_memory() const;
    void admit(std::size_t bytes);
    bool start_zstd_frame(std::string &error);
    bool top_up(std::size_t bytes, std::string &error);
    std::ptrdiff_t stored(char *out, std::size_t room, std::string &error);
    std::ptrdiff_t inflated(char *out, std::size_t room, std::string &error);
    std::ptrdiff_t unbzipped(char *out, std::size_t room, std::string &error);
    std::ptrdiff_t unzstded(char *out, std::size_t room, std::string &error);
    std::ptrdiff_t fail(std::string &error, std::string text);
    std::string out_of_memory(const char *decoding);
    bool input_left() const { return held_ > 0 || next_read_ < data_end_; }

    int fd_ = -1;
    std::uint16_t method_ = 0;
    std::uint64_t declared_ = 0;
    std::uint64_t produced_ = 0;
    std::uint64_t next_read_ = 0; // file offset of the next compressed byte not yet read
    std::uint64_t data_end_ = 0;  // end of the member's compressed data
    bool started_ = false;
    bool stream_ended_ = false;
    bool done_ = false;
    bool frame_start_ = false; // the held bytes start a Zstandard frame
    bool out_of_memory_ = false;
    MemoryGate gate_;
    std::size_t granted_ = 0; // working memory the gate granted for this member
    std::unique_ptr<char[]> input_;
    std::size_t input_size_ = 0;
    std::size_t pos_ = 0;  // first compressed byte held in input_
    std::size_t held_ = 0; // compressed bytes held from pos_
    std::unique_ptr<Streams> streams_;
};

// The member-data error texts.
inline constexpr const char *kZipChecksum = "invalid Zip archive: Invalid checksum";
inline constexpr const char *kZipTruncated = "invalid Zip archive: Truncated member data";
inline constexpr const char *kZipLargerThanDeclared = "invalid Zip archive: Member data larger than its declared size";
inline constexpr const char *kZipBadLocalHeader = "invalid Zip archive: Invalid local file header";
