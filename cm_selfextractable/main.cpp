// Entry of the package program.
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cm_CMBaseUtils/platform/ChildSignals.h"
#include "cm_CMBaseUtils/platform/SpawnChild.h"
#include "cm_selfextractable/cm_common_utility/console.h"
#include "cm_selfextractable/cm_common_utility/termination.h"
#include "cm_selfextractable/main_sequence.h"
#include "zlq/ipmi/zlq_ipmi.h"

namespace {

// Any of the standard descriptors that is not open is opened on /dev/null,
// so that no file the program opens later takes its place.
void open_missing_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1)
            continue;
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

// A stack overflow (or any other fault) ends the program with a short note
// on standard error instead of a bare "Segmentation fault": the handler runs
// on an alternate stack of its own, writes the note and re-raises the signal
// with its default action so the exit status still shows the signal.
void fatal_signal_handler(int sig)
{
    static const char note[] = "updpkg: fatal error: stack overflow or invalid memory access\n";
    ssize_t ignored = ::write(STDERR_FILENO, note, sizeof note - 1);
    (void)ignored;
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void install_stack_overflow_handlers()
{
#if !defined(__SANITIZE_ADDRESS__)
    static char alternate_stack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = alternate_stack;
    ss.ss_size = sizeof alternate_stack;
    if (::sigaltstack(&ss, nullptr) != 0)
        return;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = fatal_signal_handler;
    sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGSEGV, &sa, nullptr);
    ::sigaction(SIGBUS, &sa, nullptr);
#endif
}

// The address space follows what the program holds, so that a run under
// an address-space limit (ulimit -v) fails only when its data does not
// fit: one heap for every thread (each further heap reserves 64 MiB up
// front). The allocator's own thresholds stay as they are: fixing the
// mapping threshold also fixes the heap's trim threshold at 128 KiB, and
// every large block and every freed stretch of the heap is then faulted
// in afresh when it is used again, a fifth more CPU time for a large
// inventory for no address space it needs.
void keep_address_space_to_what_is_held()
{
    ::mallopt(M_ARENA_MAX, 1);
}

} // namespace

int main(int argc, char **argv)
{
    keep_address_space_to_what_is_held();
    cmbase::TakeSignalsAsTheProgramNeeds();
    std::signal(SIGPIPE, SIG_IGN);
    open_missing_standard_descriptors();
    install_console_writer();
    install_stack_overflow_handlers();
    // SIGTERM and SIGHUP end the run through its exit tail, never in the
    // middle of a running engine or install child; the exit status tells
    // what the run reached.
    install_termination_handlers();
    // Once a stop was requested the IPMI library starts no session and
    // loads no kernel module: only the unloading of what it loaded runs.
    zlqipmi::SetStopQuery(termination_requested);
    // Every child starts in a process group of its own: a Ctrl-C that ends
    // a silent run is passed on to them.
    cmbase::PassInterruptsToChildren();
    // No exception leaves the program: one that escapes even the exit tail
    // ends the run as a failure with a short note.
    try {
        std::vector<std::string> args(argv, argv + argc);
        return run_package_program(args);
    } catch (...) {
        static const char note[] = "updpkg: fatal error: unexpected failure\n";
        ssize_t ignored = ::write(STDERR_FILENO, note, sizeof note - 1);
        (void)ignored;
        return 1;
    }
}
