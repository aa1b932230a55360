// Stand-ins for the host seams of the controller-volume layer: a recording
// command runner with scripted answers, a recording sleeper, a table of
// SCSI nodes, a scripted mounter and a fixed host identity, bundled with a
// temporary root folder into one HostEnvironment.
#pragma once

#include <cerrno>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "staging/volumes/HostVolumes.h"
#include "testing/support/scratch_folder.h"

namespace hostvolumes::fakes {

// Joins an argument vector with blanks (how the fakes record commands).
std::string Join(const std::vector<std::string> &argv);

class FakeRunner : public ICommandRunner {
public:
    struct Answer {
        int exitCode = 0; // -1: the program could not be started
        std::string output;
    };
    // Answers for a command line (joined argv); the last one repeats.
    void Script(const std::string &command, std::vector<Answer> answers) { scripts_[command] = std::move(answers); }
    CommandResult Run(const std::vector<std::string> &argv, bool captureOutput) override;
    std::vector<std::string> calls;

private:
    std::map<std::string, std::vector<Answer>> scripts_;
    std::map<std::string, std::size_t> used_;
};

class FakeSleeper : public ISleeper {
public:
    void SleepSeconds(unsigned seconds) override { sleeps.push_back(seconds); }
    unsigned Total() const;
    std::vector<unsigned> sleeps;
};

class FakeProbe : public IScsiProbe {
public:
    struct Node {
        bool emulated = false;
        bool hasScsiId = false; // an sg node
        ScsiId id;
        bool hasIdLun = false; // a disk node
        uint32_t devId = 0;
        int bus = 0;
    };
    // Keys are host paths ("/dev/sg2"); the probe is asked with rooted paths.
    explicit FakeProbe(const std::string &root) : root_(root) {}
    std::map<std::string, Node> nodes;
    bool Opens(const std::string &path) override { return find(path) != nullptr; }
    bool EmulatedHost(const std::string &path, int &flag) override;
    bool GetScsiId(const std::string &path, ScsiId &id) override;
    bool GetIdLun(const std::string &path, uint32_t &devId) override;
    bool GetBusNumber(const std::string &path, int &host) override;

private:
    const Node *find(const std::string &path) const;
    std::string root_;
};

// Keeps a table of what is mounted on each folder: a mount that succeeds
// is added, an unmount or lazy detach that succeeds takes the newest off.
class FakeMounter : public IMounter {
public:
    // Error numbers the next calls return (0 success); when empty, the
    // default answers. An unmount of a folder with nothing mounted answers
    // EINVAL unless an answer is queued.
    std::deque<int> mountAnswers;
    int mountDefault = ENODEV;
    std::deque<int> unmountAnswers;
    int unmountDefault = 0;
    int lazyAnswer = 0;
    struct Call {
        std::string source, target, fsType, data;
        unsigned long flags = 0;
    };
    std::vector<Call> mounts;
    std::vector<std::string> unmounts;
    std::vector<std::string> lazyDetaches;
    // Rooted folder -> its mounts, oldest first.
    std::map<std::string, std::vector<MountEntry>> table;
    int Mount(const std::string &source, const std::string &target, const std::string &fsType, unsigned long flags,
              const std::string &data) override;
    int Unmount(const std::string &target) override;
    int DetachLazily(const std::string &target) override;
    std::vector<MountEntry> MountsAt(const std::string &target) override;
};

class FakeIdentity : public IHostIdentity {
public:
    bool root = true;
    bool unameWorks = true;
    std::string kernel = "Linux";
    bool BecomeRoot() override { return root; }
    bool KernelName(std::string &name) override
    {
        name = kernel;
        return unameWorks;
    }
};

// Everything together: env() reads and writes below a fresh folder.
class FakeHost {
public:
    FakeHost();
    HostEnvironment &env() { return env_; }
    const std::string &root() const { return folder_.str(); }
    // Creates a file (and its folders) below the root.
    void WriteFile(const std::string &hostPath, const std::string &bytes);
    void MakeDir(const std::string &hostPath);
    bool Exists(const std::string &hostPath) const;
    bool Logged(const std::string &text) const;
    // A line of the log holds the text.
    bool LoggedPart(const std::string &text) const;
    // Puts a mount on a folder (host path) into the mounter's table.
    void Mounted(const std::string &hostPath, const std::string &source, const std::string &fsType = "vfat");

    FakeRunner runner;
    FakeSleeper sleeper;
    FakeProbe probe;
    FakeMounter mounter;
    FakeIdentity identity;
    std::vector<std::string> log;

private:
    testsupport::ScratchFolder folder_;
    HostEnvironment env_;
};

} // namespace hostvolumes::fakes
