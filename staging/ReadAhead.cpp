#include "staging/ReadAhead.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// Large enough that system calls and hand-overs are rare, small enough to
// stay in the processor's caches between the read and the digest.
constexpr std::size_t kPieceBytes = 1 << 19;
constexpr int kPieces = 2;

struct Descriptor {
    int fd;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The two pieces and the worker that fills them in turn. A piece is either
// free (the worker may fill it) or full (the reader may use it); a full
// piece with length 0 marks the end, with length -1 a read error.
class PieceRing {
public:
    explicit PieceRing(int fd) : m_fd(fd)
    {
        try {
            m_worker = std::thread([this] { fillAll(); });
        } catch (const std::system_error &) {
            // No thread to be had: next() reads the pieces itself.
        }
    }
    ~PieceRing()
    {
        if (!m_worker.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_worker.join();
    }
    PieceRing(const PieceRing &) = delete;
    PieceRing &operator=(const PieceRing &) = delete;

    // Waits for the next full piece; the piece handed out before it is
    // given back to the worker first.
    ssize_t next(const unsigned char *&data)
    {
        if (!m_worker.joinable()) {
            data = m_pieces[0].bytes.get();
            return readPiece(m_pieces[0].bytes.get());
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_handedOut) {
            m_pieces[m_take].full = false;
            m_take = (m_take + 1) % kPieces;
            m_handedOut = false;
            m_changed.notify_all();
        }
        Piece &piece = m_pieces[m_take];
        m_changed.wait(lock, [&] { return piece.full; });
        data = piece.bytes.get();
        m_handedOut = piece.length > 0;
        return piece.length;
    }

private:
    struct Piece {
        std::unique_ptr<unsigned char[]> bytes{new unsigned char[kPieceBytes]};
        ssize_t length = 0;
        bool full = false;
    };

    ssize_t readPiece(unsigned char *bytes)
    {
        ssize_t length = 0;
        do
            length = ::read(m_fd, bytes, kPieceBytes);
        while (length < 0 && errno == EINTR);
        return length < 0 ? -1 : length;
    }

    void fillAll()
    {
        for (int fill = 0;; fill = (fill + 1) % kPieces) {
            Piece &piece = m_pieces[fill];
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_changed.wait(lock, [&] { return m_stop || !piece.full; });
                if (m_stop)
                    return;
            }
            ssize_t length = readPiece(piece.bytes.get());
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                piece.length = length;
                piece.full = true;
            }
            m_changed.notify_all();
            if (length <= 0)
                return;
        }
    }

    int m_fd;
    Piece m_pieces[kPieces];
    int m_take = 0;
    bool m_handedOut = false;
    bool m_stop = false;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::thread m_worker;
};

} // namespace

ReadAheadResult readFileAhead(const std::string &path,
                              const std::function<void(const unsigned char *, std::size_t)> &consume)
{
    Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
        return ReadAheadResult::CannotOpen;
    ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    PieceRing ring(file.fd);
    const unsigned char *data = nullptr;
    ssize_t length = 0;
    while ((length = ring.next(data)) > 0)
        consume(data, static_cast<std::size_t>(length));
    return length == 0 ? ReadAheadResult::Done : ReadAheadResult::CannotRead;
}
