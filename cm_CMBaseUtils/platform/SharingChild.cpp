/*
 * Maps one private block holding, from low to high addresses, a guard page, a stack and a data
 * area, and starts a child on such a stack with clone. The data begins at the stack's top. Pieces
 * of it are handed out front to back and not taken back singly.
 */
#include "cm_CMBaseUtils/platform/SharingChild.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace cmbase {

namespace {

std::size_t page_size()
{
    static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

std::size_t round_up(std::size_t bytes, std::size_t unit)
{
    // With a unit of 4096, 1 gives 4096, 4096 stays 4096 and 0 stays 0.
    return (bytes + unit - 1) / unit * unit;
}

} // namespace

ChildMemory::ChildMemory(std::size_t data)
    : size_(page_size() + kStack + round_up(data, page_size())),
      base_(::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0)),
      next_(page_size() + kStack)
{
    // (the stack grows down, into the guard page when it overflows)
    if (Mapped() && ::mprotect(base_, page_size(), PROT_NONE) != 0) {
        const int err = errno;
        Release();
        errno = err;
    }
}

ChildMemory::~ChildMemory()
{
    if (!kept_)
        Release();
}

bool ChildMemory::Mapped() const
{
    return base_ != MAP_FAILED;
}

void *ChildMemory::StackTop() const
{
    return static_cast<char *>(base_) + page_size() + kStack;
}

void *ChildMemory::Take(std::size_t bytes)
{
    const std::size_t taken = RoomFor(bytes);
    // (a size so large that its rounding wraps fits nowhere)
    if (!Mapped() || taken < bytes || taken > size_ - next_)
        return nullptr;
    void *room = static_cast<char *>(base_) + next_;
    next_ += taken;
    return room;
}

std::size_t ChildMemory::RoomFor(std::size_t bytes)
{
    return round_up(bytes, alignof(std::max_align_t));
}

void ChildMemory::Release()
{
    if (Mapped())
        ::munmap(base_, size_);
    // Lets the destructor, after a failed mprotect, find nothing left to unmap.
    base_ = MAP_FAILED;
}

pid_t StartSharingMemory(int (*run)(void *), void *stack_top, void *argument, int flags)
{
    // The child inherits the calling thread's mask, so the blocking comes before the clone; only
    // the parent restores its own.
    sigset_t all;
    sigset_t before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid = ::clone(run, stack_top, CLONE_VM | SIGCHLD | flags, argument);
    const int clone_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = clone_errno;
    return pid;
}

} // namespace cmbase
