// Extracts package files through the payload extraction, the way the package
// program does, for tests that drive it from outside (other tools' archives
// compared with what unzip makes of them):
//
//   extract_probe PACKAGE TARGET [PACKAGE TARGET ...]
//
// For each pair one line: the extraction status's name, and on failure the
// debug log's "Failed ..." line after a tab. Exit status 0 when every
// package extracted, 1 otherwise, 2 for a wrong command line.
#include "cm_selfextractable/cm_pkg_extractor/payload_extractor.h"
#include "testing/support/package_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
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

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3 || argc % 2 != 1) {
        std::fprintf(stderr, "usage: %s PACKAGE TARGET [PACKAGE TARGET ...]\n", argv[0]);
        return 2;
    }
    testsupport::ScratchFolder logs("extract-probe-");
    testsupport::PackageLog log(logs.str());
    bool all = true;
    for (int i = 1; i + 1 < argc; i += 2) {
        const int fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
        const ExtractStatus status = extract_payload_from(fd, argv[i], argv[i + 1]);
        if (fd >= 0)
            ::close(fd);
        std::printf("%s", extract_status_name(status));
        if (status != ExtractStatus::Success) {
            all = false;
            std::printf("\t%s", last_failure("\n" + log.debug()).c_str());
        }
        std::printf("\n");
    }
    return all ? 0 : 1;
}
