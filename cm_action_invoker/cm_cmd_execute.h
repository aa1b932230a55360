// Child command runner: every plug-in command (the engine, install-phase
// commands, the rollback program) is started through execute_command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The most bytes of each output of a child that the logs keep; a child's
// standard error is kept up to this size, and its standard output too
// unless its caller asks for more.
inline constexpr std::size_t kLoggedChildOutputBytes = 16384;
// The most bytes of standard output kept of a child whose output can become
// a document of the run (the inventory and update commands: a passthrough
// command's output in Output.xml, a configured command's output written to
// its result file).
inline constexpr std::size_t kDocumentChildOutputBytes = std::size_t{16} * 1024 * 1024;

enum class CommandOutcomeKind : std::uint32_t {
    Completed = 30,   // ended within its time limit; status is meaningful
    TimedOut = 31,    // killed with SIGKILL at its time limit and reaped
    NotStarted = 35,  // no child was created
};

struct CommandOutcome {
    std::string program;                    // the program's name (the command's first word)
    std::vector<std::uint8_t> stdout_data;  // the first bytes written to standard output (up to the kept size)
    std::vector<std::uint8_t> stderr_data;  // the first kLoggedChildOutputBytes written to standard error
    std::uint64_t stdout_bytes = 0;         // all bytes written to standard output, kept or not
    std::uint64_t stderr_bytes = 0;         // all bytes written to standard error, kept or not
    std::int32_t status = 1;                // raw wait status; 1 when none was obtained
    CommandOutcomeKind kind = CommandOutcomeKind::NotStarted;
    // The dynamic loader's reason when it refused to start the program
    // (see loader_refusal); empty otherwise.
    std::string loader_error;
    // Why the system did not start the program (NotStarted): its error,
    // "Resource temporarily unavailable (os error 11)" at a process limit,
    // with what the program's first line tells of an exec that failed for
    // it (script_start_reason). Empty where a child started, and where none
    // was to start (no program given, the package program stopping).
    std::string start_error;
    // The processes of the child the run ended because the terminal's job
    // control had stopped them (cmbase::StoppedStepWatch), each "<name> (pid
    // N)"; the child's status then is whatever it made of that.
    std::vector<std::string> ended_stopped;
};

struct CommandOptions {
    // Start the child with SIGINT ignored (interactive actions, where the
    // terminal's Ctrl-C must not reach the plug-in command).
    bool ignore_sigint = false;
    // The most bytes of standard output kept; the rest is read and counted
    // only, so that memory never grows with what a child prints.
    std::size_t kept_stdout_bytes = kLoggedChildOutputBytes;
};

// Runs "./" + the first white-space separated word of command_line in
// working_dir with the remaining words as arguments (no shell, no quoting),
// LD_LIBRARY_PATH set to ".", standard output and standard error captured
// and standard input inherited (each output read to its end, its first
// bytes kept and the rest counted); kills the child with SIGKILL, with
// every process of its process group, once time_limit_s whole seconds have
// passed. The child starts in a process group of its own, with SIGTERM and
// SIGHUP as cmbase::ChildSignals gives them: a stop request sent to the
// program or its process group never reaches it; the package program lets
// it finish, then stops. Once the package program has been asked to stop
// (SIGTERM, SIGHUP) no child is started: NotStarted. A child the system
// does not start (no pipe, no process, a failed exec) is NotStarted with
// its reason in the debug log ("Failed to create process. Error : <the
// system's error>", then ": <what the program's first line tells>" where
// it tells more) and in start_error. Where the program has a controlling
// terminal, a process of the child that the terminal's job control stopped
// is ended (ended_stopped; cmbase::StoppedStepWatch), and the terminal is
// put back as the child ends (cmbase::StepTerminalModes: its modes after a
// child the run cut or a signal ended, a foreground the child took, what
// was typed meanwhile dropped).
// Never throws.
CommandOutcome execute_command(const std::string &command_line, const std::string &working_dir,
                               std::uint64_t time_limit_s, const CommandOptions &options = {});

// The same with the words already split: words[0] is the program (in the
// working folder), the others are its arguments, each passed as it is.
// The program is "./" + words[0], so "Runvex.bin", "./Runvex.bin",
// "sub/tool" and even "/bin/tool" name files of the working folder; a name
// with a ".." component could leave it and is refused (NotStarted, the
// reason in the debug log and in start_error).
CommandOutcome execute_command_words(std::vector<std::string> words, const std::string &working_dir,
                                     std::uint64_t time_limit_s, const CommandOptions &options = {});

// The dynamic loader's reason when it refused to start program (the path
// the child was started with, "./" + its name), read from the child's exit
// status and standard error; empty when the program was started. The loader
// refuses in these ways, and only these are taken as its refusal:
//  - exit status 127 after a line "<program>: error while loading shared
//    libraries: <reason>" (a library missing, unreadable or not a library);
//    the reason is the rest of that line;
//  - exit status 1 after a line "<program>: <library>: version `<v>' not
//    found (required by <object>)" (a library lacking a symbol version the
//    program or another library needs); the reason is the line without its
//    "<program>: ";
//  - exit status 127 after a line "<program>: symbol lookup error: <object>:
//    undefined symbol: <name>[, version <v>]" (a library lacking a symbol
//    <object> binds) or "<program>: relocation error: <object>: <reason>"
//    (the older loaders' words, before glibc 2.30, for a symbol missing from
//    the library its version names); the reason is the line without its
//    "<program>: ".
std::string loader_refusal(std::string_view program, int wait_status, std::string_view standard_error);

// A wait status in the wording of the logs: "exit status: 3",
// "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
std::string wait_status_text(int status);

// How a child ended, in the words of the logs: its wait status, "killed at
// its time limit of N seconds" or "not started".
std::string command_end_text(const CommandOutcome &outcome, std::uint64_t time_limit_s);

// Writes how a child ended into the support log: "<label>status : ...",
// its standard output when asked ("<label>standard output : ...") and
// "<label>standard error : ...", each output one escaped line cut at
// kLoggedChildOutputBytes with the count of all its bytes.
void log_child_outcome(std::string_view label, const CommandOutcome &outcome, std::uint64_t time_limit_s,
                       bool with_standard_output = false);

// The lines that tell the administrator what the child met at the terminal
// the run was started at, where the run can see it: each of its processes
// the run ended because the terminal's job control had stopped it, and a
// read of the terminal that failed (its standard error tells of an
// "Input/output error", the error every read of the terminal by a step
// gets, while the run has a controlling terminal). Empty otherwise.
std::vector<std::string> terminal_lines(const CommandOutcome &outcome);

// The line that tells the administrator why the child did not start: "<program>
// could not be started: <the loader's reason>" where the loader refused it,
// "<program> could not be started: <start_error>" where the system did not
// start it (one rule for every road: the inventory, the update, the
// install-phase commands and the rollback program); empty when it started
// and where none was to start. The caller tells it once its action has
// ended, so that it never lands among the progress dots printed meanwhile.
std::string start_failure_line(const CommandOutcome &outcome);

// Whether the child printed more on its standard output than was kept:
// what it printed was cut.
bool standard_output_cut(const CommandOutcome &outcome);

// Hands an open descriptor down to every plug-in command started from now
// on (it stays close-on-exec for every other program the package program
// runs). The single-instance guard's descriptors go this way, so that the
// guard lasts while any plug-in command runs. At most four descriptors;
// false when no room is left.
bool hand_down_to_plugin_commands(int fd);

// Hands nothing down any more (for tests).
void clear_handed_down_descriptors();

// The words of a command line, split at runs of Unicode white space.
std::vector<std::string> split_command_words(const std::string &command_line);

enum class OutputWrite {
    Written,      // the whole text is in the file
    NotCreated,   // the file could not be opened or created
    WriteFailed,  // created, but writing or closing it failed
    Refused,      // the name would leave the working folder; nothing written
};

// Writes a child's captured standard output to the configured output file
// name, relative to the current folder (the extraction folder). A name
// holding "/" or ".." is refused so that a package's configuration cannot
// make the program write outside its folder.
OutputWrite write_child_output(const std::string &name, const std::string &text);
