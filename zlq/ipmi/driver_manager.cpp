/*
 * Checks through lsmod whether three IPMI kernel modules are loaded, runs modprobe for the missing
 * ones, and later runs rmmod for those it loaded itself. The availability check fills the present
 * flags, which the load step reads to choose its modules; the load step in turn sets the
 * loaded-here flags, which the release step reads. The destructor releases too, so modules loaded
 * here are not meant to outlast the object. On ESX and ESXi the availability check reports success
 * without looking at or loading a module.
 */
#include "zlq/ipmi/driver_manager.h"

#include "zlq/ipmi/ipmi_log.h"
#include "zlq/ipmi/ipmi_seams.h"
#include "zlq/ipmi/zlq_ipmi.h"

namespace {

const std::string kLsmod = "lsmod ";
const std::string kModprobe = "modprobe ";
const std::string kRmmod = "rmmod ";
const std::string kGrep = "grep ";
const std::string kPipe = " | ";
const std::string kQuiet = " > /dev/null 2>&1 ";
const std::string kDevintf = "ipmi_devintf";
const std::string kMsghandler = "ipmi_msghandler";
const std::string kSi = "ipmi_si";

constexpr unsigned int kOSNameESX = 18;
constexpr unsigned int kOSNameESXi = 19;
constexpr unsigned long long kUnloadPauseMs = 3000;
const std::string kLsmodProgram = "lsmod";
// The wait status of a grep that found no line.
constexpr int kGrepFoundNothing = 1 << 8;

ZLQString Utf16(const std::string& text) { return ZLQString(text.c_str(), ZLQString::ZLQ_ENCODING_UTF8); }

}  // namespace

using zlqipmi::CommandRunner;
using zlqipmi::HostIdentity;

DriverManager::DriverManager() {
    ZLQIPMI_INFO("Entering DriverManager::DriverManager()");
    mDevintfPresent = mMsghandlerPresent = mSiPresent = mAvailable = mLoaded = false;
    ZLQIPMI_INFO("Leaving DriverManager::DriverManager()");
}

DriverManager::~DriverManager() {
    ZLQIPMI_INFO("Entering DriverManager::~DriverManager()");
    ReleaseIPMIDriver();
    ZLQIPMI_INFO("Leaving DriverManager::~DriverManager()");
}

unsigned int DriverManager::IsIPMIDriverAvailable() {
    ZLQIPMI_INFO("Entering DriverManager::IsIPMIDriverAvailable()");
    // Success is remembered until a release clears it; a failed attempt is not, so the next call
    // checks and loads again.
    if (mAvailable) return 0;
    unsigned int os = HostIdentity().OSNameCode();
    if (os == kOSNameESXi || os == kOSNameESX) {
        ZLQIPMI_INFO("Detected the system as ESX and hence blacklisting the checks for loading the driver on Linux Operating System");
        return 0;
    }
    // The entries hold references, so setting present below writes the member flag that
    // LoadIPMIDriver reads.
    struct Module {
        const std::string& name;
        bool& present;
    } modules[] = {{kMsghandler, mMsghandlerPresent}, {kDevintf, mDevintfPresent}, {kSi, mSiPresent}};
    mModuleListing = ListModules();  // one lsmod run answers the three checks
    for (Module& m : modules) {
        if (IsDriverAvailable(Utf16(m.name)) == 0) {
            m.present = true;
            ZLQIPMI_INFO("Driver %s is loaded", m.name.c_str());
        }
    }
    // Without the reset, a later direct call of IsDriverAvailable would answer from this old
    // listing instead of running lsmod.
    mModuleListing.reset();
    unsigned int result = 0;
    if (mMsghandlerPresent && mDevintfPresent && mSiPresent) {
        mAvailable = true;
    } else {
        result = LoadIPMIDriver();
        if (result == 0) mAvailable = true;
    }
    ZLQIPMI_INFO("Leaving DriverManager::IsIPMIDriverAvailable()");
    return result;
}

unsigned int DriverManager::LoadIPMIDriver() {
    ZLQIPMI_INFO("Entering DriverManager::LoadIPMIDriver()");
    // Set before the first modprobe, so that a release also cleans up after a run that was stopped
    // partway.
    mLoaded = true;
    int loadsRun = 0;
    int loadsFailed = 0;
    // ipmi_msghandler comes first because the other two modules depend on it.
    struct Module {
        const std::string& name;
        bool present;
        bool& loadedHere;
    } modules[] = {{kMsghandler, mMsghandlerPresent, mMsghandlerLoadedHere},
                   {kDevintf, mDevintfPresent, mDevintfLoadedHere},
                   {kSi, mSiPresent, mSiLoadedHere}};
    bool stopped = false;
    for (Module& m : modules) {
        if (m.present) continue;
        // Loading is no clean-up: a stop request ends the loads, and what
        // was loaded is unloaded again as ever.
        if (zlqipmi::StopRequested()) {
            ZLQIPMI_INFO("The program is stopping: %s is not loaded", m.name.c_str());
            stopped = true;
            break;
        }
        ++loadsRun;
        if (LoadDriver(Utf16(m.name)) == 0)
            m.loadedHere = true;
        else
            ++loadsFailed;
    }
    ZLQIPMI_INFO("Leaving DriverManager::LoadIPMIDriver()");
    // Only a stop or the failure of all three loads counts as an error. With ipmi_si already
    // present and the other two loads failing, loadsRun and loadsFailed are both 2, and the result
    // is 0.
    return (stopped || (loadsRun == 3 && loadsFailed == 3)) ? 1 : 0;
}

int DriverManager::ReleaseIPMIDriver() {
    ZLQIPMI_INFO("DriverManager::ReleaseIPMIDriver() Entering");
    if (!mLoaded) return 0;
    if (HostIdentity().OSNameCode() == kOSNameESXi) return 0;
    // Only what this manager's own modprobe loaded: a module that was there
    // before, or whose load failed, is neither unloaded nor paused for.
    const std::pair<const std::string*, bool> modules[] = {
        {&kSi, mSiLoadedHere}, {&kDevintf, mDevintfLoadedHere}, {&kMsghandler, mMsghandlerLoadedHere}};
    // This is the reverse of the load order: rmmod refuses a module that another one still uses,
    // so ipmi_msghandler goes last.
    for (const auto& [name, loadedHere] : modules) {
        if (!loadedHere) continue;
        ReleaseDriver(Utf16(*name));
        ZLQIPMI_INFO("Unloaded IPMI driver %s since it is already loaded", name->c_str());
    }
    // With mLoaded cleared, a second release, such as the destructor's after an explicit one,
    // returns at once. A later availability check starts afresh.
    mDevintfPresent = mMsghandlerPresent = mSiPresent = mAvailable = mLoaded = false;
    mDevintfLoadedHere = mMsghandlerLoadedHere = mSiLoadedHere = false;
    ZLQIPMI_INFO("DriverManager::ReleaseIPMIDriver() Leaving");
    return 0;
}

std::string DriverManager::ListModules() {
    std::string listing;
    CommandRunner().Capture({kLsmodProgram}, listing);  // a failed lsmod lists nothing
    return listing;
}

int DriverManager::IsDriverAvailable(const ZLQString& module) {
    const std::string name = module.GetUTF8String();
    ZLQIPMI_INFO("Entering DriverManager::IsDriverAvailable() %s", name.c_str());
    // The check this command line describes, answered without a shell from
    // lsmod's listing: grep's status, 0 when a line holds the name, else 1.
    const std::string command = kLsmod + kPipe + kGrep + name + kQuiet;
    const std::string listing = mModuleListing ? *mModuleListing : ListModules();
    // The name may stand anywhere in the listing, also as part of a longer word, just as grep
    // would match it. A miss gives 256, which is exit code 1 in the form of a wait status, so
    // compare the result with 0 and not with 1.
    const int status = listing.find(name) != std::string::npos ? 0 : kGrepFoundNothing;
    ZLQIPMI_INFO("Command %s, Exit code : %d", command.c_str(), status);
    return status;
}

int DriverManager::LoadDriver(const ZLQString& module) {
    const std::string name = module.GetUTF8String();
    ZLQIPMI_INFO("Entering DriverManager::LoadDriver() %s ", name.c_str());
    std::string command = kModprobe + name + kQuiet;
    int status = CommandRunner().Run(command);
    ZLQIPMI_INFO("Command : %s, exit code : %d", command.c_str(), status);
    return status;
}

int DriverManager::ReleaseDriver(const ZLQString& module) {
    const std::string name = module.GetUTF8String();
    ZLQIPMI_INFO("Entering DriverManager::ReleaseDriver() %s ", name.c_str());
    // The pause comes before each rmmod, so releasing three modules asks for 9000 ms of waiting in
    // all.
    zlqipmi::SleepInMs(kUnloadPauseMs);
    std::string command = kRmmod + name + kQuiet;
    int status = CommandRunner().Run(command);
    ZLQIPMI_INFO("Releasing driver, command : %s, Exit code : %d\n", command.c_str(), status);
    ZLQIPMI_INFO("Leaving DriverManager::ReleaseDriver()");
    return status;
}
