// System calls refused, as a seccomp filter of a container or a service
// manager may refuse them (or a process limit refuses a new process).
// Header only: the unit tests install a refusal in a death test's child,
// the end-to-end helpers random_refused and processes_refused before they
// start a package.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>

namespace testsupport {

// Installs the filter for this process and everything it starts from now
// on; false when it could not be installed.
template <std::size_t N>
bool install_seccomp_filter(sock_filter (&filter)[N])
{
    const sock_fprog program{static_cast<unsigned short>(N), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The kernel's random source refused: every getrandom(2) call fails with
// the error number err (1: EPERM, 38: ENOSYS).
inline bool refuse_getrandom(unsigned err)
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (err & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return install_seccomp_filter(filter);
}

// Every new process refused, whatever the way a program starts one (fork,
// vfork, clone without CLONE_THREAD), each call failing with the error
// number err (11: EAGAIN as at a process limit, 1: EPERM); clone3 fails
// with ENOSYS, so that the C library takes clone instead, as it does on
// kernels without clone3. New threads still start.
inline bool refuse_process_creation(unsigned err)
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fork, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_vfork, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 3),
        // clone's flags: the low word of its first argument (x86-64)
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (err & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return install_seccomp_filter(filter);
}

} // namespace testsupport
