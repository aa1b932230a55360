#include "RedfishLib/KRVOperationDeadline.h"

#include "RedfishLib/KRVCurlCommon.h"
#include "RedfishLib/KRVRedfishHelpers.h"

#include <algorithm>

namespace {
thread_local KRVOperationDeadline *t_innermost = nullptr;
// Whether the pause after the last transfer of the open operations counts
// against the deadline: it does after a slow transfer that ended without an
// answer.
thread_local bool t_pauseCounts = false;
} // namespace

KRVOperationDeadline::KRVOperationDeadline()
    : KRVOperationDeadline(std::chrono::milliseconds(KRVCurlCommon::CurrentTransferLimits().operationDeadlineMs))
{
}

KRVOperationDeadline::KRVOperationDeadline(std::chrono::milliseconds limit)
    : m_end(API_KRV_REDFISH::Now() + limit), m_outer(t_innermost)
{
    if (m_outer != nullptr)
        m_end = std::min(m_end, m_outer->m_end);
    else
        t_pauseCounts = false;
    t_innermost = this;
}

KRVOperationDeadline::KRVOperationDeadline(std::chrono::milliseconds limit, OwnBound)
    : m_end(API_KRV_REDFISH::Now() + limit), m_outer(t_innermost), m_ownBound(true)
{
    t_innermost = this;
}

KRVOperationDeadline::~KRVOperationDeadline()
{
    t_innermost = m_outer;
}

std::optional<std::chrono::milliseconds> KRVOperationDeadline::Left()
{
    if (t_innermost == nullptr)
        return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t_innermost->m_end - API_KRV_REDFISH::Now());
    return std::max(left, std::chrono::milliseconds(0));
}

bool KRVOperationDeadline::Passed()
{
    auto left = Left();
    return left && left->count() == 0;
}

bool KRVOperationDeadline::PassedIn(const char *where)
{
    if (!Passed())
        return false;
    KRV_LOG("%s: the operation's deadline has passed; it stops here", where);
    return true;
}

std::optional<std::chrono::milliseconds> KRVOperationDeadline::TransferRoom(std::chrono::milliseconds prompt)
{
    auto left = Left();
    if (!left || t_innermost->m_ownBound)
        return left;
    return *left + prompt;
}

void KRVOperationDeadline::NoteTransfer(Clock::duration took, std::chrono::milliseconds prompt, TransferEnd end)
{
    if (t_innermost == nullptr)
        return;
    t_innermost->moveLater(std::min<Clock::duration>(took, prompt));
    t_pauseCounts = end == TransferEnd::Cut || (end == TransferEnd::Failed && took > prompt);
}

void KRVOperationDeadline::NotePause(Clock::duration took)
{
    if (t_innermost != nullptr && !t_pauseCounts)
        t_innermost->moveLater(took);
}

// Every open operation moves: the inner one still ends no later than the
// ones around it. An operation with its own bound moves alone: the time it
// takes is not the outer operations' to give back.
void KRVOperationDeadline::moveLater(Clock::duration by)
{
    for (KRVOperationDeadline *d = this; d != nullptr; d = d->m_ownBound ? nullptr : d->m_outer)
        d->m_end += by;
}
