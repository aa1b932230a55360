// The IPMI configuration file reader over a file of arbitrary bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zlq/ipmi/ipmi_config.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char pattern[] = "ipmi_config_XXXXXX";  // below the folder the fuzzer runs in
    // Runs once before the first input; the relative name used for the configuration file resolves
    // inside this new folder.
    if (::mkdtemp(pattern) == nullptr || ::chdir(pattern) != 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    int fd = ::open("ZLQIPMIConfig.xml", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    // The descriptor is closed before the reader opens the file by name, and an incomplete write
    // ends this input early.
    bool written = ::write(fd, data, size) == static_cast<ssize_t>(size);
    ::close(fd);
    if (!written)
        return 0;
    ZLQIPMIXMLConfig config(ZLQString("ZLQIPMIConfig.xml", ZLQString::ZLQ_ENCODING_UTF8));
    int value = 0;
    // The four lookups share one output variable, whose value is not checked: the target only
    // exercises the parsing.
    for (const char *key : {"RetryCount", "RetryInterval", "PollingCount", "PollingInterval"})
        config.GetConfigInt(ZLQString(key, ZLQString::ZLQ_ENCODING_UTF8), &value);
    config.Release();
    return 0;
}
