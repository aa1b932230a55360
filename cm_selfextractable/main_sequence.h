// The package program's main sequence: own file, log folders, command line,
// logger, single-instance guard, root and free-space checks, the front end,
// and the exit tail that every run ends through.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The console line that says a file system lacks room for the run.
inline constexpr const char *kNotEnoughSpace = "Not enough space available in Temp folder.";

// Runs the whole program; returns the exit status.
std::uint8_t run_package_program(const std::vector<std::string> &args);

// Runs the front end and returns its internal code. An error that escapes
// it (memory exhausted by a hostile package, for one) fails the run, which
// still ends through the exit tail; running out of memory is told on the
// console and in the logs.
std::uint8_t run_front_end(const std::function<std::uint8_t()> &front_end);

// Free-space check: the unpacked payload must fit on "/" with 6 MB to spare.
// When a release build fails it because the payload's size cannot be had
// (the own file not open, no payload, a payload that cannot be read), the
// console line that says so goes into *payload_problem; it stays empty
// when space is short, and the console lines that say so go into *shortage.
bool check_space_compatibility(std::string *payload_problem = nullptr, std::vector<std::string> *shortage = nullptr);

// The same comparison for the file system that holds folder (the temporary
// folder, which need not be on "/"). False, with the console lines that say
// so in shortage, only when both sizes are known and the space is short.
bool folder_has_room(const std::string &folder, std::vector<std::string> &shortage);

// The console lines for a lack of space: "Not enough space available in
// Temp folder." and the file system (of folder) that lacks it, with the
// sizes in megabytes.
std::vector<std::string> not_enough_space_lines(const std::string &folder, std::uint64_t size_mb,
                                                std::uint64_t free_mb);

// The console lines for what (a file's name, "the payload") that could not
// be written into folder: the folder and the system's error, preceded by
// "Not enough space available in Temp folder." for a full file system or
// quota.
std::vector<std::string> write_failure_lines(const std::string &what, const std::string &folder, int os_error);

// The console lines for a payload that could not be written into folder:
// for memory that ran out (os_error ENOMEM) "The package program ran out
// of memory during the extraction of the payload into <folder>."; for
// another error of the system (os_error not 0) the member it failed on (its
// stored name, quoted and escaped as quoted_name shows it; none when
// empty), the folder and the error, preceded by "Not enough space
// available in Temp folder." for a full file system or quota; otherwise
// the extraction's reason as logged.
std::vector<std::string> extraction_failure_lines(const std::string &folder, std::string reason, int os_error,
                                                  const std::string &member = {});

// The unpacked size of the payload in whole megabytes; false when the own
// file is not open or is not a ZIP archive, with the console line that says
// why in *unavailable when given.
bool get_zelp_size(std::uint64_t &megabytes, std::string *unavailable = nullptr);

// Sum of the uncompressed sizes of every member of the ZIP archive in the
// open file (offsets from the start of the file). False when the file cannot
// be read as a ZIP archive, with the reader's error text in *reason when
// given. Reads only with positioned reads (the file offset stays).
bool zip_uncompressed_total(int fd, std::uint64_t &bytes, std::string *reason = nullptr);

// Free megabytes of the file system holding path (blocks reserved for root
// counted); false when statvfs fails.
bool free_megabytes(const std::string &path, std::uint64_t &megabytes);

// The comparison of a release build: strictly more free than size + 6 MB.
bool enough_free_space(std::uint64_t size_mb, std::uint64_t free_mb);

// Collects the children's logs from the temporary folder when the run
// failed, then removes the folder (release builds).
void delete_temp_dir(std::uint8_t internal_code);

// The exit lines of the package and support logs, then the document texts
// the run kept, into the support and debug logs; the exit status, which
// stands from the exit lines on: a failure while the kept texts are logged
// (memory that runs out with a large document) is noted in the debug log
// and changes nothing.
std::uint8_t write_exit_lines_and_kept_texts(std::uint8_t code);

// Debug rendering of a (label, text) pair: ("label", "text") with escapes.
std::string debug_pair(const std::string &label, const std::string &text);
