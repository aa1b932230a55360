// Making the payload's folders and files below the extraction target, with
// the members' data decoded and written on several threads.
//
// Whichever thread takes the next member makes its folder, or creates its
// file, in archive order (one thread at a time); it then decodes the
// member's data and writes it into the file, while the other threads do the
// same with the members after it. A large member's pieces are shared out to
// threads that have no member left to take, which check and write them
// while its thread decodes on: one such thread at a time per member, in
// data order (several writers of one file only wait for each other in the
// kernel, spending processor time on it). Such a thread is woken alone, and
// only once a batch of pieces waits for it, as each wake-up costs the
// machine about as much as writing a piece. The file's mode is set once,
// when its data is written whole and its CRC-32 holds, and the file is
// closed.
//
// The outcome is the one of making the members one after the other: the
// first failing member in archive order is the one reported; what was made
// for the members after it (already being written meanwhile) is removed
// again, so nothing after it is left; the members before it are whole. A
// member named like an earlier member's file replaces that file, as unzip
// and bsdtar do, once every member before it is whole; a file that was
// there before the run is never written into.
//
// Memory stays bounded whatever the payload and however many threads: a
// few pieces of decoded data per thread, one compressed-input buffer per
// thread, and decoders whose working memory (each Zstandard frame's window,
// bzip2 blocks) together stays within a budget. A frame needing more than
// all of it (a Zstandard window of up to 128 MiB) is decoded while no other
// member's decoder holds any; such a window is given back when its member
// ends, before its share of the budget is. Between its members a thread
// keeps only a small decoder state for the next one (a Zstandard window of
// at most MemberDecoder::kKeptZstdWindow, bzip2's blocks).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct ZipEntry;

// What the extraction makes for one member, decided before anything is
// made.
struct MemberPlan {
    std::size_t entry = 0;          // the member's index in the archive
    std::vector<std::string> parts; // path components below the target
    bool is_folder = false;
    std::optional<mode_t> mode; // permission bits to set; none: left as created
    // The member cannot be made (unsafe name, data that must not be
    // decoded): its error text. Nothing is made for it, and no member after
    // it is planned.
    std::string failure;
};

class ExtractionRun {
public:
    // Up to this many threads decode at once unless told otherwise.
    static constexpr unsigned kDefaultThreads = 4;
    // Decoded data travels in pieces of this size: small enough to be
    // written while it is still in the processor's cache. The fuzz build
    // takes pieces of 4 KiB, so that short inputs cross their boundaries.
#ifdef CORVANE_SMALL_PIECES
    static constexpr std::size_t kPieceBytes = std::size_t{4} << 10;
#else
    static constexpr std::size_t kPieceBytes = std::size_t{256} << 10;
#endif

    // Works on the archive read through fd, below the folder open at root
    // (neither owned). threads 0: the cores available, at most
    // kDefaultThreads.
    ExtractionRun(int fd, int root, const std::vector<ZipEntry> &entries, std::vector<MemberPlan> plans,
                  unsigned threads = 0);
    ~ExtractionRun();
    ExtractionRun(const ExtractionRun &) = delete;
    ExtractionRun &operator=(const ExtractionRun &) = delete;

    // Makes every planned member. False with the first failure's text (in
    // archive order), the failing member's stored name and, when the system
    // refused to make or write something below the target, its error
    // number (else 0); what later members made is gone again by then.
    [[nodiscard]] bool run(std::string &error, int &error_number, std::string &member);
    // After a failed run: removes what the run made, newest first.
    void removeCreated();

private:
    struct State;
    std::unique_ptr<State> m_state;
};
