// Child processes that share their parent's memory (clone(2) with
// CLONE_VM): no copy of the program's address space is made, where a fork
// of a large process and the copy-on-write faults after it (each page the
// parent writes again) cost milliseconds on every start. Such a child runs
// on a stack of its own, with every signal blocked (a handler of the
// parent must not run there), and calls only what cannot disturb its
// parent's state.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace cmbase {

// Memory of a child's own: a guard page, its stack, and room for what it
// reads, mapped apart from everything else. Unmapped with its holder,
// unless kept: a child that may still run (one held in the kernel) uses
// it.
class ChildMemory {
public:
    static constexpr std::size_t kStack = std::size_t{64} * 1024;

    // With room for data bytes beside the stack.
    explicit ChildMemory(std::size_t data = 0);
    ChildMemory(const ChildMemory &) = delete;
    ChildMemory &operator=(const ChildMemory &) = delete;
    ~ChildMemory();

    // Whether it could be mapped (errno says why not).
    bool Mapped() const;
    void *StackTop() const;

    // Room for the bytes in the data, aligned for any type; nothing where
    // they do not fit in what is left of the data (or nothing is mapped):
    // no room is ever given past the mapping's end.
    void *Take(std::size_t bytes);
    // What taking the bytes takes of the data.
    static std::size_t RoomFor(std::size_t bytes);

    // Leaves the memory mapped for the rest of the process.
    void Keep() { kept_ = true; }

private:
    void Release();

    std::size_t size_;
    void *base_;
    std::size_t next_;
    bool kept_ = false;
};

// Starts run(argument) on the stack as a child process that shares this
// process's memory, every signal blocked in it. flags adds to CLONE_VM and
// SIGCHLD: CLONE_VFORK where this process waits for the child's exec.
// The child's id, or -1 with errno set.
pid_t StartSharingMemory(int (*run)(void *), void *stack_top, void *argument, int flags = 0);

} // namespace cmbase
