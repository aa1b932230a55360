// Starting system tools from the ZLQ library: always with an argument
// vector, never through a shell.
#pragma once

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

// Tests replace the runner; null restores the system one.
void SetCommandRunner(const CommandRunner *runner);
const CommandRunner &GetCommandRunner();

// True when a wait status says the program ran and exited with status 0.
bool ExitedSuccessfully(int status);

} // namespace zlq
