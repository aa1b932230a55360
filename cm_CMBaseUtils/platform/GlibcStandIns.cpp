// The C library functions newer than glibc 2.28 that the shipped programs
// and device modules refer to, defined here over older interfaces so that
// they load on every server with glibc 2.28 or later (docs/operators.md, "Target
// servers"; arc4random is in Arc4Random.cpp). Each is hidden: the C
// library's own stays in force for every other library of the process.
//
// The programs and modules are linked against Debian 11's C library
// (glibc 2.31): a function of glibc 2.32 or later has no definition there
// but this one, and one of glibc 2.29 to 2.31 would be taken from there, at
// its newer version, were it not defined here. Those of 2.29 to 2.31 that
// the C++ library reaches are: the timed waits of std::condition_variable,
// std::timed_mutex, std::recursive_timed_mutex and std::shared_timed_mutex
// on the steady clock, and exp, exp2, log, log2 and pow (std::exp ... on
// double, and what uses them, such as <random>'s distributions). A module's
// own call of any other one fails its link (the module kit's refusals,
// modulekit/CMakeLists.txt).
//
// No header that declares __libc_single_threaded, sigabbrev_np,
// close_range or the math functions is included here: they are defined
// apart from the C library's declarations (the math functions under other
// names that bear theirs as assembler names, apart from the compiler's
// built-in declarations).
#include <pthread.h>
#include <sys/syscall.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <ctime>
#include <limits>

extern "C" {

// The C++ runtime skips its atomic operations where the C library says the
// process is single-threaded (glibc 2.32). Never saying so keeps it on the
// atomic path, which is correct whatever the threads. (The name is the C
// library's.)
// NOLINTNEXTLINE(bugprone-reserved-identifier)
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

namespace {

constexpr long kNanosecondsPerSecond = 1000000000L;

bool before(const timespec &a, const timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// a + (deadline - since), or a far-off time where that does not fit.
timespec shifted(const timespec &a, const timespec &deadline, const timespec &since)
{
    if (!before(since, deadline))
        return a;
    long long seconds = static_cast<long long>(deadline.tv_sec) - since.tv_sec;
    long nanoseconds = deadline.tv_nsec - since.tv_nsec + a.tv_nsec;
    if (nanoseconds < 0) {
        nanoseconds += kNanosecondsPerSecond;
        --seconds;
    }
    if (nanoseconds >= kNanosecondsPerSecond) {
        nanoseconds -= kNanosecondsPerSecond;
        ++seconds;
    }
    constexpr time_t kLatest = std::numeric_limits<time_t>::max();
    if (seconds > kLatest - a.tv_sec)
        return timespec{kLatest, kNanosecondsPerSecond - 1};
    return timespec{static_cast<time_t>(a.tv_sec + seconds), nanoseconds};
}

timespec now(clockid_t clock)
{
    timespec time{};
    ::clock_gettime(clock, &time);
    return time;
}

// The glibc 2.30 waits until a deadline on a given clock, made of the POSIX
// waits until a deadline on the clock they measure by (wait_clock: the
// system clock, CLOCK_REALTIME, but for a condition variable given the
// monotonic clock), as the C++ library makes them where the C library lacks
// them: a deadline on the other clock is taken over to that one, and a wait
// that ended early on the deadline's clock (the system clock set forward
// meanwhile, or back during a wait on it) is waited again until the deadline
// has passed. A system clock set back during a wait on the monotonic clock
// lengthens it, as does one set forward during a wait until a time of the
// system clock on a condition variable given the monotonic clock.
// wait(deadline on wait_clock) returns 0 or an error number, as the POSIX
// waits do.
template <typename Wait>
int wait_until(clockid_t clock, const timespec *deadline, clockid_t wait_clock, Wait wait)
{
    if (clock != CLOCK_REALTIME && clock != CLOCK_MONOTONIC)
        return EINVAL;
    if (clock == wait_clock)
        return wait(deadline);
    if (deadline->tv_nsec < 0 || deadline->tv_nsec >= kNanosecondsPerSecond)
        return EINVAL;
    for (;;) {
        const timespec since = now(clock);
        const timespec on_wait_clock = shifted(now(wait_clock), *deadline, since);
        const int result = wait(&on_wait_clock);
        if (result != ETIMEDOUT || !before(now(clock), *deadline))
            return result;
    }
}

// The clock a condition variable's timed waits measure by: the one
// pthread_condattr_setclock gave it (CLOCK_MONOTONIC) or the system clock.
// glibc keeps it in bit 1 of the condition variable's __wrefs word, the same
// in every glibc from 2.25 on (whose debugger support reads it there too);
// the other bits of that word change while threads wait, that one never.
constexpr unsigned kConditionMonotonicClock = 2;
static_assert(sizeof(pthread_cond_t) == 48 && offsetof(__pthread_cond_s, __wrefs) == 36,
              "the condition variable of glibc 2.25 and later");

clockid_t condition_clock(pthread_cond_t *cond)
{
    const unsigned flags = __atomic_load_n(&cond->__data.__wrefs, __ATOMIC_RELAXED);
    return (flags & kConditionMonotonicClock) != 0 ? CLOCK_MONOTONIC : CLOCK_REALTIME;
}

} // namespace

extern "C" {

// glibc 2.30. pthread_cond_timedwait measures by the condition variable's
// own clock: the system clock for one made without attributes, as the C++
// library's are, or the one pthread_condattr_setclock gave it.
__attribute__((visibility("hidden"))) int pthread_cond_clockwait(pthread_cond_t *cond, pthread_mutex_t *mutex,
                                                                 clockid_t clock, const timespec *deadline)
{
    return wait_until(clock, deadline, condition_clock(cond),
                      [&](const timespec *until) { return ::pthread_cond_timedwait(cond, mutex, until); });
}

// glibc 2.30.
__attribute__((visibility("hidden"))) int pthread_mutex_clocklock(pthread_mutex_t *mutex, clockid_t clock,
                                                                  const timespec *deadline) noexcept
{
    return wait_until(clock, deadline, CLOCK_REALTIME,
                      [&](const timespec *until) { return ::pthread_mutex_timedlock(mutex, until); });
}

// glibc 2.30.
__attribute__((visibility("hidden"))) int pthread_rwlock_clockrdlock(pthread_rwlock_t *lock, clockid_t clock,
                                                                     const timespec *deadline) noexcept
{
    return wait_until(clock, deadline, CLOCK_REALTIME,
                      [&](const timespec *until) { return ::pthread_rwlock_timedrdlock(lock, until); });
}

// glibc 2.30.
__attribute__((visibility("hidden"))) int pthread_rwlock_clockwrlock(pthread_rwlock_t *lock, clockid_t clock,
                                                                     const timespec *deadline) noexcept
{
    return wait_until(clock, deadline, CLOCK_REALTIME,
                      [&](const timespec *until) { return ::pthread_rwlock_timedwrlock(lock, until); });
}

// glibc 2.29 gave exp, exp2, log, log2 and pow new versions that leave out
// the old error-handling layer; the results are the same. These take the
// versions of glibc 2.2.5, which every glibc keeps.
double corvane_exp_2_2_5(double x) noexcept;
double corvane_exp2_2_2_5(double x) noexcept;
double corvane_log_2_2_5(double x) noexcept;
double corvane_log2_2_2_5(double x) noexcept;
double corvane_pow_2_2_5(double x, double y) noexcept;
__asm__(".symver corvane_exp_2_2_5,exp@GLIBC_2.2.5");
__asm__(".symver corvane_exp2_2_2_5,exp2@GLIBC_2.2.5");
__asm__(".symver corvane_log_2_2_5,log@GLIBC_2.2.5");
__asm__(".symver corvane_log2_2_2_5,log2@GLIBC_2.2.5");
__asm__(".symver corvane_pow_2_2_5,pow@GLIBC_2.2.5");

__attribute__((visibility("hidden"))) double corvane_exp(double x) noexcept __asm__("exp");
__attribute__((visibility("hidden"))) double corvane_exp2(double x) noexcept __asm__("exp2");
__attribute__((visibility("hidden"))) double corvane_log(double x) noexcept __asm__("log");
__attribute__((visibility("hidden"))) double corvane_log2(double x) noexcept __asm__("log2");
__attribute__((visibility("hidden"))) double corvane_pow(double x, double y) noexcept __asm__("pow");

double corvane_exp(double x) noexcept
{
    return corvane_exp_2_2_5(x);
}

double corvane_exp2(double x) noexcept
{
    return corvane_exp2_2_2_5(x);
}

double corvane_log(double x) noexcept
{
    return corvane_log_2_2_5(x);
}

double corvane_log2(double x) noexcept
{
    return corvane_log2_2_2_5(x);
}

double corvane_pow(double x, double y) noexcept
{
    return corvane_pow_2_2_5(x, y);
}
}
