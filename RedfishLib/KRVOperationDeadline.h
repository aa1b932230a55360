// The deadline of one client operation (a GET with its retries, one
// service-information query, one CRUD call, one call of the update or
// inventory interface). Every transfer inside the operation gets at most
// the time left, and its retry loops stop once the deadline has passed, so
// a controller that trickles its answers cannot hold the caller much longer
// than the deadline.
//
// What counts against the deadline is the part of each transfer's time
// beyond the prompt limit, and the client's pauses after a transfer that
// did not complete with an answer and was slow (ran out of its time limit,
// or failed after more than the prompt limit). The first prompt-limit time
// of every transfer moves the deadline later by its own length, and so does
// a pause after an answer. So a controller that answers every request
// within the prompt limit is not cut short at all, and one that answers a
// little slower loses only what it takes beyond that limit: the waits,
// polls and retries between its answers all happen, bounded by their own
// counts. A transfer cut at its 120 s limit still counts all but the prompt
// limit, with the pause after it, so a trickling or hanging peer ends the
// operation after a few transfers.
//
// A request that must go out even after the deadline (putting back a
// setting the run changed on the controller) opens its own short operation
// with OwnBound; its bound caps that one transfer as it stands.
//
// Operations nest: an inner operation ends no later than the one around it.
// The state is per thread; the library serves one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

class KRVOperationDeadline {
public:
    using Clock = std::chrono::steady_clock;

    // How a transfer ended: with a whole answer, failed without one
    // (refused, reset, closed, too large), or cut at its time limit.
    enum class TransferEnd { Answered, Failed, Cut };

    // Opens an operation whose deadline lies `limit` from now (the transfer
    // limits' operation deadline when not given).
    KRVOperationDeadline();
    explicit KRVOperationDeadline(std::chrono::milliseconds limit);
    // Opens an operation whose deadline lies `limit` from now whatever is
    // left of the operations around it.
    struct OwnBound {};
    KRVOperationDeadline(std::chrono::milliseconds limit, OwnBound);
    ~KRVOperationDeadline();
    KRVOperationDeadline(const KRVOperationDeadline &) = delete;
    KRVOperationDeadline &operator=(const KRVOperationDeadline &) = delete;

    // Time left to the innermost open operation's deadline (zero once it has
    // passed); nothing when no operation is open.
    static std::optional<std::chrono::milliseconds> Left();
    static bool Passed();
    // Passed, and logs that `where` (a wait or retry loop) stops there.
    static bool PassedIn(const char *where);
    // The longest a transfer whose prompt limit is `prompt` may take before
    // the innermost operation's deadline: what is left plus the part of the
    // transfer that does not count (an operation with its own bound: what
    // is left). Nothing when no operation is open.
    static std::optional<std::chrono::milliseconds> TransferRoom(std::chrono::milliseconds prompt);
    // A transfer took `took` and ended as `end`; `prompt` is its prompt
    // limit. Only the part beyond `prompt` counts; the pause after it counts
    // when it did not end with an answer and was cut or took longer than
    // `prompt`.
    static void NoteTransfer(Clock::duration took, std::chrono::milliseconds prompt, TransferEnd end);
    // The client paused for `took` on purpose.
    static void NotePause(Clock::duration took);

private:
    void moveLater(Clock::duration by);

    Clock::time_point m_end;
    KRVOperationDeadline *m_outer;
    bool m_ownBound = false;
};

// The libcurl code of a transfer that ran out of time (CURLE_OPERATION_TIMEDOUT).
inline constexpr int kKRVTransferTimedOut = 28;
