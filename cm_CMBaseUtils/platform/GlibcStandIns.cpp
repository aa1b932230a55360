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
    struct Name {
        int sig;
        const char *abbreviation;
    };
    static constexpr Name kNames[] = {
        {SIGHUP, "HUP"},       {SIGINT, "INT"},   {SIGQUIT, "QUIT"},   {SIGILL, "ILL"},   {SIGTRAP, "TRAP"},
        {SIGABRT, "ABRT"},     {SIGBUS, "BUS"},   {SIGFPE, "FPE"},     {SIGKILL, "KILL"}, {SIGUSR1, "USR1"},
        {SIGSEGV, "SEGV"},     {SIGUSR2, "USR2"}, {SIGPIPE, "PIPE"},   {SIGALRM, "ALRM"}, {SIGTERM, "TERM"},
        {SIGSTKFLT, "STKFLT"}, {SIGCHLD, "CHLD"}, {SIGCONT, "CONT"},   {SIGSTOP, "STOP"}, {SIGTSTP, "TSTP"},
        {SIGTTIN, "TTIN"},     {SIGTTOU, "TTOU"}, {SIGURG, "URG"},     {SIGXCPU, "XCPU"}, {SIGXFSZ, "XFSZ"},
        {SIGVTALRM, "VTALRM"}, {SIGPROF, "PROF"}, {SIGWINCH, "WINCH"}, {SIGPOLL, "POLL"}, {SIGPWR, "PWR"},
        {SIGSYS, "SYS"}};
    for (const Name &name : kNames) {
        if (name.sig == sig)
            return name.abbreviation;
    }
    return nullptr;
}

// glibc 2.34: the system call itself (Linux 5.9); an older kernel answers
// ENOSYS, which the callers handle.
__attribute__((visibility("hidden"))) int close_range(unsigned first, unsigned last, int flags) noexcept
{
    return static_cast<int>(syscall(SYS_close_range, first, last, flags));
}
}
