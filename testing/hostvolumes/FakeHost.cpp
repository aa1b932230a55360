/*
 * Records what the code under test asks of its host and answers from data the test sets up
 * beforehand. The FakeHost constructor wires the fakes into one environment, so calls made through
 * env() land in the members a test can read. Tests name paths as the host sees them, while the
 * probe and mounter are handed paths with the scratch root in front.
 */
#include "testing/hostvolumes/FakeHost.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <numeric>

#include "testing/support/scratch_folder.h"

namespace hostvolumes::fakes {

// Words are not quoted, so {"a b"} and {"a", "b"} both give "a b" and share one script.
std::string Join(const std::vector<std::string> &argv)
{
    std::string text;
    for (const std::string &word : argv)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

// A command with no script succeeds with empty output, because a default Answer has exit code 0.
CommandResult FakeRunner::Run(const std::vector<std::string> &argv, bool captureOutput)
{
    std::string command = Join(argv);
    calls.push_back(command);
    Answer answer;
    auto script = scripts_.find(command);
    if (script != scripts_.end() && !script->second.empty()) {
        std::size_t &used = used_[command];
        // The index stops at the last answer: with two scripted, calls get answers 0, 1, 1 and so
        // on.
        answer = script->second[std::min(used, script->second.size() - 1)];
        ++used;
    }
    CommandResult result;
    // A program that could not start leaves the result as default-constructed.
    if (answer.exitCode == -1)
        return result;
    // Encoded as a wait status, so exit code 3 is stored as 768 (3 << 8).
    result.status = W_EXITCODE(answer.exitCode, 0);
    if (captureOutput)
        result.output = answer.output;
    return result;
}

unsigned FakeSleeper::Total() const
{
    return std::accumulate(sleeps.begin(), sleeps.end(), 0U);
}

const FakeProbe::Node *FakeProbe::find(const std::string &path) const
{
    if (path.compare(0, root_.size(), root_) != 0)
        return nullptr;
    // Strips the root before the lookup: root "/tmp/x" and path "/tmp/x/dev/sg2" give the key
    // "/dev/sg2".
    auto node = nodes.find(path.substr(root_.size()));
    return node == nodes.end() ? nullptr : &node->second;
}

// Like the other queries below, leaves the output argument untouched when it returns false.
bool FakeProbe::EmulatedHost(const std::string &path, int &flag)
{
    const Node *node = find(path);
    if (node == nullptr || !node->hasScsiId)
        return false;
    flag = node->emulated ? 1 : 0;
    return true;
}

bool FakeProbe::GetScsiId(const std::string &path, ScsiId &id)
{
    const Node *node = find(path);
    if (node == nullptr || !node->hasScsiId)
        return false;
    id = node->id;
    return true;
}

bool FakeProbe::GetIdLun(const std::string &path, uint32_t &devId)
{
    const Node *node = find(path);
    if (node == nullptr || !node->hasIdLun)
        return false;
    devId = node->devId;
    return true;
}

bool FakeProbe::GetBusNumber(const std::string &path, int &host)
{
    const Node *node = find(path);
    if (node == nullptr || !node->hasIdLun)
        return false;
    host = node->bus;
    return true;
}

int FakeMounter::Mount(const std::string &source, const std::string &target, const std::string &fsType,
                       unsigned long flags, const std::string &data)
{
    // Recorded before the answer is chosen, so failed attempts are listed too.
    mounts.push_back(Call{source, target, fsType, data, flags});
    // ENODEV unless a test changes it, so a mount succeeds only when a 0 is queued or set as
    // default.
    int answer = mountDefault;
    if (!mountAnswers.empty()) {
        answer = mountAnswers.front();
        mountAnswers.pop_front();
    }
    if (answer == 0)
        table[target].push_back(MountEntry{source, fsType});
    return answer;
}

int FakeMounter::Unmount(const std::string &target)
{
    unmounts.push_back(target);
    std::vector<MountEntry> &stack = table[target];
    int answer = stack.empty() ? EINVAL : unmountDefault;
    if (!unmountAnswers.empty()) {
        answer = unmountAnswers.front();
        unmountAnswers.pop_front();
    }
    // A queued 0 can meet an empty stack, where pop_back would be undefined.
    if (answer == 0 && !stack.empty())
        stack.pop_back();
    return answer;
}

int FakeMounter::DetachLazily(const std::string &target)
{
    lazyDetaches.push_back(target);
    std::vector<MountEntry> &stack = table[target];
    if (lazyAnswer == 0 && !stack.empty())
        stack.pop_back();
    return lazyAnswer;
}

std::vector<MountEntry> FakeMounter::MountsAt(const std::string &target)
{
    auto found = table.find(target);
    // Returns a copy, so unmounting while walking the result is harmless.
    return found == table.end() ? std::vector<MountEntry>{} : found->second;
}

// The probe is declared before folder_ and so is built before the root path exists; the body
// replaces it. The environment points at this object's own members, so a FakeHost must stay where
// it was built.
FakeHost::FakeHost() : probe(""), folder_("hostvol-")
{
    probe = FakeProbe(folder_.str());
    env_.root = folder_.str();
    env_.runner = &runner;
    env_.sleeper = &sleeper;
    env_.probe = &probe;
    env_.mounter = &mounter;
    env_.identity = &identity;
    env_.log = [this](const char *, unsigned, const std::string &text) { log.push_back(text); };
}

void FakeHost::WriteFile(const std::string &hostPath, const std::string &bytes)
{
    // Joined as strings, because path's "/" operator would drop the root before an absolute
    // hostPath.
    std::filesystem::path path = root() + hostPath;
    std::filesystem::create_directories(path.parent_path());
    testsupport::write_file(path.string(), bytes);
}

void FakeHost::MakeDir(const std::string &hostPath)
{
    std::filesystem::create_directories(root() + hostPath);
}

bool FakeHost::Exists(const std::string &hostPath) const
{
    struct stat info {};
    // lstat does not follow a final symbolic link, so a dangling link counts as existing.
    return ::lstat((root() + hostPath).c_str(), &info) == 0;
}

bool FakeHost::LoggedPart(const std::string &text) const
{
    for (const std::string &line : log) {
        if (line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

void FakeHost::Mounted(const std::string &hostPath, const std::string &source, const std::string &fsType)
{
    // Bypasses Mount, so no call is recorded and no queued answer is used up.
    mounter.table[root() + hostPath].push_back(MountEntry{source, fsType});
}

bool FakeHost::Logged(const std::string &text) const
{
    for (const std::string &line : log) {
        if (line == text)
            return true;
    }
    return false;
}

} // namespace hostvolumes::fakes
