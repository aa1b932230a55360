// The engine's XPath reader: the bytes as package.xml, config.xml and a
// result document of the working folder, read through every getter, and as
// XML text given to the reader directly.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "cm_CMBaseUtils/records/SoftwareComponentInfo.h"

namespace {

// Replaces the named file in the current folder with the whole input and reports whether every
// byte got there. An empty input succeeds and leaves an empty file, since a write of 0 bytes
// returns 0.
bool put(const char *name, const std::uint8_t *data, std::size_t size)
{
    // O_TRUNC matters because the names are reused for each input: after 100 bytes, a 10-byte
    // input would otherwise keep 90 old ones.
    int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // The cast keeps the comparison signed, so a failed write (-1) and a short one both count as
    // failure.
    bool ok = ::write(fd, data, size) == static_cast<ssize_t>(size);
    ::close(fd);
    return ok;
}

void read_package()
{
    CSoftwareComponentInfo package;
    package.GetComponentType();
    package.GetComponentVersion();
    package.GetComponentID();
    package.GetPackageID();
    package.GetComponentDisplayString();
    package.GetComponentTypeDisplayString();
    package.getPresenceOfRollbackInfo();
    package.GetAllSupportedDevices();
    // The ID read from the package is the key for the next lookup, so that lookup follows the
    // input.
    std::string component = package.GetMinComponentID();
    package.getMarketingNameForNonPCIDevice(component);
    SPCIInfo pci;
    pci.vendorID = "1096";
    pci.deviceID = "00a1";
    package.getMarketingNameForPCIDevice(pci);
    // The caller owns the returned devices, so each is deleted here; otherwise memory would grow
    // with every input.
    for (CDeviceInfo *device : package.getDependencyInfo())
        delete device;
}

void read_config_and_result()
{
    CSoftwareComponentInfo config("config.xml");
    config.GetSupportedContextTypes();
    // A null result skips the block. Otherwise the caller owns the XPath object and frees it only
    // after the attribute is read through its node table.
    if (xmlXPathObjectPtr nodes = config.ParseXmlUsingXpath("//CONTEXT/ROLLBACK_REQUIRED_INBAND")) {
        config.GetAttributeValue(nodes->nodesetval->nodeTab[0], "value");
        xmlXPathFreeObject(nodes);
    }
    CSoftwareComponentInfo result("result.xml");
    if (xmlXPathObjectPtr nodes = result.ParseXmlUsingXpath("//SVMInventory/Device")) {
        result.GetAttributeValue(nodes->nodesetval->nodeTab[0], "componentID");
        xmlXPathFreeObject(nodes);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // A private working folder: the reader takes its files from there.
    char pattern[] = "engine_reader_XXXXXX";  // below the folder the fuzzer runs in
    // mkdtemp fills in the X's in place, hence a writable array. The later relative file names
    // depend on this chdir, so failure aborts.
    if (::mkdtemp(pattern) == nullptr || ::chdir(pattern) != 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // All three files must hold the current input before any reader runs; a failed write drops the
    // input.
    if (!put("package.xml", data, size) || !put("config.xml", data, size) || !put("result.xml", data, size))
        return 0;
    read_package();
    read_config_and_result();
    // The copy carries an explicit length, so NUL bytes in the input stay part of the text.
    std::string text(reinterpret_cast<const char *>(data), size);
    CSoftwareComponentInfo fromText(text);
    fromText.GetValue("//CONTEXT/ROLLBACK_REQUIRED_INBAND", "value");
    std::stringstream output;
    std::stringstream input(text);
    fromText.GetInvFromVNL("112968", output, input);
    return 0;
}
