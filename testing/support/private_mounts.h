// Real mounts for unit tests: the test program moves into a private mount
// namespace of its own (root only), so that what it mounts is seen by no
// other process and goes when the program ends.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// The mounts one test makes, taken off again (newest first) when the object
// goes, before the test's scratch folders are removed.
class PrivateMounts {
public:
    PrivateMounts() = default;
    ~PrivateMounts();
    PrivateMounts(const PrivateMounts &) = delete;
    PrivateMounts &operator=(const PrivateMounts &) = delete;

    // Moves the program into a private mount namespace (once); false where
    // that is not possible (not root, no namespaces), and the test is
    // skipped.
    static bool enter_namespace();

    // A bind mount of the folder or file source on target.
    bool bind(const std::string &source, const std::string &target);
    // A small tmpfs on the folder target.
    bool tmpfs(const std::string &target);
    // Any mount (mount(2) with these texts).
    bool mount(const std::string &source, const std::string &target, const std::string &type,
               const std::string &options);

private:
    std::vector<std::string> targets_;
};

} // namespace testsupport
