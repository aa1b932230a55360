// Production seams of the host-volume layer: programs started with an
// argument vector, pauses through the platform layer, the SCSI address
// ioctls, mount(2)/umount2(2), setuid and uname.
#include "staging/volumes/HostVolumes.h"

#include "cm_CMBaseUtils/platform/SpawnChild.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cm_CMBaseUtils/platform/PlatformLayer.h"
#include "staging/volumes/Handles.h"

// The SCSI address ioctls of the kernel's SCSI layer (not in the C
// library's headers).
#ifndef SCSI_IOCTL_GET_IDLUN
#define SCSI_IOCTL_GET_IDLUN 0x5382
#endif
#ifndef SCSI_IOCTL_GET_BUS_NUMBER
// Holds the real implementations behind the interfaces that HostEnvironment hands out, so that the
// rest of the layer reaches the system through replaceable objects. Each accessor returns the
// object set in the environment or, when that pointer is null, one shared default built on first
// use. Commands run as child processes from an argument vector, SCSI questions open a node for
// each single ioctl, and mounts are looked up in /proc/self/mountinfo. Failures come back as
// return values: false, an errno value or a status of -1.
#define SCSI_IOCTL_GET_BUS_NUMBER 0x5386
#endif

namespace hostvolumes {

namespace {

// Reads until end of file or an error. Past the size limit it goes on reading and throws the bytes
// away, because a child facing a full pipe would block and never end.
void readAll(int fd, std::string &output)
{
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal that interrupts the read must not cut the output short.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        // Cannot wrap below zero: no append takes more than the room left, so the size stops at
        // the limit.
        std::size_t room = kMaxCapturedOutput - output.size();
        output.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    }
}

// Starts a program, optionally collects its standard output, and waits for it. Returns before the
// wait hand back a CommandResult whose status was never set here.
class SystemRunner : public ICommandRunner {
public:
    CommandResult Run(const std::vector<std::string> &argv, bool captureOutput) override
    {
        CommandResult result;
        if (argv.empty())
            return result;
        int pipeFds[2] = {-1, -1};
        if (captureOutput && ::pipe2(pipeFds, O_CLOEXEC) != 0)
            return result;
        Descriptor readEnd(pipeFds[0]);
        Descriptor writeEnd(pipeFds[1]);
        // stdin and stderr on /dev/null, stdout on the pipe or on /dev/null
        cmbase::ChildLaunch launch;
        launch.input = cmbase::ChildStream::Null();
        // The descriptor is -1 when nothing is captured, and that selects /dev/null.
        launch.output = writeEnd.get() >= 0 ? cmbase::ChildStream::From(writeEnd.get()) : cmbase::ChildStream::Null();
        launch.error = cmbase::ChildStream::Null();
        const pid_t pid = cmbase::SpawnChild(argv, launch);
        if (pid < 0)
            return result;
        // The parent's copy of the write end has to go before reading starts: while it is open the
        // pipe never reports end of file and readAll would wait forever.
        writeEnd.reset();
        // Draining comes before waiting, since a child with more output than the pipe holds cannot
        // exit until someone reads it.
        if (captureOutput)
            readAll(readEnd.get(), result.output);
        result.status = cmbase::WaitForChild(pid);
        return result;
    }
};

class PlatformSleeper : public ISleeper {
public:
    void SleepSeconds(unsigned seconds) override { CPlatformLayer::Sleep(static_cast<int>(seconds)); }
};

// Each question opens the node read-only and non-blocking, as the scan does.
class IoctlProbe : public IScsiProbe {
public:
    bool Opens(const std::string &path) override { return Descriptor(openNode(path)).get() >= 0; }
    bool EmulatedHost(const std::string &path, int &flag) override { return ask(path, SG_EMULATED_HOST, &flag); }
    bool GetScsiId(const std::string &path, ScsiId &id) override
    {
        struct sg_scsi_id raw {};
        // The answer lands in a local structure, so the caller's id changes only on success.
        if (!ask(path, SG_GET_SCSI_ID, &raw))
            return false;
        id.host_no = raw.host_no;
        id.channel = raw.channel;
        id.scsi_id = raw.scsi_id;
        id.lun = raw.lun;
        id.scsi_type = raw.scsi_type;
        id.h_cmd_per_lun = raw.h_cmd_per_lun;
        id.d_queue_depth = raw.d_queue_depth;
        return true;
    }
    bool GetIdLun(const std::string &path, uint32_t &devId) override
    {
        // The kernel answers this request with more than the packed address word, so a structure
        // receives it and just the needed word is passed on.
        ScsiIdLun raw;
        if (!ask(path, SCSI_IOCTL_GET_IDLUN, &raw))
            return false;
        devId = raw.devId;
        return true;
    }
    bool GetBusNumber(const std::string &path, int &host) override
    {
        return ask(path, SCSI_IOCTL_GET_BUS_NUMBER, &host);
    }

private:
    // Without O_NONBLOCK, opening a generic node could wait for another process that holds it
    // exclusively.
    static int openNode(const std::string &path) { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }
    // T must be the type the request writes, as the compiler cannot check an ioctl argument. A
    // node that does not open and a refused request both give false.
    template <typename T>
    static bool ask(const std::string &path, unsigned long request, T *answer)
    {
        Descriptor fd(openNode(path));
        return fd.get() >= 0 && ::ioctl(fd.get(), request, answer) >= 0;
    }
};

// The three changing calls return 0 or the errno value, so a caller can tell a busy mount from a
// missing one.
class SystemMounter : public IMounter {
public:
    int Mount(const std::string &source, const std::string &target, const std::string &fsType, unsigned long flags,
              const std::string &data) override
    {
        if (::mount(source.c_str(), target.c_str(), fsType.c_str(), flags, data.c_str()) == 0)
            return 0;
        return errno;
    }
    int Unmount(const std::string &target) override
    {
        // A target that is a symbolic link is refused rather than followed to some other mount.
        if (::umount2(target.c_str(), UMOUNT_NOFOLLOW) == 0)
            return 0;
        return errno;
    }
    int DetachLazily(const std::string &target) override
    {
        // Takes the mount out of the tree at once, even while in use; the kernel finishes the
        // release when the last user is gone.
        if (::umount2(target.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0)
            return 0;
        return errno;
    }
    // Several mounts can be stacked on one folder, so all entries are returned, in the order of
    // the table. An unreadable table gives an empty list, the same as no mount.
    std::vector<MountEntry> MountsAt(const std::string &target) override
    {
        std::vector<MountEntry> found;
        const std::string wanted = mountPointName(target);
        std::ifstream info("/proc/self/mountinfo");
        for (std::string line; std::getline(info, line);) {
            MountEntry entry;
            std::string point;
            if (parseMountInfo(line, point, entry) && point == wanted)
                found.push_back(entry);
        }
        return found;
    }

private:
    // The folder as the kernel names mount points: its parent resolved, the
    // folder itself not followed.
    static std::string mountPointName(const std::string &target)
    {
        std::filesystem::path path(target);
        std::error_code error;
        // Where /var/run links to /run, /var/run/vol becomes /run/vol, the form the table uses. If
        // the parent cannot be resolved, the path is only tidied as text.
        std::filesystem::path parent = std::filesystem::canonical(path.parent_path(), error);
        return error ? path.lexically_normal().string() : (parent / path.filename()).string();
    }
    static bool isOctal(const std::string &field, std::size_t at)
    {
        for (std::size_t i = at; i < at + 3; ++i)
            if (i >= field.size() || field[i] < '0' || field[i] > '7')
                return false;
        return true;
    }
    // Fields of /proc/self/mountinfo are separated by blanks with blanks,
    // tabs, line feeds and backslashes inside them written as octal.
    static std::string unescape(const std::string &field)
    {
        std::string text;
        for (std::size_t i = 0; i < field.size(); ++i) {
            if (field[i] == '\\' && isOctal(field, i + 1)) {
                // \040 is octal for 32, a blank. Skipping 3 here plus the loop's own step passes
                // all four characters.
                text += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                text += field[i];
            }
        }
        return text;
    }
    // "id parent major:minor root point options [tags...] - type source superoptions"
    static bool parseMountInfo(const std::string &line, std::string &point, MountEntry &entry)
    {
        std::istringstream fields(line);
        std::string field;
        std::vector<std::string> head;
        // The number of tags varies, so the lone dash is what marks where type and source begin.
        // Without a dash the stream runs dry and the next read fails.
        while (fields >> field && field != "-")
            head.push_back(field);
        std::string type, source;
        if (head.size() < 6 || !(fields >> type >> source))
            return false;
        // For "36 35 98:0 / /mnt/my\040disk rw - vfat /dev/sdb1 rw" head holds six fields, the
        // fifth gives /mnt/my disk, and type and source are vfat and /dev/sdb1.
        point = unescape(head[4]);
        entry.fsType = unescape(type);
        entry.source = unescape(source);
        return true;
    }
};

class SystemIdentity : public IHostIdentity {
public:
    // Changes the user ID of the whole process, not just of the calling check.
    bool BecomeRoot() override { return ::setuid(0) == 0; }
    bool KernelName(std::string &name) override
    {
        utsname info{};
        if (::uname(&info) != 0)
            return false;
        name = info.sysname;
        return true;
    }
};

// Each pair of types has its own static default, shared by all environments and alive until the
// program ends. An object set by the caller is only referred to, never owned.
template <typename Seam, typename Production>
Seam &orDefault(Seam *seam)
{
    static Production production;
    return seam != nullptr ? *seam : production;
}

} // namespace

bool CommandResult::Succeeded() const
{
    // -1 is not a wait status and must be ruled out before the macros look at it. A program killed
    // by a signal fails WIFEXITED, and exit code 1 fails the last test.
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string HostEnvironment::Path(const std::string &hostPath) const
{
    // Plain joining without a separator, so host paths are given with their leading slash.
    return root + hostPath;
}
ICommandRunner &HostEnvironment::Runner() const
{
    return orDefault<ICommandRunner, SystemRunner>(runner);
}
ISleeper &HostEnvironment::Sleeper() const
{
    return orDefault<ISleeper, PlatformSleeper>(sleeper);
}
IScsiProbe &HostEnvironment::Probe() const
{
    return orDefault<IScsiProbe, IoctlProbe>(probe);
}
IMounter &HostEnvironment::Mounter() const
{
    return orDefault<IMounter, SystemMounter>(mounter);
}
IHostIdentity &HostEnvironment::Identity() const
{
    return orDefault<IHostIdentity, SystemIdentity>(identity);
}

void HostEnvironment::Log(const char *file, unsigned line, const std::string &text) const
{
    if (log)
        log(file, line, text);
}

} // namespace hostvolumes
