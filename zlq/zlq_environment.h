// Operating-system identity: recognition of VMware ESX and ESXi hosts.
#pragma once

#include <cstdint>
#include <string>

#include "zlq/zlq_export.h"
#include "zlq/zlq_string.h"

// OS name codes.
enum : uint32_t
{
    ZLQ_OS_NAME_NONE = 0,
    ZLQ_OS_NAME_VMWARE_ESX = 18,
    ZLQ_OS_NAME_VMWARE_ESXI = 19
};

class ZLQOperatingSystemVersion
{
public:
    ZLQOperatingSystemVersion();
    virtual ~ZLQOperatingSystemVersion();
    virtual ZLQString GetVersion() = 0;
    virtual bool Initialize() = 0;

    uint32_t mOSName;
    uint32_t mOSArch;
    uint32_t mOSType;
    uint32_t mOSVendorName;
    ZLQString mText;
};

class ZLQLXOperatingSystemVersion : public ZLQOperatingSystemVersion
{
public:
    ZLQLXOperatingSystemVersion();
    ~ZLQLXOperatingSystemVersion() override;

    // Recognises the host; always true.
    bool Initialize() override;
    // The four version numbers joined by ".", then "-" and the build text.
    ZLQString GetVersion() override;
    ZLQString GetVendorVersion();

    uint32_t mMajor;
    uint32_t mMinor;
    uint32_t mRevision;
    uint32_t mBuild;
    ZLQString mBuildText;
    ZLQString mVendorVersion;
};

class ZLQ_API ZLQEnvironmentInfo
{
public:
    ZLQEnvironmentInfo();
    ~ZLQEnvironmentInfo();
    ZLQEnvironmentInfo(const ZLQEnvironmentInfo &) = delete;
    ZLQEnvironmentInfo &operator=(const ZLQEnvironmentInfo &) = delete;

    // Runs the host detection once per object; always true.
    bool Initialize();
    // The codes of the detected host (0 before Initialize).
    uint32_t GetOSName() const;
    uint32_t GetOSArch() const;
    uint32_t GetOSType() const;
    uint32_t GetOSVendorName() const;
    // Still owned by this object; null before Initialize.
    ZLQOperatingSystemVersion *GetOSVersion() const;

private:
    ZLQOperatingSystemVersion *mVersion;
};

namespace zlq {
// What the host detection asks of the system.
class HostProbe
{
public:
    virtual ~HostProbe() = default;
    // The first line of /etc/vmware-release; false when it cannot be read.
    virtual bool ReadVmwareReleaseLine(std::string &line) const;
    // The kernel's system name (uname); false when the call fails.
    virtual bool GetSystemName(std::string &name) const;
};
// Tests replace the probe; null restores the system one.
void SetHostProbe(const HostProbe *probe);
} // namespace zlq
