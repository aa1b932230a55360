// The udev rule files that keep the host's own disk handling away from the
// controller's partitions, the rule reload and the HAL daemon's init script.
// Rule files are written straight into their folder (temporary file and
// rename, never over an existing file) and removed again only when this
// process put them there.
#include "staging/volumes/Handles.h"
#include "staging/volumes/HostVolumes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace hostvolumes {

namespace {

// Puts udev rule files in place, takes them away again, has udev reread its rules, and queries or
// drives the HAL init script. The list of installed paths ties Install to RemoveAll: a path enters
// it only when the file was written here or matched the expected text exactly, and only listed
// paths are deleted. The reload is a separate call, so a change to the files needs
// RestartUdevRules after it to be picked up on request.
constexpr const char *kHalDaemon = "/etc/init.d/haldaemon";

bool exists(const std::string &path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Carries on after a short write from the byte reached. A write of 0 bytes counts as failure,
// otherwise the loop might never end.
bool writeAll(int fd, const std::string &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes a new file of mode 0644 next to the target and moves it into
// place unless the target exists by then.
bool writeNewFile(const std::string &target, const std::string &content)
{
    // mkostemp replaces the six X in place. The result does not end in .rules, so udev passes over
    // the half-written file, and staying in the same folder keeps the rename within one file
    // system.
    std::string temporary = target + ".XXXXXX";
    Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    // mkostemp creates the file with mode 0600, and fchmod sets 0644 regardless of the umask. The
    // sync comes before the rename so that the final name does not appear ahead of its content
    // after a crash.
    bool written = ::fchmod(fd.get(), 0644) == 0 && writeAll(fd.get(), content) && ::fsync(fd.get()) == 0;
    fd.reset();
    // The flag makes the kernel refuse if the target has appeared since Install looked; a plain
    // rename would replace it silently.
    if (written && ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    ::unlink(temporary.c_str());
    return false;
}

// A regular file (not a link) whose bytes are exactly the text.
bool holdsExactly(const std::string &path, const struct stat &info, const std::string &text)
{
    // The details come from lstat, so a link fails the type test, and a different size settles the
    // matter without opening the file.
    if (!S_ISREG(info.st_mode) || static_cast<std::size_t>(info.st_size) != text.size())
        return false;
    // Refuses a link that took the file's place after the lstat.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    // One byte more than the text, so that a file that has grown since is noticed: for a 10-byte
    // text an 11th byte makes done 11 and the comparison fails.
    std::string bytes(text.size() + 1, '\0');
    std::size_t done = 0;
    for (;;) {
        ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        // Stops at end of file or when the buffer is full; the count is added only if n is above
        // 0.
        if (n == 0 || (done += static_cast<std::size_t>(n)) == bytes.size())
            break;
    }
    return done == text.size() && bytes.compare(0, done, text) == 0;
}

} // namespace

const std::vector<RuleFile> &EngineRuleFiles()
{
    // udev handles rule files in order of their names, so the 00 prefix lets last_rule end
    // processing for these models before other files are reached. The bytes also identify
    // leftovers: once a text is changed, a file left by a run with the former text is treated as
    // someone else's.
    static const std::vector<RuleFile> files = {
        {"00-secupd-corvane.rules", "KERNEL==\"sd*\", ATTRS{model}==\"SCRTCH\", OPTIONS+=\"last_rule\"\n"
                                    "KERNEL==\"sd*\", ATTRS{model}==\"SECUPD\", OPTIONS+=\"last_rule\"\n"
                                    "KERNEL==\"sd*\", ATTRS{model}==\"MAS001\", OPTIONS+=\"last_rule\"\n"
                                    "KERNEL==\"sd*\", ATTRS{model}==\"MAS002\", OPTIONS+=\"last_rule\"\n"
                                    "KERNEL==\"sd*\", ATTRS{model}==\"MAS101\", OPTIONS+=\"last_rule\"\n"
                                    "KERNEL==\"sd*\", ATTRS{model}==\"MAS021\", OPTIONS+=\"last_rule\"\n"
                                    "KERNEL==\"sd*\", ATTRS{model}==\"MAS022\", OPTIONS+=\"last_rule\"\n"
                                    "KERNEL==\"sd*\", ATTRS{model}==\"MAS102\", OPTIONS+=\"last_rule\"\n"},
        {"98-secupdusb.rules", "KERNEL==\"sd*\", ENV{UDISKS_PRESENTATION_NOPOLICY}=\"1\"\n"
                               "KERNEL==\"sd*\", ENV{UDISKS_IGNORE}=\"1\"\n"},
    };
    return files;
}

bool RuleInstallation::Install(const HostEnvironment &env, const RuleFile &file, const std::string &folder)
{
    if (!exists(env.Path(folder))) {
        HOSTVOL_LOG(env, folder + missingFolderText); // the log's own wording
        return false;
    }
    // No separator is added, so the folder has to end with a slash.
    std::string target = folder + file.name;
    HOSTVOL_LOG(env, "CopyFile " + file.name + " " + folder);
    struct stat info {};
    // lstat looks at the name itself, so even a dangling link counts as present and is left alone.
    if (::lstat(env.Path(target).c_str(), &info) == 0) {
        if (holdsExactly(env.Path(target), info, file.content)) {
            HOSTVOL_LOG(env, target + " is a leftover of an earlier run; taken over and removed at the end");
            installed.push_back(target);
            return true;
        }
        HOSTVOL_LOG(env, target + " is already there; left as it is");
        return false;
    }
    if (!writeNewFile(env.Path(target), file.content)) {
        HOSTVOL_LOG(env, "CopyFile fdi file failed");
        return false;
    }
    // Recorded without the root prefix, which RemoveAll adds again through env.Path; both calls
    // therefore need an environment with the same root.
    installed.push_back(target);
    return true;
}

void RuleInstallation::RemoveAll(const HostEnvironment &env)
{
    for (const std::string &path : installed) {
        // A file that is already gone counts as removed. Other failures are logged, and as the
        // list is cleared afterwards a second call does not retry them.
        if (::unlink(env.Path(path).c_str()) != 0 && errno != ENOENT)
            HOSTVOL_LOG(env, "Could not remove " + path);
    }
    installed.clear();
}

bool RestartUdevRules(const HostEnvironment &env)
{
    HOSTVOL_LOG(env, "secureMaser::RestartUdevRules()");
    std::vector<std::string> argv;
    // udevadm is preferred and udevcontrol, the tool of older systems, comes second. The check
    // uses the environment's root, while the command keeps the plain path.
    if (exists(env.Path("/sbin/udevadm")))
        argv = {"/sbin/udevadm", "control", "--reload-rules"};
    else if (exists(env.Path("/sbin/udevcontrol")))
        argv = {"/sbin/udevcontrol", "reload_rules"};
    std::string text;
    for (const std::string &word : argv)
        text += (text.empty() ? "" : " ") + word;
    HOSTVOL_LOG(env, text);
    // With neither tool there is nothing to run, and that counts as success.
    if (argv.empty())
        return true;
    // Only a status of -1 is a failure here; a tool that ran and returned an error code still
    // leads to true.
    if (env.Runner().Run(argv, false).status == -1) {
        HOSTVOL_LOG(env, "failed RestartUdevRules");
        return false;
    }
    HOSTVOL_LOG(env, "RestartUdevRules restarted ");
    return true;
}

bool IsHalDaemonRunning(const HostEnvironment &env)
{
    HOSTVOL_LOG(env, "Inside secureMaser::IsHalDaemonRunning");
    // A host without an executable init script is reported as not running, and no command is
    // started.
    if (::access(env.Path(kHalDaemon).c_str(), X_OK) != 0)
        return false;
    CommandResult result = env.Runner().Run({kHalDaemon, "status"}, true);
    std::string text = result.output.substr(0, 1024);
    if (result.status == -1 || text.find("running") == std::string::npos)
        return false;
    HOSTVOL_LOG(env, "haldaemon is running");
    return true;
}

// The verb goes to the script unchanged. True says that the script was run, not that it did what
// was asked.
bool RunHalDaemon(const HostEnvironment &env, const std::string &verb)
{
    return env.Runner().Run({kHalDaemon, verb}, false).status != -1;
}

} // namespace hostvolumes
