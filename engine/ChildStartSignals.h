// The signal dispositions the engine's modules see and hand on.
//
// The engine sets some dispositions for itself: SIGTERM and SIGHUP ignored
// (cmbase::ShieldStopSignals), SIGPIPE ignored, SIGINT and SIGQUIT passed on
// to its children's groups or ignored for a while (the staging, a wait for
// a shell). Those are the engine's, not its modules': a module and all it
// starts must see each of them as a plain program would have it, as the
// engine's starter gave it (nohup's SIGHUP ignored stays ignored), and a
// module's own choice must reach what it starts as the C library hands it
// on. So for each of these signals the engine keeps the disposition a plain
// process would have (the plain one):
//  - the calls a module sets or reads a disposition with (sigaction,
//    signal and its other names, sigset, sigignore, siginterrupt) are
//    defined by the engine program and exported to the modules
//    (child_start.dynlist): they read and set the plain disposition. The
//    real one follows it, but where the plain one is the default the real
//    one stays as the engine has it: a module's handler or ignore is
//    installed for real, a module that puts the default back gets the
//    engine's shield back under it;
//  - what a module starts gets the plain disposition: the process-start
//    calls (ChildStartDefaults.h) set it just before the exec, a child
//    forked without exec gets it from a fork handler;
//  - the engine's own code reaches the C library's calls directly: the
//    program is linked with --wrap=sigaction and --wrap=signal, so that its
//    own references go to __wrap_sigaction and __wrap_signal, which are
//    the C library's (found with dlsym(RTLD_NEXT), which also keeps a
//    sanitizer runtime's interceptor in the way).
// In a child that has not been through the fork handler (vfork, clone,
// _Fork) the calls act on the real disposition at once, and a signal such
// a child set itself is left as it set it at its exec.
#pragma once

#include <csignal>

// What runs in a child that shares its parent's memory (the engine's own
// children start so, and a module's vfork child): no sanitizer may mark
// the child's stack, which is the parent's memory and is never unmarked
// once the exec succeeds.
#define CORVANE_IN_SHARED_CHILD __attribute__((no_sanitize("address", "undefined")))

namespace engine {

// The C library's sigaction. Async-signal-safe once RecordStarterDispositions
// has run.
int LibrarySigaction(int signalNumber, const struct sigaction *action, struct sigaction *old);

// Records the dispositions the engine's starter gave it as the plain ones
// and registers the fork handler. Once, first thing at the engine's start,
// before the engine sets any disposition of its own.
void RecordStarterDispositions();

// The signals a child started now by posix_spawn must get at their default
// (POSIX_SPAWN_SETSIGDEF): those the process ignores only because the
// engine does. Async-signal-safe.
sigset_t SignalsToDefaultInChild();

// The plain dispositions in force for as long as it lives, just before an
// exec, which hands them on to the new program; an exec that fails puts
// the engine's back. Async-signal-safe.
class PlainDispositionsForExec {
public:
    PlainDispositionsForExec();
    ~PlainDispositionsForExec();
    PlainDispositionsForExec(const PlainDispositionsForExec &) = delete;
    PlainDispositionsForExec &operator=(const PlainDispositionsForExec &) = delete;

private:
    struct Changed {
        int signalNumber;
        struct sigaction before;
    };
    Changed changed_[8];
    int count_ = 0;
};

} // namespace engine
