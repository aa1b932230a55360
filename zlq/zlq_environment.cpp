/*
 * Works out whether the host is VMware ESX or ESXi and hands the result out as numeric codes.
 * ZLQEnvironmentInfo creates and owns one version object, whose Initialize asks the current
 * HostProbe for two texts and sets the OS name from them. The probe pointer is shared by the whole
 * process, so a replacement affects only the objects initialized after it is set.
 */
#include "zlq/zlq_environment.h"

#include <atomic>
#include <fstream>
#include <strings.h>
#include <sys/utsname.h>

namespace {

const zlq::HostProbe kSystemProbe;
std::atomic<const zlq::HostProbe *> gProbe{nullptr};

const zlq::HostProbe &Probe()
{
    // One load serves both the null test and the dereference, so a SetHostProbe in between cannot
    // split them.
    const zlq::HostProbe *probe = gProbe.load();
    return probe != nullptr ? *probe : kSystemProbe;
}

} // namespace

bool zlq::HostProbe::ReadVmwareReleaseLine(std::string &line) const
{
    std::ifstream file("/etc/vmware-release");
    if (!file)
        return false;
    line.clear();
    std::getline(file, line);
    // An empty file still counts as read: getline then sets only the end and fail bits, and line
    // stays empty.
    return !file.bad();
}

bool zlq::HostProbe::GetSystemName(std::string &name) const
{
    struct utsname info {};
    if (uname(&info) != 0)
        return false;
    name = info.sysname;
    return true;
}

void zlq::SetHostProbe(const HostProbe *probe)
{
    // Only the address is kept, so the probe must outlive its use by Initialize.
    gProbe.store(probe);
}

ZLQOperatingSystemVersion::ZLQOperatingSystemVersion()
    : mOSName(0), mOSArch(0), mOSType(0), mOSVendorName(0)
{
}

ZLQOperatingSystemVersion::~ZLQOperatingSystemVersion() = default;

ZLQLXOperatingSystemVersion::ZLQLXOperatingSystemVersion()
    : mMajor(0), mMinor(0), mRevision(0), mBuild(0)
{
}

ZLQLXOperatingSystemVersion::~ZLQLXOperatingSystemVersion() = default;

bool ZLQLXOperatingSystemVersion::Initialize()
{
    const zlq::HostProbe &probe = Probe();
    std::string line;
    if (probe.ReadVmwareReleaseLine(line) && line.find("VMware ESX") != std::string::npos)
        mOSName = ZLQ_OS_NAME_VMWARE_ESX;
    // Runs after the release file test, so a host that passes both ends up as ESXi.
    std::string name;
    if (probe.GetSystemName(name) && strcasecmp(name.c_str(), "VMkernel") == 0)
        mOSName = ZLQ_OS_NAME_VMWARE_ESXI;
    return true;
}

ZLQString ZLQLXOperatingSystemVersion::GetVersion()
{
    const std::string text = std::to_string(mMajor) + "." + std::to_string(mMinor) + "."
                             + std::to_string(mRevision) + "." + std::to_string(mBuild) + "-"
                             + mBuildText.GetUTF8String();
    return ZLQString(text.c_str(), ZLQString::ZLQ_ENCODING_UTF8);
}

ZLQString ZLQLXOperatingSystemVersion::GetVendorVersion()
{
    mVendorVersion = ZLQString("6.5", ZLQString::ZLQ_ENCODING_UTF8);
    return mVendorVersion;
}

ZLQEnvironmentInfo::ZLQEnvironmentInfo() : mVersion(nullptr) {}

ZLQEnvironmentInfo::~ZLQEnvironmentInfo()
{
    delete mVersion;
}

bool ZLQEnvironmentInfo::Initialize()
{
    // A second call keeps the first object, so pointers from GetOSVersion stay valid.
    if (mVersion != nullptr)
        return true;
    mVersion = new ZLQLXOperatingSystemVersion();
    mVersion->Initialize();
    return true;
}

uint32_t ZLQEnvironmentInfo::GetOSName() const { return mVersion ? mVersion->mOSName : 0; }
uint32_t ZLQEnvironmentInfo::GetOSArch() const { return mVersion ? mVersion->mOSArch : 0; }
uint32_t ZLQEnvironmentInfo::GetOSType() const { return mVersion ? mVersion->mOSType : 0; }
uint32_t ZLQEnvironmentInfo::GetOSVendorName() const { return mVersion ? mVersion->mOSVendorName : 0; }
ZLQOperatingSystemVersion *ZLQEnvironmentInfo::GetOSVersion() const { return mVersion; }
