// Mounting a controller volume on a private folder and releasing it again.
// The folder's name is fixed ("/tmp/SECUPD"), so it is made by us with mode
// 0700 or accepted only as our own private real folder; the mount is
// nosuid, nodev and noexec; a folder is removed only once nothing is
// mounted on it, and then only with rmdir.
#include "staging/volumes/Handles.h"
#include "staging/volumes/HostVolumes.h"

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace hostvolumes {

namespace {

constexpr unsigned long kVolumeFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;

bool isPrivateFolder(const std::string &path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void removeFolder(const HostEnvironment &env, const std::string &folder)
{
    if (::rmdir(env.Path(folder).c_str()) != 0 && errno != ENOENT)
        HOSTVOL_LOG(env, "Could not remove " + folder + ", errno " + std::to_string(errno));
}

bool makeLink(const HostEnvironment &env, const std::string &device, const std::string &link)
{
    HOSTVOL_LOG(env, "Creating Link ln -sf " + device + " " + link);
    std::string path = env.Path(link);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return false;
    return ::symlink(env.Path(device).c_str(), path.c_str()) == 0;
}

std::string mountText(const MountRequest &request, const std::string &source, const std::string &folder)
{
    return std::string("mount -t vfat -o") + request.options + (request.readOnly ? ",ro" : ",rw") +
           ",nosuid,nodev,noexec " + source + " " + folder;
}

bool tryMount(const HostEnvironment &env, const MountRequest &request, const std::string &source,
              const std::string &folder)
{
    unsigned long flags = kVolumeFlags | (request.readOnly ? MS_RDONLY : 0);
    for (unsigned attempt = 0; attempt < request.tries; ++attempt) {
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
    return mountBase + label;
}

bool PrepareMountFolder(const HostEnvironment &env, const std::string &folder)
{
    std::string path = env.Path(folder);
    if (::mkdir(path.c_str(), 0700) == 0)
        return true;
    if (errno == EEXIST && isPrivateFolder(path))
        return true;
    HOSTVOL_LOG(env, folder + " is not a private folder of this user; not used");
    return false;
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
        mountedDevice = request.linkPrefix.empty() ? std::string() : source;
        return true;
    }
    HOSTVOL_LOG(env, "mount failed");
    removeFolder(env, folder);
    if (!request.linkPrefix.empty())
        ::unlink(env.Path(source).c_str());
    return false;
}

bool UnmountFolder(const HostEnvironment &env, const std::string &folder, unsigned busyRetries)
{
    unsigned busy = 0;
    int error = 0;
    for (;;) {
        HOSTVOL_LOG(env, "Unmounting dir -> " + folder);
        error = env.Mounter().Unmount(env.Path(folder));
        if (error == 0) {
            HOSTVOL_LOG(env, "Umount Successful");
            continue;
        }
        HOSTVOL_LOG(env, "Umount Error Num = " + std::to_string(error));
        if (error != EBUSY || busy++ >= busyRetries)
            break;
        env.Sleeper().SleepSeconds(1);
    }
    // EINVAL: not a mount point (any more); ENOENT: no folder at all. Any
    // other answer may leave the volume mounted, so nothing is removed.
    if (error != EINVAL && error != ENOENT) {
        HOSTVOL_LOG(env, folder + " is still mounted; left in place");
        return false;
    }
    removeFolder(env, folder);
    return true;
}

void RemoveVolumeLinks(const HostEnvironment &env, const std::string &linkPrefix)
{
    std::string path = env.Path(linkPrefix);
    std::string::size_type slash = path.rfind('/');
    std::string dirPath = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string start = path.substr(slash == std::string::npos ? 0 : slash + 1);
    std::vector<std::string> links;
    DirectoryHandle dir(dirPath);
    while (const dirent *entry = dir.get() != nullptr ? ::readdir(dir.get()) : nullptr) {
        std::string name = entry->d_name;
        struct stat info {};
        if (name.compare(0, start.size(), start) == 0 && ::lstat((dirPath + name).c_str(), &info) == 0 &&
            S_ISLNK(info.st_mode))
            links.push_back(dirPath + name);
    }
    for (const std::string &link : links)
        ::unlink(link.c_str());
}

} // namespace hostvolumes
