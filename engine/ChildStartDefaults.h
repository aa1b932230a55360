// The process-start calls the engine offers its modules.
//
// The engine ignores SIGTERM and SIGHUP (cmbase::ShieldStopSignals), so that
// a stop that reaches its process interrupts no wait. An ignored signal
// passes through fork and exec to everything a process starts, and a
// module starts its tools with the C library's calls, which keep it: a
// tool would then not end on SIGTERM, a script could not even trap it. So
// the engine program itself defines those calls (posix_spawn, posix_spawnp,
// system, the exec family; popen, pclose and fclose in
// ChildStartStreams.cpp) and exports them from its
// dynamic symbol table (child_start.dynlist): the modules it loads bind to
// them before the C library. Each gives the child every stop signal the
// engine only shields at its default, and otherwise behaves as the C
// library's own; a stop signal the engine's starter left ignored (nohup)
// stays ignored. A fork handler does the same in a child forked without
// exec (a helper a module forks), and the exec calls cover vfork + exec.
// The C library's own calls are reached with dlsym(RTLD_NEXT, ...).
#pragma once

namespace engine {

// Finds the C library's calls and registers the fork handler. Once, at the
// engine's start, before any module is loaded or any thread started.
void GiveChildrenStopSignalDefaults();

} // namespace engine
