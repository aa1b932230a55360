// Inside the personality-module collector: its records, the controller
// commands, the update-control file reader and the seam through which it
// reaches the controller's SECUPD disk. Only the collector and its tests use
// this header; the package program uses pm_data_collector.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace hostvolumes {
struct HostEnvironment;
}

namespace pmdata {

// The four update permission flags (0 or 1), named after the elements of the
// update-control file.
struct UpdateControlFlags {
    std::uint8_t ALLOW_UPDATES = 1;
    std::uint8_t ALLOW_BIOS_UPDATE = 1;
    std::uint8_t ALLOW_KAVLO_UPDATE = 1;
    std::uint8_t ALLOW_VN_UPDATE = 1;
};

// The process-wide flags; only ReadZelpCtrlFlags changes them.
UpdateControlFlags &update_control_flags();
// Bit 0 ALLOW_UPDATES .. bit 3 ALLOW_VN_UPDATE.
int update_control_mask();

// Reads "<folder>/zelp/ZELPCtrl.xml" into the flags: up to 101 white-space
// separated tokens, each compared in upper case with the eight element texts
// (first match wins). A missing file leaves the flags as they are.
void ReadZelpCtrlFlags(const char *folder);
// The same reading of an open update-control file.
void apply_update_control(std::FILE *file);

// A private folder (0700, made with mkdtemp) that goes with everything in it
// when the object goes.
class PrivateFolder {
public:
    explicit PrivateFolder(std::string path) : path_(std::move(path)) {}
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder &) = delete;
    PrivateFolder &operator=(const PrivateFolder &) = delete;
    const std::string &path() const { return path_; }
    // A new folder "<base>/<prefix>XXXXXX"; null when it cannot be made.
    static std::unique_ptr<PrivateFolder> create(const std::string &base, const std::string &prefix);

private:
    std::string path_;
};

// Result of one collection. Texts that were never set stay empty optionals
// (null in the controller's terms).
struct PMData {
    std::int32_t status = 0; // 1 default brand, 0 read, -1 failure
    std::int32_t brandType = 0;
    std::optional<std::string> brandName;
    std::optional<std::string> defaultBrandName;
    std::optional<std::string> pmFolder; // the private copy of the partition folder
    std::optional<std::string> errorText;
    std::uint8_t locked = 0;
    std::optional<std::string> manufacturerName;
    std::unique_ptr<PrivateFolder> folder; // owns pmFolder
};

struct PMCommandState {
    std::uint32_t responseCount = 0;
    std::uint8_t responseText[256] = {};
    std::int32_t callerKind = 0;
    std::uint8_t sessionHandle[2] = {}; // low byte, high byte
    // Set from the host's operating-system detection before GET_PM_DATA,
    // which tells the controller whether the host is ESXi.
    bool esxiHost = false;
};

enum PMCommand : unsigned {
    GET_PM_STATUS = 0,
    GET_BRAND_NAME = 1,
    GET_DEFAULT_BRAND_NAME = 2,
    GET_PM_DATA = 3,
    END_SECURE_UPDATE = 4,
    GET_LOCKDOWN_STATUS = 6,
};

// The kind this program collects for; its partition folder is "zelp".
inline constexpr int kPMCallerKindUpdatePackage = 7;

int CollectPMData(int callerKind, std::unique_ptr<PMData> &out);
int ProcessPMCommand(unsigned command, PMCommandState *state);
bool InitPMIPMI();
int ReleasePMIPMI();
int ReadPMStatus(std::optional<std::string> &errorText);
bool ReadBrandName(std::string &name, std::optional<std::string> &errorText);
bool ReadDefaultBrandName(std::string &name, std::optional<std::string> &errorText);
// Copies the kind's partition folder into a new private folder below the
// collector's folder base; 1 when a copy succeeded (the folder is handed
// over), else 0.
int PreparePMFolder(std::unique_ptr<PrivateFolder> &folder);

// The host side of the controller's SECUPD disk, as the collector uses it.
class SecupdDisk {
public:
    virtual ~SecupdDisk() = default;
    // False while a USB arbitrator owns the host's USB devices.
    virtual bool arbitrator_ok() = 0;
    virtual bool is_esxi() = 0;
    // Keeps automounters away from the controller's partitions.
    virtual bool install_rules() = 0;
    virtual void uninstall_rules() = 0;
    // Finds the disk labelled "SECUPD", mounts it read-only and names the
    // mounted folder; false when it cannot be found or mounted.
    virtual bool mount(std::string &folder) = 0;
    virtual void unmount() = 0;
    // Waits until the host has dropped the volume (ESXi only).
    virtual void clean_mounted() = 0;
};

// The controller's virtual USB disk on the given host (the real host when
// none is given).
std::unique_ptr<SecupdDisk> make_usb_secupd_disk(const hostvolumes::HostEnvironment &env);
std::unique_ptr<SecupdDisk> make_usb_secupd_disk();

// What the collector needs of its host; production defaults, replaced by
// tests for the whole process.
struct CollectorHost {
    std::function<std::unique_ptr<SecupdDisk>()> make_disk = [] { return make_usb_secupd_disk(); };
    std::string folder_base = "/tmp"; // where the private folders are made
};
CollectorHost &collector_host();

// Puts the flags back to "all set", as at program start (tests only).
void reset_update_control_flags_for_test();

} // namespace pmdata
