// Making the payload's folders and files below the extraction target, in
// archive order, on a writer thread: while the caller decodes the next
// member, the writer creates the files, copies the data into the page cache
// and sets the modes. The first failure stops the writer; nothing after the
// failing member is made, just as if everything ran in one thread. Member
// data passes through a few large pieces, so memory stays bounded whatever
// the payload.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class MemberWriter {
public:
    // Works below the folder open at root (not owned). Starts the writer
    // thread; when none can be started, every step runs in the caller's
    // thread as it is asked for.
    explicit MemberWriter(int root);
    // Waits for what is still queued.
    ~MemberWriter();
    MemberWriter(const MemberWriter &) = delete;
    MemberWriter &operator=(const MemberWriter &) = delete;

    // Each step returns false, with the failure's text, once an earlier
    // step has failed: the caller stops there.

    // The folder named by parts (below root), made with the folders above
    // it when missing; mode applied when given.
    [[nodiscard]] bool folder(const std::vector<std::string> &parts, std::optional<mode_t> mode, std::string &error);
    // Creates the file named by parts (it must not exist yet); the data
    // that follows goes to it.
    [[nodiscard]] bool file(const std::vector<std::string> &parts, std::string &error);
    [[nodiscard]] bool put(const char *data, std::size_t n, std::string &error);
    // Ends the file: mode applied when given, then closed.
    [[nodiscard]] bool closeFile(std::optional<mode_t> mode, std::string &error);

    // Waits until every step asked for has run. False with the first
    // failure's text. A file the steps left open is closed as it is.
    [[nodiscard]] bool finish(std::string &error);
    // After finish: removes what this writer made, newest first.
    void removeCreated();

private:
    struct Step;
    struct Target;
    struct Piece {
        std::unique_ptr<char[]> bytes;
        bool free = true; // not holding data the writer has yet to write
    };
    static constexpr int kPieces = 4;

    bool submit(Step step, std::string &error);
    bool nextPiece(std::string &error);
    void runQueued();
    std::string run(const Step &step);
    void skip(const Step &step);
    bool failed(std::string &error);

    std::unique_ptr<Target> m_target; // used by one thread at a time
    Piece m_pieces[kPieces];
    int m_fill = 0;           // the piece the caller copies data into
    std::size_t m_filled = 0; // bytes of it in use
    std::deque<Step> m_queue;
    bool m_running = false;       // the writer is running a step
    bool m_callerWaiting = false; // the caller waits for the writer
    bool m_writerWaiting = false; // the writer waits for steps
    bool m_stop = false;
    std::string m_error; // the first failure
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::thread m_writer;
};
