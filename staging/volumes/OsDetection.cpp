// Which operating system the host runs, from uname and the release files;
// loaded kernel modules; the first output of a command.
#include "staging/volumes/HostVolumes.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace hostvolumes {

namespace {

// Works out an operating system code for the host and offers two smaller queries, for a loaded
// module and for a command's output. DetectOsType first needs root and then asks the checks of
// Detection in a fixed order: kernel name, VMware file, Red Hat file, the rest. The first check
// that returns true has already written osType and ends the search. File contents are read through
// forEachLine, and paths go through env.Path so that they follow the environment's root.
constexpr const char *kRedHatRel = "/etc/redhat-release";
constexpr const char *kSuseRel = "/etc/SuSE-release";
constexpr const char *kEsxRel = "/etc/vmware-release";
constexpr const char *kPwxRel = "/VERSION";
constexpr const char *kJqmRel = "/VER_INFO";
constexpr const char *kNewJqmRel = "/pwx-version";
constexpr const char *kEsxiKernel = "VMkernel";
constexpr std::size_t kMaxLine = 1023;

bool exists(const std::string &path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Reads lines of at most 1023 characters (a longer line is read in pieces)
// until the visitor says stop, the end or a read error.
template <typename Visitor>
void forEachLine(const std::string &path, Visitor visit)
{
    std::ifstream in(path);
    std::string line;
    while (in) {
        line.clear();
        char c = 0;
        // The length is tested before the next character is taken, so nothing is lost between
        // pieces. A line of exactly 1023 characters leaves its line feed unread, and the visitor
        // then sees an extra empty line.
        while (line.size() < kMaxLine && in.get(c) && c != '\n')
            line.push_back(c);
        // Only an empty read at the end is dropped. Blank lines inside the file still reach the
        // visitor, and so does a last line without a line feed.
        if (line.empty() && !in)
            return;
        if (visit(line))
            return;
    }
}

// A file that cannot be opened gives an empty string, just as a blank first line does.
std::string firstLine(const std::string &path)
{
    std::string first;
    forEachLine(path, [&](const std::string &line) {
        first = line;
        return true;
    });
    return first;
}

bool anyLineHas(const std::string &path, const char *text)
{
    bool found = false;
    forEachLine(path, [&](const std::string &line) {
        // Overwriting the result on each line is fine because the visit stops at the first hit.
        found = line.find(text) != std::string::npos;
        return found;
    });
    return found;
}

struct Detection {
    const HostEnvironment &env;
    int &osType;

    // Returns true in every case so that it can close a condition chain; a null message sets the
    // code without logging.
    bool set(int code, const char *message)
    {
        osType = code;
        if (message != nullptr)
            HOSTVOL_LOG(env, message);
        return true;
    }

    bool esxi()
    {
        std::string name;
        return env.Identity().KernelName(name) && ::strcasecmp(name.c_str(), kEsxiKernel) == 0 &&
               set(ESXi, "getLinuxOSVer: ESXi Found");
    }

    bool vmware(const std::vector<VmwareRule> &rules)
    {
        if (!exists(env.Path(kEsxRel)))
            return false;
        std::string line = firstLine(env.Path(kEsxRel));
        for (const VmwareRule &rule : rules) {
            if (line.find(rule.text) != std::string::npos)
                return set(rule.osType, rule.message);
        }
        // An unknown VMware release does not end the detection: false lets the Red Hat check and
        // the rest still run.
        HOSTVOL_LOG(env, "getLinuxOSVer: Unrecognized VMWare Found");
        return false;
    }

    bool redhatFamily()
    {
        if (!exists(env.Path(kRedHatRel)))
            return false;
        std::string line = firstLine(env.Path(kRedHatRel));
        if (line.find("Red Hat") != std::string::npos)
            return set(REDHAT, "getLinuxOSVer REDHAT found");
        if (line.find("XenServer") != std::string::npos)
            return set(XENSERVER, "getLinuxOSVer Xenserver found");
        // Once this file exists it decides alone: without the version key the method returns
        // false, CentOS is not tried, and the search goes on in others().
        if (exists(env.Path(kNewJqmRel)))
            return anyLineHas(env.Path(kNewJqmRel), "PWX_MAJOR_VERSION") &&
                   set(TOVA_NEW, "getLinuxOSVer: NEW TOVA(JQM) Found");
        return line.find("Cent") != std::string::npos && set(CENTOS, "getLinuxOSVer CentOS found");
    }

    bool others()
    {
        if (exists(env.Path(kSuseRel)))
            return set(SUSE, "getLinuxOSVer: SLES Found");
        if (exists(env.Path(kPwxRel)) && anyLineHas(env.Path(kPwxRel), "PWX_MAJOR_VERSION"))
            return set(TOVA, "getLinuxOSVer: TOVA(PWX) Found");
        if (exists(env.Path(kJqmRel)) && anyLineHas(env.Path(kJqmRel), "JQM_MAJOR_VERSION"))
            return set(TOVA, "getLinuxOSVer: TOVA(JQM) Found");
        // The fallback: a host that nothing recognized counts as REDHAT, with no log line. Past
        // the root check DetectOsType therefore always yields a code.
        return set(REDHAT, nullptr);
    }
};

} // namespace

const std::vector<VmwareRule> &EngineVmwareRules()
{
    // The first rule whose text occurs in the line wins, so 4.1 must stand before 4: "VMware ESX
    // 4" is also part of "VMware ESX 4.1" and would take those hosts.
    static const std::vector<VmwareRule> rules = {
        {"VMware ESX Server 3", ESX, "getLinuxOSVer: ESX 3 Found"},
        {"VMware ESX 4.1", ESX4_1, "getLinuxOSVer: ESX 4 Found"},
        {"VMware ESX 4", ESX4, "getLinuxOSVer: ESX 4 Found"},
    };
    return rules;
}

bool DetectOsType(const HostEnvironment &env, const std::vector<VmwareRule> &vmwareRules, int &osType)
{
    // On this failure osType is left untouched.
    if (!env.Identity().BecomeRoot()) {
        HOSTVOL_LOG(env, "getLinuxOSVer:user is not root");
        return false;
    }
    Detection detection{env, osType};
    if (detection.esxi() || detection.vmware(vmwareRules) || detection.redhatFamily())
        return true;
    return detection.others();
}

bool IsModuleLoaded(const HostEnvironment &env, const std::string &module)
{
    struct stat info {};
    // The folder is asked first because sysfs can also show drivers built into the kernel, which
    // /proc/modules does not list.
    if (::stat(env.Path("/sys/module/" + module).c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return true;
    bool loaded = false;
    forEachLine(env.Path("/proc/modules"), [&](const std::string &line) {
        // The blank after the name makes it a whole-word match: for sg the first three characters
        // must be "sg ", so a line starting with sg_x does not count. A shorter line simply
        // compares unequal.
        loaded = line.compare(0, module.size() + 1, module + " ") == 0;
        return loaded;
    });
    return loaded;
}

std::string RunForOutput(const HostEnvironment &env, const std::string &commandLine)
{
    HOSTVOL_LOG(env, commandLine);
    std::vector<std::string> argv;
    // Words are split at white space and no shell is involved, so quotes, pipes and wildcards
    // reach the program as plain characters.
    std::istringstream words(commandLine);
    for (std::string word; words >> word;)
        argv.push_back(word);
    CommandResult result = env.Runner().Run(argv, true);
    if (result.status == -1)
        HOSTVOL_LOG(env, "executeCmd : popen failed");
    std::string output = result.output.substr(0, 512);
    // Cuts at the first NUL, so the result is what a C string of at most 512 characters would
    // hold.
    output = output.substr(0, std::strlen(output.c_str()));
    HOSTVOL_LOG(env, output);
    return output;
}

} // namespace hostvolumes
