// VMware ESX and ESXi: the controller's USB device on the bus, volumes
// listed under /vmfs/volumes, filesystem rescans, and the clean-up of stale
// SCSI entries. Kernel texts are parsed here and never handed to a shell.
#include "staging/volumes/Handles.h"
#include "staging/volumes/HostVolumes.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace hostvolumes {

namespace {

// Host, channel, id and lun of a /proc/scsi/scsi "Host:" line.
struct ScsiAddressText {
    int host = 0;
    int channel = 0;
    int id = 0;
    int lun = 0;
};

// Looks only at the first place the key occurs and wants a digit right behind it, so extra blanks
// count as failure; value is left as it was unless true is returned.
bool numberAfter(const std::string &line, const std::string &key, int &value)
{
    std::string::size_type at = line.find(key);
    if (at == std::string::npos)
        return false;
    std::string::size_type digits = at + key.size();
    if (digits >= line.size() || !std::isdigit(static_cast<unsigned char>(line[digits])))
        return false;
    // Nine characters at most keep the number within int (999999999 fits), so std::stoi cannot
    // throw for range; it stops at the first non-digit, so "01 Lun: 00" gives 1.
    value = std::stoi(line.substr(digits, 9));
    return true;
}

// Stops at the first missing key, so after false the address may be partly filled and must not be
// used.
bool parseAddress(const std::string &line, ScsiAddressText &address)
{
    return numberAfter(line, "Host: scsi", address.host) && numberAfter(line, "Channel: ", address.channel) &&
           numberAfter(line, "Id: ", address.id) && numberAfter(line, "Lun: ", address.lun);
}

// The line before the first line that holds the pattern (not when that is
// the first line).
bool lineBeforeMatch(const std::string &path, const std::string &pattern, std::string &found)
{
    // A file that does not open makes the first getline fail, which ends in false like a missing
    // pattern.
    std::ifstream in(path);
    std::string previous;
    bool first = true;
    for (std::string line; std::getline(in, line); first = false) {
        if (!first && line.find(pattern) != std::string::npos) {
            found = previous;
            return true;
        }
        previous = line;
    }
    return false;
}

} // namespace

bool ControllerUsbPresent(const HostEnvironment &env)
{
    CommandResult result = env.Runner().Run({"lsusb"}, true);
    std::string output = result.output;
    // The search text is in lower case, so the output is lowered too; the exit status plays no
    // part in the answer.
    std::transform(output.begin(), output.end(), output.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return output.find(kControllerUsbId) != std::string::npos;
}

bool VmfsVolumeListed(const HostEnvironment &env, const std::string &text)
{
    DirectoryHandle dir(env.Path("/vmfs/volumes"));
    // A folder that does not open gives a null handle, which ends the loop at once and reads as
    // "not listed".
    while (const dirent *entry = dir.get() != nullptr ? ::readdir(dir.get()) : nullptr) {
        std::string name = entry->d_name;
        if (name[0] != '.' && name.find(text) != std::string::npos)
            return true;
    }
    return false;
}

bool EsxFilesystemCommand(const HostEnvironment &env, const std::string &verb)
{
    return env.Runner().Run({"esxcli", "storage", "filesystem", verb}, false).Succeeded();
}

bool RemoveScsiEntry(const HostEnvironment &env, const std::string &pattern, const std::string &label)
{
    std::string line;
    // An empty pattern would be found in every line and so pick an unrelated entry.
    if (pattern.empty() || !lineBeforeMatch(env.Path("/proc/scsi/scsi"), pattern, line))
        return false;
    HOSTVOL_LOG(env, "HBTL (" + label + " ): " + line);
    ScsiAddressText address;
    if (!parseAddress(line, address)) {
        HOSTVOL_LOG(env, "No SCSI address in the entry of " + label);
        return false;
    }
    // The command is built from the parsed numbers alone: "Host: scsi2 Channel: 00 Id: 01 Lun: 00"
    // becomes "scsi remove-single-entry 2 0 1 0".
    std::ostringstream command;
    command << "scsi remove-single-entry " << address.host << " " << address.channel << " " << address.id << " "
            << address.lun;
    HOSTVOL_LOG(env, "HBTL (" + std::to_string(address.host) + ", " + std::to_string(address.channel) + ", " +
                         std::to_string(address.id) + ", " + std::to_string(address.lun) + ")");
    std::ofstream out(env.Path("/proc/scsi/scsi"), std::ios::out | std::ios::app);
    out << command.str() << "\n";
    // Without the flush the text could still sit in the buffer, and a refused write would go
    // unnoticed by the test below.
    out.flush();
    return static_cast<bool>(out);
}

void RescanScsiAdapters(const HostEnvironment &env)
{
    CommandResult list = env.Runner().Run({"/usr/sbin/esxcfg-scsidevs", "-A"}, true);
    std::istringstream lines(list.output);
    std::string previous;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string adapter;
        // Skips blank lines and repeats that follow each other: vmhba0, vmhba0, vmhba1 gives two
        // rescans. A repeat further down is scanned again.
        if (!(words >> adapter) || adapter == previous)
            continue;
        previous = adapter;
        // The result is dropped, so a failed rescan does not keep the remaining adapters from
        // theirs.
        env.Runner().Run({"/usr/sbin/esxcfg-rescan", adapter}, false);
    }
}

} // namespace hostvolumes
