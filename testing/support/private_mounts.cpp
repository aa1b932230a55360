/*
 * Makes mounts for a test and remembers their targets, so that the destructor can detach them.
 * Call enter_namespace first and go on only if it returns true; the mounting methods do not check
 * it.
 */
#include "testing/support/private_mounts.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace testsupport {

PrivateMounts::~PrivateMounts()
{
    // Newest first: a later mount may lie inside an earlier one.
    for (std::size_t i = targets_.size(); i-- > 0;)
        ::umount2(targets_[i].c_str(), MNT_DETACH);
}

bool PrivateMounts::enter_namespace()
{
    // The static runs this once per process, and later calls repeat the first answer, even a
    // failure. Marking the whole tree private stops later mounts from propagating back to the
    // host.
    static const bool entered = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return entered;
}

bool PrivateMounts::bind(const std::string &source, const std::string &target)
{
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return false;
    // Recorded only after success, so the destructor never detaches a mount this object did not
    // make.
    targets_.push_back(target);
    return true;
}

bool PrivateMounts::tmpfs(const std::string &target)
{
    return mount("corvane-test", target, "tmpfs", "size=1m,mode=0700");
}

bool PrivateMounts::mount(const std::string &source, const std::string &target, const std::string &type,
                          const std::string &options)
{
    if (::mount(source.c_str(), target.c_str(), type.c_str(), 0, options.c_str()) != 0)
        return false;
    targets_.push_back(target);
    return true;
}

} // namespace testsupport
