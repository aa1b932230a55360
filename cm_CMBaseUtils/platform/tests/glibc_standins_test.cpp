// The stand-ins the shipped programs and modules carry for C library
// functions newer than glibc 2.28 (GlibcStandIns.cpp), linked into this
// test program, against the build machine's glibc, which has them all.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

extern "C" const char *sigabbrev_np(int sig) noexcept;
extern "C" int close_range(unsigned first, unsigned last, int flags) noexcept;
extern "C" char __libc_single_threaded;

namespace {

using SignalNameFn = const char *(*)(int);

SignalNameFn CLibrarySignalName()
{
    void *libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    return libc == nullptr ? nullptr : reinterpret_cast<SignalNameFn>(::dlsym(libc, "sigabbrev_np"));
}

} // namespace

TEST(GlibcStandIns, SignalNamesAreTheCLibrarys)
{
    const SignalNameFn glibc = CLibrarySignalName();
    ASSERT_NE(glibc, nullptr) << "the build machine's glibc has sigabbrev_np (2.32)";
    ASSERT_NE(glibc, &sigabbrev_np);
    for (int sig = -1; sig <= 65; ++sig) {
        const char *ours = sigabbrev_np(sig);
        const char *theirs = glibc(sig);
        SCOPED_TRACE(sig);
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
    ASSERT_EQ(close_range(fds[0], fds[1], CLOSE_RANGE_CLOEXEC), 0);
    EXPECT_NE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(fds[1], F_GETFD) & FD_CLOEXEC, 0);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(GlibcStandIns, TheProcessIsNeverCalledSingleThreaded)
{
    EXPECT_EQ(__libc_single_threaded, 0);
}
