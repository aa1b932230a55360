// The deadline of one client operation (a GET with its retries, one
// service-information query, one CRUD call, one call of the update or
// inventory interface). Every transfer inside the
// operation gets at most the time left, and its retry loops stop once the
// deadline has passed, so a controller that trickles its answers cannot hold
// the caller much longer than the deadline.
//
// What counts against the deadline is the time spent on slow transfers (those
// that took longer than the prompt limit, or ran out of their time limit)
// and the client's pauses after them. A prompt answer moves the deadline
// later by its own length, as a pause after it does, so a controller that
// answers every request within the prompt limit is not cut short: the waits,
// polls and retries between its answers all happen, bounded by their own
// counts.
//
// A request that must go out even after the deadline (putting back a
// setting the run changed on the controller) opens its own short operation
// with OwnBound.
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
    // A transfer took `took`; it was prompt when it ended within `prompt`
    // without running out of its time limit (`cut`). A prompt transfer moves
    // every open deadline later by its length; a slow one counts, and so
    // does the pause after it.
    static void NoteTransfer(Clock::duration took, std::chrono::milliseconds prompt, bool cut);
    // The client paused for `took` on purpose.
    static void NotePause(Clock::duration took);
    // More time for every open operation (an upload's allowance for its size).
    static void Extend(std::chrono::milliseconds more);

private:
    void moveLater(Clock::duration by);

    Clock::time_point m_end;
    KRVOperationDeadline *m_outer;
    bool m_ownBound = false;
};

// The libcurl code of a transfer that ran out of time (CURLE_OPERATION_TIMEDOUT).
inline constexpr int kKRVTransferTimedOut = 28;
