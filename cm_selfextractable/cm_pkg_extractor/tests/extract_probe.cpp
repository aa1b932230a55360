// Extracts package files through the payload extraction, the way the package
// program does, for tests that drive it from outside (other tools' archives
// compared with what unzip makes of them):
//
//   extract_probe [--threads N] [--peak] PACKAGE TARGET [PACKAGE TARGET ...]
//
// For each pair one line: the extraction status's name, and on failure the
// debug log's "Failed ..." line after a tab. Exit status 0 when every
// package extracted, 1 otherwise, 2 for a wrong command line. --threads
// sets how many threads decode (default: as the package program does);
// --peak adds a last line "peak RSS N KiB", the probe's own peak resident
// memory (VmHWM: unlike the rusage a parent sees, it does not count what
// the process held before it was executed).
#include "cm_selfextractable/cm_pkg_extractor/payload_extractor.h"
#include "testing/support/package_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// The last line of the debug log's text that starts with "Failed ".
std::string last_failure(const std::string &log)
{
    const std::size_t at = log.rfind("\nFailed ");
    if (at == std::string::npos)
        return {};
    const std::size_t end = log.find('\n', at + 1);
    return log.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

// VmHWM of /proc/self/status in KiB; -1 when it cannot be read.
long peak_rss_kib()
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    ExtractOptions options;
    bool peak = false;
    int first = 1;
    if (argc > first + 1 && std::string(argv[first]) == "--threads") {
        options.threads = static_cast<unsigned>(std::strtoul(argv[first + 1], nullptr, 10));
        first += 2;
    }
    if (argc > first && std::string(argv[first]) == "--peak") {
        peak = true;
        ++first;
    }
    if (argc - first < 2 || (argc - first) % 2 != 0) {
        std::fprintf(stderr, "usage: %s [--threads N] PACKAGE TARGET [PACKAGE TARGET ...]\n", argv[0]);
        return 2;
    }
    testsupport::ScratchFolder logs("extract-probe-");
    testsupport::PackageLog log(logs.str());
    bool all = true;
    for (int i = first; i + 1 < argc; i += 2) {
        const int fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
        const ExtractStatus status = extract_payload_from(fd, argv[i], argv[i + 1], options);
        if (fd >= 0)
            ::close(fd);
        std::printf("%s", extract_status_name(status));
        if (status != ExtractStatus::Success) {
            all = false;
            std::printf("\t%s", last_failure("\n" + log.debug()).c_str());
        }
        std::printf("\n");
    }
    if (peak)
        std::printf("peak RSS %ld KiB\n", peak_rss_kib());
    return all ? 0 : 1;
}
