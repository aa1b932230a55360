// The C library functions newer than glibc 2.28 that the shipped programs
// and device modules refer to, defined here over older interfaces so that
// they load on every server with glibc 2.28 or later (docs/operators.md, "Target
// servers"; arc4random is in Arc4Random.cpp). Each is hidden: the C
// library's own stays in force for every other library of the process.
//
// No C library header that declares them is included here.
#include <sys/syscall.h>

#include <csignal>

extern "C" {

// The C++ runtime skips its atomic operations where the C library says the
// process is single-threaded (glibc 2.32). Never saying so keeps it on the
// atomic path, which is correct whatever the threads.
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;

long syscall(long number, ...) noexcept;

// glibc 2.32: the name of a signal without its "SIG", or null.
__attribute__((visibility("hidden"))) const char *sigabbrev_np(int sig) noexcept
{
    switch (sig) {
    case SIGHUP: return "HUP";
    case SIGINT: return "INT";
    case SIGQUIT: return "QUIT";
    case SIGILL: return "ILL";
    case SIGTRAP: return "TRAP";
    case SIGABRT: return "ABRT";
    case SIGBUS: return "BUS";
    case SIGFPE: return "FPE";
    case SIGKILL: return "KILL";
    case SIGUSR1: return "USR1";
    case SIGSEGV: return "SEGV";
    case SIGUSR2: return "USR2";
    case SIGPIPE: return "PIPE";
    case SIGALRM: return "ALRM";
    case SIGTERM: return "TERM";
    case SIGSTKFLT: return "STKFLT";
    case SIGCHLD: return "CHLD";
    case SIGCONT: return "CONT";
    case SIGSTOP: return "STOP";
    case SIGTSTP: return "TSTP";
    case SIGTTIN: return "TTIN";
    case SIGTTOU: return "TTOU";
    case SIGURG: return "URG";
    case SIGXCPU: return "XCPU";
    case SIGXFSZ: return "XFSZ";
    case SIGVTALRM: return "VTALRM";
    case SIGPROF: return "PROF";
    case SIGWINCH: return "WINCH";
    case SIGPOLL: return "POLL";
    case SIGPWR: return "PWR";
    case SIGSYS: return "SYS";
    default: return nullptr;
    }
}

// glibc 2.34: the system call itself (Linux 5.9); an older kernel answers
// ENOSYS, which the callers handle.
__attribute__((visibility("hidden"))) int close_range(unsigned first, unsigned last, int flags) noexcept
{
    return static_cast<int>(syscall(SYS_close_range, first, last, flags));
}
}
