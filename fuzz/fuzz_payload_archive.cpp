// The payload archive reader over a package file of arbitrary bytes: open,
// list, walk every member reading its data in pieces, and find and read
// package.xml whole, as the package program does; the member names as the
// console shows them, and for a file that is no archive the reason the
// console gives (which reads the program's ELF headers). The bytes go into
// one memory file made once, so an input costs what the reader does with
// it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cm_selfextractable/cm_common_utility/text_utils.h"
#include "cm_selfextractable/cm_pkg_extractor/payload_archive.h"
#include "cm_selfextractable/cm_pkg_extractor/zip_directory.h"

namespace {

struct Memfd {
    int fd = ::memfd_create("fuzz_package", MFD_CLOEXEC);
    ~Memfd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

void walk_members(PayloadArchive &archive)
{
    std::string error;
    PayloadMember member;
    char buffer[PayloadArchive::kChunkSize];
    for (int count = 0; count < 64 && archive.next(member, error) == 1; ++count) {
        std::size_t total = 0;
        for (ssize_t got; total < (1u << 22) && (got = archive.read(buffer, sizeof buffer, error)) > 0;)
            total += static_cast<std::size_t>(got);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static Memfd file;
    if (file.fd < 0 || ::ftruncate(file.fd, 0) != 0 ||
        ::pwrite(file.fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    std::string error;
    std::unique_ptr<PayloadArchive> archive = PayloadArchive::open(file.fd, error);
    if (!archive) {
        static_cast<void>(unreadable_payload_line(file.fd, error));
        return 0;
    }
    // Every reading is exercised; what each one answers does not matter here.
    std::vector<std::string> names;
    static_cast<void>(archive->list(names, error));
    for (const ZipEntry &entry : archive->entries()) {
        static_cast<void>(zip_refusal_text(entry));
        static_cast<void>(shown_name(entry.name));
    }
    walk_members(*archive);
    PayloadMember member;
    std::string text;
    if (archive->find("package.xml", member, error) == 1)
        static_cast<void>(archive->read_all(text, error));
    return 0;
}
