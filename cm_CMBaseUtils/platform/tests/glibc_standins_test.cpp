// The stand-ins the shipped programs and modules carry for C library
// functions newer than glibc 2.28 (GlibcStandIns.cpp), linked into this
// test program, against the build machine's glibc, which has them all: the
// program's own calls (and those of the C++ library's headers) take the
// stand-ins, the C library's own are reached through dlvsym.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" const char *sigabbrev_np(int sig) noexcept;
extern "C" int close_range(unsigned first, unsigned last, int flags) noexcept;
extern "C" char __libc_single_threaded;

namespace {

using SignalNameFn = const char *(*)(int);

SignalNameFn CLibrarySignalName()
{
    // RTLD_NOLOAD gives a handle just when the library is already in the process. A lookup through
    // that handle searches libc and its dependencies, not the executable, so it cannot return this
    // program's own sigabbrev_np.
    void *libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    return libc == nullptr ? nullptr : reinterpret_cast<SignalNameFn>(::dlsym(libc, "sigabbrev_np"));
}

} // namespace

TEST(GlibcStandIns, SignalNamesAreTheCLibrarys)
{
    const SignalNameFn glibc = CLibrarySignalName();
    ASSERT_NE(glibc, nullptr) << "the build machine's glibc has sigabbrev_np (2.32)";
    ASSERT_NE(glibc, &sigabbrev_np);
    // The range takes in a negative number, 0 and 65, so that numbers without a signal name are
    // compared as well as the named ones.
    for (int sig = -1; sig <= 65; ++sig) {
        const char *ours = sigabbrev_np(sig);
        const char *theirs = glibc(sig);
        SCOPED_TRACE(sig);
        // Building a std::string from a null pointer is undefined, so a mismatch has to stop the
        // test before the texts are compared.
        ASSERT_EQ(ours == nullptr, theirs == nullptr);
        if (ours != nullptr) {
            EXPECT_EQ(std::string(ours), std::string(theirs));
        }
    }
}

TEST(GlibcStandIns, CloseRangeMarksDescriptorsCloseOnExec)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
    // Both ends of the range are included. With CLOSE_RANGE_CLOEXEC the descriptors are marked
    // instead of closed, so fcntl can still read their flags and the test closes them itself.
    ASSERT_EQ(close_range(fds[0], fds[1], CLOSE_RANGE_CLOEXEC), 0);
    EXPECT_NE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(fds[1], F_GETFD) & FD_CLOEXEC, 0);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(GlibcStandIns, TheProcessIsNeverCalledSingleThreaded)
{
    // Zero makes no claim that there is one thread. Code that consults the variable, such as
    // libstdc++'s shared_ptr counts, then keeps to atomic operations, which are right with one
    // thread or many.
    EXPECT_EQ(__libc_single_threaded, 0);
}

// The timed waits of glibc 2.30 that the C++ library's steady-clock waits
// call, over the POSIX waits on the system clock.
extern "C" int pthread_cond_clockwait(pthread_cond_t *cond, pthread_mutex_t *mutex, clockid_t clock,
                                      const timespec *deadline);
extern "C" int pthread_mutex_clocklock(pthread_mutex_t *mutex, clockid_t clock, const timespec *deadline) noexcept;
extern "C" int pthread_rwlock_clockrdlock(pthread_rwlock_t *lock, clockid_t clock, const timespec *deadline) noexcept;
extern "C" int pthread_rwlock_clockwrlock(pthread_rwlock_t *lock, clockid_t clock, const timespec *deadline) noexcept;

namespace {

timespec clock_now(clockid_t clock)
{
    timespec now{};
    ::clock_gettime(clock, &now);
    return now;
}

// Adds to the nanoseconds and carries whole seconds: from 5 s 980000000 ns, 30 ms more gives
// 1010000000 ns, which becomes 6 s 10000000 ns. The seconds must be carried before the remainder
// is taken, or the carry is lost.
timespec after(const timespec &start, long milliseconds)
{
    timespec later = start;
    later.tv_nsec += milliseconds * 1000000L;
    later.tv_sec += later.tv_nsec / 1000000000L;
    later.tv_nsec %= 1000000000L;
    return later;
}

bool not_before(const timespec &a, const timespec &b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

// One of the four waits, on something another thread holds (or that
// nobody signals) while it lasts, or on something free.
struct ClockWait {
    const char *name;
    std::function<int(clockid_t, const timespec &)> wait;
};

// Holds a mutex and a write lock from construction to destruction, so that waits on them from
// another thread cannot succeed. The thread that builds the object must also destroy it, since a
// mutex or write lock has to be released by its holder. The callables from waits() point to the
// object and must not outlive it.
class HeldResources {
public:
    HeldResources()
    {
        ::pthread_mutex_lock(&held_mutex_);
        ::pthread_rwlock_wrlock(&held_rwlock_);
    }
    ~HeldResources()
    {
        ::pthread_mutex_unlock(&held_mutex_);
        ::pthread_rwlock_unlock(&held_rwlock_);
    }
    HeldResources(const HeldResources &) = delete;
    HeldResources &operator=(const HeldResources &) = delete;

    // Each wait runs on a thread of its own, so that what this thread holds
    // is held by another.
    std::vector<ClockWait> waits()
    {
        return {
            {"pthread_cond_clockwait",
             [this](clockid_t clock, const timespec &deadline) {
                 ::pthread_mutex_lock(&cond_mutex_);
                 // The caller must hold cond_mutex_ here. The wait releases it while blocked and
                 // takes it again before returning, also on a timeout, which is why the unlock
                 // follows whatever the result.
                 const int result = pthread_cond_clockwait(&cond_, &cond_mutex_, clock, &deadline);
                 ::pthread_mutex_unlock(&cond_mutex_);
                 return result;
             }},
            {"pthread_mutex_clocklock",
             [this](clockid_t clock, const timespec &deadline) {
                 return pthread_mutex_clocklock(&held_mutex_, clock, &deadline);
             }},
            {"pthread_rwlock_clockrdlock",
             [this](clockid_t clock, const timespec &deadline) {
                 return pthread_rwlock_clockrdlock(&held_rwlock_, clock, &deadline);
             }},
            {"pthread_rwlock_clockwrlock",
             [this](clockid_t clock, const timespec &deadline) {
                 return pthread_rwlock_clockwrlock(&held_rwlock_, clock, &deadline);
             }},
        };
    }

private:
    pthread_cond_t cond_ = PTHREAD_COND_INITIALIZER;
    pthread_mutex_t cond_mutex_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t held_mutex_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_rwlock_t held_rwlock_ = PTHREAD_RWLOCK_INITIALIZER;
};

int on_another_thread(const ClockWait &wait, clockid_t clock, const timespec &deadline)
{
    // No error number is negative, so -1 cannot pass for a result of the wait.
    int result = -1;
    std::thread([&] { result = wait.wait(clock, deadline); }).join();
    return result;
}

} // namespace

TEST(GlibcStandIns, TheProgramTakesTheStandInsOfTheClockWaits)
{
    const std::pair<const char *, void *> ours[] = {
        {"pthread_cond_clockwait", reinterpret_cast<void *>(&pthread_cond_clockwait)},
        {"pthread_mutex_clocklock", reinterpret_cast<void *>(&pthread_mutex_clocklock)},
        {"pthread_rwlock_clockrdlock", reinterpret_cast<void *>(&pthread_rwlock_clockrdlock)},
        {"pthread_rwlock_clockwrlock", reinterpret_cast<void *>(&pthread_rwlock_clockwrlock)}};
    for (const auto &[name, ours_address] : ours) {
        void *glibc = ::dlsym(RTLD_DEFAULT, name);
        ASSERT_NE(glibc, nullptr) << name << ": the build machine's glibc has it (2.30)";
        EXPECT_NE(glibc, ours_address) << name;
    }
}

TEST(GlibcStandIns, ClockWaitsEndAtTheirDeadlineAndNotBefore)
{
    HeldResources held;
    for (const ClockWait &wait : held.waits()) {
        for (const clockid_t clock : {CLOCK_MONOTONIC, CLOCK_REALTIME}) {
            SCOPED_TRACE(std::string(wait.name) + (clock == CLOCK_MONOTONIC ? " monotonic" : " realtime"));
            // The deadline is absolute and must come from the clock the wait is told to use.
            // Nothing releases the resources meanwhile, so a timeout is the expected end; how late
            // it comes is not checked.
            const timespec deadline = after(clock_now(clock), 30);
            EXPECT_EQ(on_another_thread(wait, clock, deadline), ETIMEDOUT);
            EXPECT_TRUE(not_before(clock_now(clock), deadline));
        }
    }
}

// A condition variable given the monotonic clock measures its waits by it:
// a wait until a time of either clock ends then. A wait that has not ended
// well after is ended by a broadcast, and fails the test.
TEST(GlibcStandIns, ConditionWaitOnAMonotonicConditionVariableEndsAtItsDeadline)
{
    pthread_condattr_t attributes;
    ASSERT_EQ(::pthread_condattr_init(&attributes), 0);
    // The plain timed wait reads its deadline by the clock set here, the system clock by default.
    // Without conversion, a system-clock deadline, counted from 1970, would lie far ahead on a
    // monotonic clock counted from boot, and a monotonic deadline read by the system clock would
    // already be past.
    ASSERT_EQ(::pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC), 0);
    pthread_cond_t cond;
    ASSERT_EQ(::pthread_cond_init(&cond, &attributes), 0);
    ::pthread_condattr_destroy(&attributes);
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    for (const clockid_t clock : {CLOCK_MONOTONIC, CLOCK_REALTIME}) {
        SCOPED_TRACE(clock == CLOCK_MONOTONIC ? "monotonic" : "realtime");
        const timespec deadline = after(clock_now(clock), 1000);
        std::promise<int> ended;
        std::future<int> result = ended.get_future();
        std::thread waiter([&] {
            ::pthread_mutex_lock(&mutex);
            const int waited = pthread_cond_clockwait(&cond, &mutex, clock, &deadline);
            ::pthread_mutex_unlock(&mutex);
            ended.set_value(waited);
        });
        // The future allows a wait with a limit, which joining the thread does not. A wait ended
        // by the broadcast returns 0, so the check for ETIMEDOUT fails too.
        while (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the 1 s wait had not ended after 20 s";
            ::pthread_cond_broadcast(&cond);
        }
        // The thread refers to this pass's deadline and promise, so it must end before they go out
        // of scope.
        waiter.join();
        EXPECT_EQ(result.get(), ETIMEDOUT);
        EXPECT_TRUE(not_before(clock_now(clock), deadline));
    }
    ::pthread_cond_destroy(&cond);
}

TEST(GlibcStandIns, ClockWaitsRefuseAnotherClockAndAnInvalidDeadline)
{
    HeldResources held;
    for (const ClockWait &wait : held.waits()) {
        SCOPED_TRACE(wait.name);
        const timespec now = clock_now(CLOCK_MONOTONIC);
        EXPECT_EQ(on_another_thread(wait, CLOCK_PROCESS_CPUTIME_ID, now), EINVAL);
        // Valid nanoseconds run from 0 to 999999999; this is the first value above, and the next
        // check uses the first below. The seconds lie 60 ahead so that a timeout cannot explain
        // the answer. The locks must be held too, because POSIX lets a free one be taken without
        // looking at the deadline.
        EXPECT_EQ(on_another_thread(wait, CLOCK_MONOTONIC, timespec{now.tv_sec + 60, 1000000000L}), EINVAL);
        EXPECT_EQ(on_another_thread(wait, CLOCK_MONOTONIC, timespec{now.tv_sec + 60, -1}), EINVAL);
    }
}

TEST(GlibcStandIns, ClockWaitsTakeWhatIsFreeWhateverTheDeadline)
{
    // A far deadline, the farthest there is, and one already past.
    const timespec now = clock_now(CLOCK_MONOTONIC);
    // Adding a positive offset between clocks to the farthest time would overflow time_t. The zero
    // time is long past, yet a free lock must be taken without reporting a timeout.
    const timespec deadlines[] = {after(now, 60000), {std::numeric_limits<time_t>::max(), 999999999L}, {0, 0}};
    for (const timespec &deadline : deadlines) {
        SCOPED_TRACE(deadline.tv_sec);
        pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
        ASSERT_EQ(pthread_mutex_clocklock(&mutex, CLOCK_MONOTONIC, &deadline), 0);
        ::pthread_mutex_unlock(&mutex);
        pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
        ASSERT_EQ(pthread_rwlock_clockrdlock(&lock, CLOCK_MONOTONIC, &deadline), 0);
        // A second read lock is granted beside the first; both have to be released before the
        // write lock can be taken.
        ASSERT_EQ(pthread_rwlock_clockrdlock(&lock, CLOCK_MONOTONIC, &deadline), 0);
        ::pthread_rwlock_unlock(&lock);
        ::pthread_rwlock_unlock(&lock);
        ASSERT_EQ(pthread_rwlock_clockwrlock(&lock, CLOCK_MONOTONIC, &deadline), 0);
        ::pthread_rwlock_unlock(&lock);
    }
}

TEST(GlibcStandIns, ConditionWaitOnTheMonotonicClockEndsWhenSignalled)
{
    std::mutex mutex;
    std::condition_variable changed;
    // If the signaller runs before the wait begins, its notification reaches nobody; the flag,
    // written and read under the mutex, then ends the wait at once.
    bool ready = false;
    std::thread signaller([&] {
        const std::lock_guard<std::mutex> lock(mutex);
        ready = true;
        changed.notify_one();
    });
    std::unique_lock<std::mutex> lock(mutex);
    // libstdc++'s wait_for waits on the steady clock: pthread_cond_clockwait
    // with CLOCK_MONOTONIC, this file's stand-in.
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::minutes(1), [&] { return ready; }));
    // Had the wait timed out, the signaller could still need the mutex, and joining it with the
    // mutex held would never end.
    lock.unlock();
    signaller.join();

    // The C++ library's timed mutexes, which come to the other stand-ins.
    std::timed_mutex timed;
    ASSERT_TRUE(timed.try_lock_for(std::chrono::minutes(1)));
    std::thread([&] { EXPECT_FALSE(timed.try_lock_for(std::chrono::milliseconds(20))); }).join();
    timed.unlock();
    std::shared_timed_mutex shared;
    ASSERT_TRUE(shared.try_lock_shared_for(std::chrono::minutes(1)));
    std::thread([&] { EXPECT_FALSE(shared.try_lock_for(std::chrono::milliseconds(20))); }).join();
    shared.unlock_shared();
}

namespace {

using MathFn = double (*)(double);
using PowFn = double (*)(double, double);

// The C library's own function of that name at its newest version.
template <typename Fn>
Fn CLibraryMath(const char *name)
{
    void *libm = ::dlopen("libm.so.6", RTLD_NOW);
    // Unlike dlsym, dlvsym matches the version named, so an older version that glibc keeps for
    // existing programs is not returned.
    return libm == nullptr ? nullptr : reinterpret_cast<Fn>(::dlvsym(libm, name, "GLIBC_2.29"));
}

bool same(double a, double b)
{
    // Comparing bits tells 0.0 from -0.0, which == treats as equal. Two NaNs count as the same
    // whatever their bits.
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

} // namespace

TEST(GlibcStandIns, MathFunctionsGiveTheCLibrarysResultsAndErrors)
{
    // Taken through pointers, so that the compiler computes none of them.
    const std::pair<const char *, MathFn> ours[] = {{"exp", &exp}, {"exp2", &exp2}, {"log", &log}, {"log2", &log2}};
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    // The values straddle the limits of exp: 709 gives about 8.2e307, 710 overflows to infinity
    // and -746 underflows to zero. Zero and -1 bring out the pole and the domain error of the
    // logarithms.
    const double inputs[] = {0.0,   -0.0,   1.0,    -1.0,  0.5,       2.0,        709.0,
                             710.0, -746.0, 1e-300, 1e308, kInfinity, -kInfinity, kNaN};
    for (const auto &[name, fn] : ours) {
        const auto glibc = CLibraryMath<MathFn>(name);
        ASSERT_NE(glibc, nullptr) << name;
        ASSERT_NE(glibc, fn) << name << ": the test program's own is the stand-in";
        for (const double x : inputs) {
            SCOPED_TRACE(std::string(name) + "(" + std::to_string(x) + ")");
            // A successful call does not reset errno, so it is cleared before both calls, and the
            // first value is saved before the second call can replace it.
            errno = 0;
            const double theirs = glibc(x);
            const int their_errno = errno;
            errno = 0;
            EXPECT_TRUE(same(fn(x), theirs));
            EXPECT_EQ(errno, their_errno);
        }
    }
    const auto glibc_pow = CLibraryMath<PowFn>("pow");
    ASSERT_NE(glibc_pow, nullptr);
    const PowFn our_pow = &pow;
    ASSERT_NE(glibc_pow, our_pow);
    // Besides ordinary powers there are a domain error (-8 to 1/3), a pole (0 to -1), overflow (10
    // to 400), underflow (10 to -400) and a negative base with a whole exponent (-2 to 3, which is
    // -8).
    const std::pair<double, double> pairs[] = {{2.0, 10.0},   {2.0, 0.5},     {-8.0, 1.0 / 3.0}, {0.0, -1.0},
                                               {10.0, 400.0}, {10.0, -400.0}, {-2.0, 3.0},       {1.5, 1e-300}};
    for (const auto &[x, y] : pairs) {
        SCOPED_TRACE("pow(" + std::to_string(x) + ", " + std::to_string(y) + ")");
        errno = 0;
        const double theirs = glibc_pow(x, y);
        const int their_errno = errno;
        errno = 0;
        EXPECT_TRUE(same(our_pow(x, y), theirs));
        EXPECT_EQ(errno, their_errno);
    }
}
