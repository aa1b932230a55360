// Mounting a controller volume on a private folder and releasing it again.
// The folder's name is fixed ("/tmp/SECUPD"), so it is made by us with mode
// 0700 or accepted only as our own private real folder with nothing
// mounted on it; the mount is nosuid, nodev and noexec; only the caller's
// own mounts are ever taken off a folder, and a folder is removed only once
// nothing is mounted on it, and then only with rmdir.
#include "staging/volumes/Handles.h"
#include "staging/volumes/HostVolumes.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace hostvolumes {

namespace {

// Mounts a labelled FAT volume on a folder and takes it off again, logging each stage through the
// HostEnvironment. MountVolume prepares the folder, optionally makes a link named after the label,
// then retries the mount, undoing folder and link if it fails. UnmountFolder works down the stack
// of mounts from the top, asking the caller's predicate about each one before touching it. Names
// are passed and logged as the host sees them, and env.Path() turns them into real paths just
// before a system call. A pending stop request shortens the waiting in both directions but does
// not skip the clean-up.
constexpr unsigned long kVolumeFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;

// lstat does not follow a symlink, so a link to a directory fails the S_ISDIR test. Only write
// bits for group and others are refused: 0755 passes, 0775 does not.
bool isPrivateFolder(const std::string &path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void removeFolder(const HostEnvironment &env, const std::string &folder)
{
    // A folder already gone counts as removed; other failures are logged but not reported to the
    // caller.
    if (::rmdir(env.Path(folder).c_str()) != 0 && errno != ENOENT)
        HOSTVOL_LOG(env, "Could not remove " + folder + ", errno " + std::to_string(errno));
}

bool makeLink(const HostEnvironment &env, const std::string &device, const std::string &link)
{
    HOSTVOL_LOG(env, "Creating Link ln -sf " + device + " " + link);
    std::string path = env.Path(link);
    // symlink() fails on an existing name, so an older link has to go first; ENOENT just means
    // there was none.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return false;
    return ::symlink(env.Path(device).c_str(), path.c_str()) == 0;
}

// Builds text for the log only; tryMount passes the same choices as flags, so a change to the
// options must be made in both places.
std::string mountText(const MountRequest &request, const std::string &source, const std::string &folder)
{
    return std::string("mount -t vfat -o") + request.options + (request.readOnly ? ",ro" : ",rw") +
           ",nosuid,nodev,noexec " + source + " " + folder;
}

bool tryMount(const HostEnvironment &env, const MountRequest &request, const std::string &source,
              const std::string &folder)
{
    unsigned long flags = kVolumeFlags | (request.readOnly ? MS_RDONLY : 0);
    // The stop request is checked before each try, so one already pending means no mount call at
    // all. The sleep comes before the call: answers ENODEV, ENODEV, 0 cost three sleeps of 1 s,
    // and every error is retried alike.
    for (unsigned attempt = 0; attempt < request.tries && StopRequested() == 0; ++attempt) {
        env.Sleeper().SleepSeconds(1);
        int error = env.Mounter().Mount(env.Path(source), env.Path(folder), "vfat", flags, request.options);
        if (error == 0)
            return true;
        HOSTVOL_LOG(env, request.retryText);
    }
    return false;
}

} // namespace

std::string MountFolder(const std::string &mountBase, const std::string &label)
{
    // Plain joining: the base must bring its own slash, as "/tmp/" + "SECUPD" gives "/tmp/SECUPD".
    return mountBase + label;
}

bool PrepareMountFolder(const HostEnvironment &env, const std::string &folder)
{
    std::string path = env.Path(folder);
    if (::mkdir(path.c_str(), 0700) == 0)
        return true;
    // mkdir also reports EEXIST for a symlink or a file, hence the closer look. errno is tested
    // first, before isPrivateFolder makes a system call that could change it.
    if (errno != EEXIST || !isPrivateFolder(path)) {
        HOSTVOL_LOG(env, folder + " is not a private folder of this user; not used");
        return false;
    }
    if (!env.Mounter().MountsAt(path).empty()) {
        HOSTVOL_LOG(env, folder + " holds a mount already; not used");
        return false;
    }
    return true;
}

bool MountVolume(const HostEnvironment &env, const MountRequest &request, std::string &mountedDevice)
{
    std::string folder = MountFolder(request.mountBase, request.label);
    HOSTVOL_LOG(env, "Creating directory mkdir -p " + folder);
    if (!PrepareMountFolder(env, folder)) {
        HOSTVOL_LOG(env, "mkdir failed");
        return false;
    }
    HOSTVOL_LOG(env, "Directory Created");
    std::string source = request.device;
    // With an empty prefix the device is mounted directly and no link is made.
    if (!request.linkPrefix.empty()) {
        source = request.linkPrefix + request.label;
        if (!makeLink(env, request.device, source)) {
            HOSTVOL_LOG(env, "Link creation failed");
            removeFolder(env, folder);
            return false;
        }
        HOSTVOL_LOG(env, "Link created");
    }
    HOSTVOL_LOG(env, "Mounting partition " + source + " on " + folder);
    HOSTVOL_LOG(env, mountText(request, source, folder));
    if (tryMount(env, request, source, folder)) {
        HOSTVOL_LOG(env, request.successText);
        // The link's name without the environment's root, or empty when mounted directly; on
        // failure the caller's string stays unchanged.
        mountedDevice = request.linkPrefix.empty() ? std::string() : source;
        return true;
    }
    HOSTVOL_LOG(env, "mount failed");
    removeFolder(env, folder);
    if (!request.linkPrefix.empty())
        ::unlink(env.Path(source).c_str());
    return false;
}

namespace {

// Takes one mount off a busy folder once the retries are over: detached
// lazily, so that nothing stays mounted, and said so.
bool detachBusyMount(const HostEnvironment &env, const std::string &folder, unsigned tries)
{
    int error = env.Mounter().DetachLazily(env.Path(folder));
    if (error != 0) {
        HOSTVOL_LOG(env, "Lazy detach of " + folder + " failed, errno " + std::to_string(error));
        return false;
    }
    HOSTVOL_LOG(env, folder + " stayed busy after " + std::to_string(tries) +
                         " unmount tries; detached lazily, it goes when its last user lets go");
    return true;
}

} // namespace

bool UnmountFolder(const HostEnvironment &env, const std::string &folder, unsigned busyRetries,
                   const MountOwnership &ours, std::vector<std::string> *released)
{
    const std::string path = env.Path(folder);
    unsigned busy = 0;
    for (;;) {
        // Read afresh on each turn, so the ownership check applies to what is on top now, also
        // after a wait.
        std::vector<MountEntry> mounts = env.Mounter().MountsAt(path);
        if (mounts.empty())
            break;
        const MountEntry top = mounts.back();
        if (!ours(top)) {
            HOSTVOL_LOG(env, folder + " holds a mount of " + top.source + " (" + top.fsType +
                                 ") that is not the controller's volume; left as it is");
            return false;
        }
        HOSTVOL_LOG(env, "Unmounting dir -> " + folder);
        int error = env.Mounter().Unmount(path);
        if (error == 0) {
            HOSTVOL_LOG(env, "Umount Successful");
        } else {
            HOSTVOL_LOG(env, "Umount Error Num = " + std::to_string(error));
            if (error != EBUSY) {
                HOSTVOL_LOG(env, folder + " is still mounted; left in place");
                return false;
            }
            // A stop request cuts the waiting short, not the clean-up.
            if (busy < busyRetries && StopRequested() == 0) {
                // The first try is not a retry: busyRetries 60 gives up to 61 unmount calls and 60
                // sleeps, 0 gives one call and no sleep.
                ++busy;
                env.Sleeper().SleepSeconds(1);
                continue;
            }
            if (!detachBusyMount(env, folder, busy + 1))
                return false;
            // After a detach the next mount down gets the full number of retries.
            busy = 0;
        }
        // Reached only once the mount is off the folder, plainly or lazily. The list runs from the
        // top down and may hold entries even when a mount further down makes the result false.
        if (released != nullptr)
            released->push_back(top.source);
    }
    // A folder with no mounts, or none at all, also ends here with true; a failed rmdir does not
    // change that.
    removeFolder(env, folder);
    return true;
}

void RemoveVolumeLink(const HostEnvironment &env, const std::string &link)
{
    struct stat info {};
    std::string path = env.Path(link);
    // Looks at the name itself, so a regular file there is kept.
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        ::unlink(path.c_str());
}

namespace {

// A link to a block device, through which nothing is mounted on the label's
// folder: what a run that was killed leaves when its mount is gone.
bool isLeftoverLink(const HostEnvironment &env, const std::string &path, const std::string &folder)
{
    struct stat info {};
    // lstat proves the name is a link, then stat refills info with its target. A dangling link
    // fails the stat and is therefore kept.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode) || ::stat(path.c_str(), &info) != 0 ||
        !S_ISBLK(info.st_mode))
        return false;
    // Compares with the link's rooted path, which is the source MountVolume hands to the mount
    // call.
    for (const MountEntry &mount : env.Mounter().MountsAt(env.Path(folder)))
        if (mount.source == path)
            return false;
    return true;
}

} // namespace

void RemoveLeftoverVolumeLinks(const HostEnvironment &env, const std::string &linkPrefix, const std::string &mountBase)
{
    // Splits "/dev/secmasupd-" into "/dev/" and "secmasupd-". Without a slash, npos + 1 wraps to 0
    // and the whole prefix becomes the stem.
    const std::size_t slash = linkPrefix.rfind('/');
    const std::string folder = linkPrefix.substr(0, slash + 1);
    const std::string stem = linkPrefix.substr(slash + 1);
    std::vector<std::string> labels;
    {
        // Labels are collected and the directory closed before any link is removed, so entries do
        // not vanish while it is being read. A folder that cannot be opened yields no labels.
        DirectoryHandle dir(env.Path(folder));
        while (const dirent *entry = dir.get() != nullptr ? ::readdir(dir.get()) : nullptr) {
            const std::string name = entry->d_name;
            // The name must be longer than the stem, so a bare "secmasupd-" with no label is
            // passed over.
            if (name.size() > stem.size() && name.compare(0, stem.size(), stem) == 0)
                labels.push_back(name.substr(stem.size()));
        }
    }
    for (const std::string &label : labels) {
        const std::string link = linkPrefix + label;
        const std::string path = env.Path(link);
        if (!isLeftoverLink(env, path, MountFolder(mountBase, label)))
            continue;
        if (::unlink(path.c_str()) == 0)
            HOSTVOL_LOG(env, link + " is a leftover link to a block device with nothing mounted through it; removed");
    }
}

} // namespace hostvolumes
