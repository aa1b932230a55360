#include "example_device.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace example_device {

namespace {

// Where the stand-in device keeps its installed version.
constexpr const char *kStateDir = "/var/lib/corvane/example-device";
constexpr const char *kStateFile = "/var/lib/corvane/example-device/firmware.version";
// First line of an image: the magic word, the componentID and the version.
constexpr const char *kImageMagic = "EXAMPLE-FIRMWARE";

} // namespace

std::optional<std::string> installed_version(std::string &error)
{
    std::ifstream in(kStateFile);
    if (!in)
        return kFactoryVersion;
    std::string version;
    if (!std::getline(in, version) || version.empty()) {
        error = std::string(kStateFile) + " holds no version";
        return std::nullopt;
    }
    return version;
}

std::optional<std::string> image_version(const std::string &path, std::string &error)
{
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line)) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    std::istringstream header(line);
    std::string magic, component, version;
    header >> magic >> component >> version;
    if (magic != kImageMagic || component != kComponentID || version.empty()) {
        error = path + " is not a firmware image for component " + kComponentID;
        return std::nullopt;
    }
    return version;
}

bool write_firmware(const std::string &version, std::string &error)
{
    // The new state goes to a new file first and replaces the old one in
    // one step, so that a failure leaves the old firmware in place.
    ::mkdir("/var/lib/corvane", 0755);
    ::mkdir(kStateDir, 0755);
    const std::string temporary = std::string(kStateFile) + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << version << "\n";
        if (!out.flush()) {
            error = "cannot write " + temporary;
            return false;
        }
    }
    if (std::rename(temporary.c_str(), kStateFile) != 0) {
        error = std::string("cannot replace ") + kStateFile;
        return false;
    }
    return true;
}

} // namespace example_device
