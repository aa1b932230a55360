// Starting system tools from the ZLQ library: always with an argument
// vector, never through a shell.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zlq {

class CommandRunner
{
public:
    virtual ~CommandRunner() = default;
    // Runs argv[0] (searched on the program search path) with the given
    // arguments, standard input and output on /dev/null, and waits for it.
    // Returns the wait status, or -1 when the program could not be started.
    virtual int Run(const std::vector<std::string> &argv) const;
};

// Runs argv[0] (searched on the program search path) with the given
// arguments, standard input and standard error on /dev/null, and waits for
// it. Its standard output goes into output (at most limit bytes are kept,
// the rest is read and dropped). Returns the wait status, or -1 when the
// program could not be started (output then stays empty).
int RunCapturingOutput(const std::vector<std::string> &argv, std::string &output, std::size_t limit = 1 << 20);

// Tests replace the runner; null restores the system one.
void SetCommandRunner(const CommandRunner *runner);
const CommandRunner &GetCommandRunner();

// True when a wait status says the program ran and exited with status 0.
bool ExitedSuccessfully(int status);

} // namespace zlq
