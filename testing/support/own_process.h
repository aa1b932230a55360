// The word a test case says when it skips because an earlier case of the
// same process has used up what it checks (a logger, a shared debug log
// that opens once per process). Such a case is named with OWN_PROCESS in
// its program's corvane_unit_tests, so that every build runs it in a process
// of its own; the sanitizer build's run of the whole program fails on this
// word, so that a case left out of that list is never counted as passed.
#pragma once

namespace testsupport {

inline constexpr const char *kNeedsOwnProcess = "needs a process of its own";

} // namespace testsupport
