// The personality-module collector: brand status and names over the
// controller's personality module, and the PM files copied from the SECUPD
// partition into a private folder, from which the update-control file is
// read.
#include "identity/pmdata/pm_collector.h"
#include "identity/pmdata/pm_data_collector.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "cm_selfextractable/cm_file_manager/folder_content.h"
#include "staging/volumes/HostVolumes.h"
#include "zlq/ipmi/ipmi_seams.h"

namespace pmdata {
namespace {

constexpr const char *kIpmiCommandFailed = "IPMI Command failed";
constexpr int kPMStatusDefault = 0;
constexpr int kPMStatusDebrand = 1;
constexpr int kPMStatusCompleteRebrand = 3;
constexpr int kPMStatusMakerBrand = 4;
constexpr int kBrandTypeDefault = 0;
constexpr int kBrandTypeDebrand = 1;
constexpr int kBrandTypeStringRebrand = 2;
constexpr int kCopyTries = 60;
constexpr unsigned kCopyPauseMs = 2000;
constexpr const char *kPrivateFolderPrefix = "corvane-zelp-";

// The partition folder of each caller kind 1 to 8; this program is kind 7.
// The other rows belong to the maker's other tools.
constexpr const char *kPartitionFolders[8] = {"pmtool1", "pmtool2", "pmtool3", "pmtool4",
                                              "pmtool5", "pmtool6", "zelp",    "pmtool8"};

std::unique_ptr<PMCommandState> g_state;

const char *partition_folder(int kind)
{
    return kind >= 1 && kind <= 8 ? kPartitionFolders[kind - 1] : kPartitionFolders[kPMCallerKindUpdatePackage - 1];
}

// Points standard error at /dev/null for the collection and puts it back
// afterwards, so that later errors of the run stay visible. A standard error
// that is closed at the call is no failure: it simply gets /dev/null (and
// keeps it, so that no file opened later becomes descriptor 2).
class QuietStandardError {
public:
    QuietStandardError()
    {
        std::fflush(stderr);
        saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        const bool wasClosed = saved_ < 0 && errno == EBADF;
        if (saved_ < 0 && !wasClosed)
            return;
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0)
            return;
        if (null == STDERR_FILENO) {
            // The closed descriptor 2 was the lowest free one.
            ok_ = ::fcntl(STDERR_FILENO, F_SETFD, 0) == 0;
            return;
        }
        ok_ = ::dup2(null, STDERR_FILENO) >= 0;
        ::close(null);
    }
    ~QuietStandardError()
    {
        std::fflush(stderr);
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        }
    }
    QuietStandardError(const QuietStandardError &) = delete;
    QuietStandardError &operator=(const QuietStandardError &) = delete;
    bool ok() const { return ok_; }

private:
    int saved_ = -1;
    bool ok_ = false;
};

std::unique_ptr<SecupdDisk> make_disk()
{
    return collector_host().make_disk ? collector_host().make_disk() : make_usb_secupd_disk();
}

bool read_name(unsigned command, std::string &name, std::optional<std::string> &errorText)
{
    const int result = ProcessPMCommand(command, g_state.get());
    if (result == 0) {
        const auto *text = g_state->responseText;
        name.assign(reinterpret_cast<const char *>(text),
                    ::strnlen(reinterpret_cast<const char *>(text), sizeof g_state->responseText));
        if (!name.empty())
            return true;
    }
    name.clear();
    errorText = kIpmiCommandFailed;
    return false;
}

// A link on the partition stands for the regular file it leads to when that
// file lies inside the copied folder; any other link is refused and told.
bool copy_link(const std::filesystem::path &link, const std::filesystem::path &inside, const std::filesystem::path &to)
{
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path resolved = fs::canonical(link, error);
    const auto [end, rest] = std::mismatch(inside.begin(), inside.end(), resolved.begin(), resolved.end());
    if (error || end != inside.end() || !fs::is_regular_file(fs::symlink_status(resolved, error))) {
        std::fprintf(stderr, "Link %s does not lead to a file inside %s: not copied\n", link.c_str(), inside.c_str());
        return true;
    }
    return fs::copy_file(resolved, to, fs::copy_options::overwrite_existing, error) && !error;
}

// The copy of one try: the partition folder into the private folder; folders
// and regular files as they are, links as copy_link says.
bool copy_partition_folder(const std::string &source, const std::string &target, std::error_code &error)
{
    namespace fs = std::filesystem;
    error.clear();
    if (!fs::is_directory(fs::symlink_status(source, error)))
        return false;
    const fs::path inside = fs::canonical(source, error);
    if (error || (!fs::create_directories(target, error) && error))
        return false;
    for (fs::recursive_directory_iterator it(source, error), end; !error && it != end; it.increment(error)) {
        const fs::path to = fs::path(target) / it->path().lexically_relative(source);
        const fs::file_status status = it->symlink_status(error);
        if (error)
            break;
        if (fs::is_directory(status))
            fs::create_directories(to, error);
        else if (fs::is_regular_file(status))
            fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, error);
        else if (fs::is_symlink(status) && !copy_link(it->path(), inside, to))
            error = std::make_error_code(std::errc::io_error);
    }
    return !error;
}

int CopyPMFiles(const std::string &folder)
{
    std::unique_ptr<SecupdDisk> disk = make_disk();
    std::string mounted;
    if (!disk->mount(mounted)) {
        std::fputs("Unable to mount SECUPD\n", stderr);
        return 0;
    }
    const std::string kind_folder = partition_folder(g_state ? g_state->callerKind : kPMCallerKindUpdatePackage);
    const std::string source = mounted + "/" + kind_folder;
    const std::string target = folder + "/" + kind_folder;
    std::fprintf(stderr, "DEBUG: copy %s to %s \n", source.c_str(), target.c_str());
    bool copied = false;
    for (int attempt = 0; attempt < kCopyTries && !copied && hostvolumes::StopRequested() == 0; ++attempt) {
        std::error_code error;
        copied = copy_partition_folder(source, target, error);
        if (!copied) {
            std::fprintf(stderr, "Waiting for PM mount %d\n", error.value());
            zlqipmi::SleepInMs(kCopyPauseMs);
        }
    }
    disk->unmount();
    // A collection whose every copy failed is a failure, not a success.
    return copied ? 1 : 0;
}

void copy_failure(PMData &pm, int pmStatus, bool ipmiFailed)
{
    if (pmStatus == kPMStatusCompleteRebrand) {
        pm.brandType = kBrandTypeStringRebrand;
        // The message's spelling is the system's own.
        std::fputs("Making StringRebrand Eventhough it is completed rebrand because we could not able to get PM "
                   "images from Kavlo\n",
                   stderr);
    }
    if (ipmiFailed) {
        pm.errorText = kIpmiCommandFailed;
        std::fprintf(stderr, "Error %s\n", kIpmiCommandFailed);
    }
    std::fputs("unable to retrieve pm data\n", stderr);
}

// Asks the controller for its SECUPD partition, copies the PM files from it
// and ends the partition session; reports a failure in the record.
void fetch_pm_files(PMData &pm, int pmStatus)
{
    if (hostvolumes::StopRequested() != 0) {
        std::fputs("Stop requested: the PM files are not fetched\n", stderr);
        copy_failure(pm, pmStatus, false);
        return;
    }
    std::unique_ptr<SecupdDisk> disk = make_disk();
    if (!disk->arbitrator_ok()) {
        std::fputs("USB arbitrator service is running. Please stop it.\n", stderr);
        copy_failure(pm, pmStatus, false);
        return;
    }
    g_state->esxiHost = disk->is_esxi();
    disk->install_rules();
    if (ProcessPMCommand(GET_PM_DATA, g_state.get()) != 0) {
        disk->uninstall_rules();
        copy_failure(pm, pmStatus, true);
        return;
    }
    std::unique_ptr<PrivateFolder> folder;
    const bool copied = PreparePMFolder(folder) != 0;
    if (!copied)
        std::fputs("Error during copy PM files\n", stderr);
    ProcessPMCommand(END_SECURE_UPDATE, g_state.get()); // always 0
    disk->clean_mounted();
    disk->uninstall_rules();
    if (!copied) {
        copy_failure(pm, pmStatus, false);
        return;
    }
    pm.pmFolder = folder->path();
    pm.folder = std::move(folder);
}

void read_brand_names(PMData &pm, int pmStatus)
{
    const int fallbackType = pmStatus == kPMStatusMakerBrand ? kPMStatusMakerBrand : kBrandTypeDebrand;
    std::string name;
    if (!ReadBrandName(name, pm.errorText)) {
        pm.status = -1;
        pm.brandType = fallbackType;
        pm.errorText = kIpmiCommandFailed;
        std::fputs("unable to get brand name\n", stderr);
        return;
    }
    pm.brandName = name;
    if (ReadDefaultBrandName(name, pm.errorText)) {
        pm.defaultBrandName = name;
        pm.status = 0;
        pm.brandType = pmStatus;
        return;
    }
    pm.status = -1;
    pm.brandType = fallbackType;
    pm.errorText = kIpmiCommandFailed;
    std::fputs("unable to retrieve default brand name\n", stderr);
}

void read_default_brand(PMData &pm)
{
    pm.status = 0;
    pm.brandType = kBrandTypeDebrand;
    std::string name;
    if (ReadDefaultBrandName(name, pm.errorText)) {
        pm.defaultBrandName = name;
        return;
    }
    pm.status = -1;
    pm.errorText = kIpmiCommandFailed;
    std::fputs("unable to get default brand name\n", stderr);
}

// The manufacturer text of the collector's source is always empty.
void take_manufacturer_name(PMData &pm)
{
    const std::string source;
    pm.manufacturerName = source;
    std::fprintf(stderr, "Getting manufacturername %s %llu \n", source.c_str(),
                 static_cast<unsigned long long>(source.size()));
}

} // namespace

CollectorHost &collector_host()
{
    static CollectorHost host;
    return host;
}

PrivateFolder::~PrivateFolder()
{
    folder_content::remove_folder_tree(path_);
}

std::unique_ptr<PrivateFolder> PrivateFolder::create(const std::string &base, const std::string &prefix)
{
    std::string pattern = base + "/" + prefix + "XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr)
        return nullptr;
    return std::make_unique<PrivateFolder>(std::string(buffer.data()));
}

int ReadPMStatus(std::optional<std::string> &errorText)
{
    const int result = ProcessPMCommand(GET_PM_STATUS, g_state.get());
    int status = -1;
    if (result == 0)
        status = static_cast<std::int8_t>(g_state->responseText[1]);
    else if ((result & ~0x02) == 0xC1 || (result & ~0x02) == 1)
        status = 0;
    else if (result != 5)
        errorText = kIpmiCommandFailed;
    std::fprintf(stderr, "pmStatus = [%d]\n", status);
    return status;
}

bool ReadBrandName(std::string &name, std::optional<std::string> &errorText)
{
    return read_name(GET_BRAND_NAME, name, errorText);
}

bool ReadDefaultBrandName(std::string &name, std::optional<std::string> &errorText)
{
    return read_name(GET_DEFAULT_BRAND_NAME, name, errorText);
}

int PreparePMFolder(std::unique_ptr<PrivateFolder> &folder)
{
    folder = PrivateFolder::create(collector_host().folder_base, kPrivateFolderPrefix);
    if (!folder) {
        std::fputs("DEBUG: private PM folder could not be made\n", stderr);
        return 0;
    }
    const int copied = CopyPMFiles(folder->path());
    if (copied == 0)
        folder.reset();
    return copied;
}

int CollectPMData(int callerKind, std::unique_ptr<PMData> &out)
{
    // SIGTERM or SIGHUP during the collection ends it through its own
    // clean-up (unmount, partition session ended, rule files removed); the
    // request is then handed on to the program's own handling.
    hostvolumes::StopHandlerScope stopSignals;
    g_state = std::make_unique<PMCommandState>();
    g_state->callerKind = callerKind;
    out = std::make_unique<PMData>();
    PMData &pm = *out;
    if (!InitPMIPMI()) {
        pm.status = -1;
        pm.brandType = kBrandTypeDebrand;
        pm.errorText = "ZLQ IPMI Library Initialization failed";
        return -1;
    }
    std::optional<std::string> statusError;
    const int pmStatus = ReadPMStatus(statusError);
    pm.locked = ProcessPMCommand(GET_LOCKDOWN_STATUS, g_state.get()) != 0 ? 1 : 0;
    if (pmStatus >= kPMStatusDebrand && pmStatus <= kPMStatusMakerBrand) {
        if (pmStatus == kPMStatusDebrand)
            read_default_brand(pm);
        else
            read_brand_names(pm, pmStatus);
        fetch_pm_files(pm, pmStatus);
        if (pmStatus != kPMStatusDebrand)
            take_manufacturer_name(pm);
    } else {
        pm.status = pmStatus == kPMStatusDefault ? 1 : -1;
        pm.brandType = kBrandTypeDefault;
        if (pmStatus != kPMStatusDefault) {
            if (statusError)
                pm.errorText = statusError;
            std::fputs("IPMI command error. Setting PM mode to DEFAULT\n", stderr);
        }
        std::fputs("unable to retrieve pm data\n", stderr);
    }
    ReleasePMIPMI();
    return pm.status;
}

extern "C" int GetPMUpdateControlFlags(void)
{
    try {
        QuietStandardError quiet;
        if (!quiet.ok())
            return 255;
        std::unique_ptr<PMData> pm;
        CollectPMData(kPMCallerKindUpdatePackage, pm);
        if (pm && pm->pmFolder)
            ReadZelpCtrlFlags(pm->pmFolder->c_str());
    } catch (...) {
        // Nothing may cross into the package controller: the flags stand.
    }
    return update_control_mask();
}

} // namespace pmdata
