#include "RedfishLib/KRVOperationDeadline.h"

#include "RedfishLib/KRVCurlCommon.h"
#include "RedfishLib/KRVRedfishHelpers.h"

#include <algorithm>

namespace {
thread_local KRVOperationDeadline *t_innermost = nullptr;
// Whether the last transfer of the open operations was slow: the pause after
// it then counts against the deadline.
thread_local bool t_lastTransferSlow = false;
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
        t_lastTransferSlow = false;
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

void KRVOperationDeadline::NoteTransfer(Clock::duration took, std::chrono::milliseconds prompt, bool cut)
{
    if (t_innermost == nullptr)
        return;
    t_lastTransferSlow = cut || took > prompt;
    if (!t_lastTransferSlow)
        t_innermost->moveLater(took);
}

void KRVOperationDeadline::NotePause(Clock::duration took)
{
    if (t_innermost != nullptr && !t_lastTransferSlow)
        t_innermost->moveLater(took);
}

void KRVOperationDeadline::Extend(std::chrono::milliseconds more)
{
    if (t_innermost != nullptr)
        t_innermost->moveLater(more);
}

// Every open operation moves: the inner one still ends no later than the
// ones around it. An operation with its own bound moves alone: the time it
// takes is not the outer operations' to give back.
void KRVOperationDeadline::moveLater(Clock::duration by)
{
    for (KRVOperationDeadline *d = this; d != nullptr; d = d->m_ownBound ? nullptr : d->m_outer)
        d->m_end += by;
}
