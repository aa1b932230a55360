#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <regex>
#include <set>

#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "cm_selfextractable/cm_logger/logger.h"
#include "cm_selfextractable/model/process_identity.h"
#include "cm_selfextractable/model/temporary_folder.h"
#include "cm_selfextractable/tests/test_support.h"
#include "testing/support/package_log.h"
#include "testing/support/private_mounts.h"

namespace {

class TemporaryFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directory(dir_.file("tmp"));
        roots_.tmp = dir_.file("tmp");
        roots_.fallback = dir_.file("opt/corvane");
        roots_.parent_owner = ::geteuid();
        // /tmp serves by what the kernel says of it: where the scratch
        // folder lies on a noexec mount, an exec tmpfs stands in for it
        struct statvfs fs {};
        if (::statvfs(roots_.tmp.c_str(), &fs) == 0 && (fs.f_flag & ST_NOEXEC) != 0 &&
            testsupport::PrivateMounts::enter_namespace())
            exec_tmp_.mount("corvane-test", roots_.tmp, "tmpfs", "size=1m,mode=0700");
    }
    std::string debug_log() const { return log_.debug_path(); }
    // A container engine's overlay, mounted from its own folder by relative
    // layer paths; false where it could not be mounted.
    bool mount_container_overlay(testsupport::PrivateMounts &mounts)
    {
        const std::string engine = dir_.file("engine");
        for (const char *part : {"l/a", "u", "w", "merged"})
            std::filesystem::create_directories(engine + "/" + part);
        const std::filesystem::path back = std::filesystem::current_path();
        std::filesystem::current_path(engine);
        const bool mounted =
            mounts.mount("overlay", engine + "/merged", "overlay", "lowerdir=l/a,upperdir=u,workdir=w");
        std::filesystem::current_path(back);
        return mounted;
    }

    ScratchDir dir_;
    testsupport::PackageLog log_{dir_.str(), "pkg.BIN"};
    TemporaryFolder::Roots roots_;
    testsupport::PrivateMounts exec_tmp_;
};

} // namespace

// /tmp serves where the kernel says its path is on a mount that is not
// noexec (the mount a lookup reaches: one stacked on /tmp hides the one
// below, and /tmp as a link lies on its target's mount), and /tmp has an
// execute bit; the debug log names a noexec mount and its options.
TEST_F(TemporaryFolderTest, ParentByWhatTheKernelSaysOfTmp)
{
    if (!testsupport::PrivateMounts::enter_namespace())
        GTEST_SKIP() << "real mounts need root and a private mount namespace";
    const std::string base = std::filesystem::canonical(dir_.path()).native(); // as the mount table names it
    roots_.fallback = base + "/opt/corvane";
    const auto remount = [](const std::string &target, unsigned long flags) {
        return ::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | flags, nullptr) == 0;
    };
    struct Case {
        const char *name;
        // mounts at <case>/tmp, or at <case>/elsewhere with <case>/tmp a
        // link into it: a tmpfs (noexec or not), then a bind mount of it on
        // itself stacked on it (none, noexec or exec)
        bool linked;
        bool noexec;
        enum { None, Noexec, Exec } stacked;
        unsigned tmp_mode;
        bool expect_tmp;
    } cases[] = {
        {"exec tmpfs", false, false, Case::None, 01777, true},
        {"noexec tmpfs", false, true, Case::None, 01777, false},
        {"noexec bind mount on an exec /tmp", false, false, Case::Noexec, 01777, false},
        {"exec bind mount on a noexec /tmp", false, true, Case::Exec, 01777, true},
        {"a link to a folder of a noexec mount", true, true, Case::None, 01777, false},
        {"a link to a folder of an exec mount", true, false, Case::None, 01777, true},
        {"owner execute bit only", false, false, Case::None, 0700, true},
        {"no execute bit", false, false, Case::None, 0666, false},
    };
    testsupport::PrivateMounts mounts;
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = base + "/case" + std::to_string(n++);
        const std::string point = folder + (c.linked ? "/elsewhere" : "/tmp");
        std::filesystem::create_directories(point);
        ASSERT_TRUE(mounts.mount("corvane-test", point, "tmpfs", "size=64k"));
        if (c.noexec) {
            ASSERT_TRUE(remount(point, MS_NOEXEC));
        }
        if (c.stacked != Case::None) {
            ASSERT_TRUE(mounts.bind(point, point));
            ASSERT_TRUE(remount(point, c.stacked == Case::Noexec ? MS_NOEXEC : 0));
        }
        roots_.tmp = folder + "/tmp";
        if (c.linked) {
            std::filesystem::create_directory(point + "/sub");
            std::filesystem::create_directory_symlink(point + "/sub", roots_.tmp);
        }
        ASSERT_EQ(::chmod(roots_.tmp.c_str(), c.tmp_mode), 0);
        EXPECT_EQ(TemporaryFolder(roots_).get_temporary_folder_path(), c.expect_tmp ? roots_.tmp : roots_.fallback);
        ::chmod(roots_.tmp.c_str(), 0700);
    }
    const std::string debug = read_text(debug_log());
    const std::regex said(
        R"(get_temporary_folder_path\(\) - (\S+) folder is (a mount point|on the mount at (\S+)): \[(.*)\]\n)");
    std::vector<std::string> named;
    for (std::sregex_iterator it(debug.begin(), debug.end(), said), end; it != end; ++it) {
        EXPECT_NE((*it)[4].str().find("\"noexec\""), std::string::npos) << it->str();
        named.push_back((*it)[3].matched ? (*it)[1].str() + " on " + (*it)[3].str() : (*it)[1].str());
    }
    EXPECT_EQ(named, (std::vector<std::string>{base + "/case1/tmp", base + "/case2/tmp",
                                               base + "/case4/tmp on " + base + "/case4/elsewhere"}));
    EXPECT_NE(debug.find("get_temporary_folder_path() - Tempory folder for extraction is: " + roots_.fallback),
              std::string::npos);
}

TEST_F(TemporaryFolderTest, MissingTmpFallsBack)
{
    roots_.tmp = dir_.file("no-such-tmp");
    EXPECT_EQ(TemporaryFolder(roots_).get_temporary_folder_path(), roots_.fallback);
}

TEST_F(TemporaryFolderTest, CreatesAFreshPrivateFolder)
{
    ASSERT_EQ(::chmod(roots_.tmp.c_str(), 01777), 0);
    const mode_t old = ::umask(0);
    std::string first = "caller text";
    std::string second;
    EXPECT_EQ(TemporaryFolder(roots_).compuate_space_and_extract(first), 0);
    EXPECT_EQ(TemporaryFolder(roots_).compuate_space_and_extract(second), 0);
    ::umask(old);
    EXPECT_NE(first, second);
    for (const std::string &path : {first, second}) {
        EXPECT_EQ(std::filesystem::path(path).parent_path(), roots_.tmp);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    EXPECT_NE(read_text(debug_log()).find("create_temporary_folder() - Directory successfully created"),
              std::string::npos);
    EXPECT_NE(
        read_text(dir_.file("log/support/pkg.log")).find("<< PACKAGE LOG >>Unique Temporary Folder Path << " + first),
        std::string::npos);
}

TEST_F(TemporaryFolderTest, FallbackParentIsCreated)
{
    ASSERT_EQ(::chmod(roots_.tmp.c_str(), 0666), 0); // /tmp does not serve
    std::string path;
    EXPECT_EQ(TemporaryFolder(roots_).compuate_space_and_extract(path), 0);
    EXPECT_EQ(std::filesystem::path(path).parent_path(), roots_.fallback);
    EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST_F(TemporaryFolderTest, RefusesExistingPathsAndUnsafeParents)
{
    const TemporaryFolder folder(roots_);
    const std::string existing = dir_.file("tmp/existing");
    std::filesystem::create_directory(existing);
    // each refusal says why
    std::string why;
    EXPECT_FALSE(folder.create_temporary_folder(existing, &why));
    EXPECT_EQ(why, "File exists (os error 17)");
    const std::string open_parent =
        "its parent folder " + roots_.tmp + " is not owned by root or is writable by others";

    ASSERT_EQ(::chmod(roots_.tmp.c_str(), 0777), 0);
    EXPECT_FALSE(folder.create_temporary_folder(dir_.file("tmp/new1"), &why));
    EXPECT_EQ(why, open_parent);
    ASSERT_EQ(::chmod(roots_.tmp.c_str(), 0775), 0);
    EXPECT_FALSE(folder.create_temporary_folder(dir_.file("tmp/new2"), &why));
    EXPECT_EQ(why, open_parent);
    ASSERT_EQ(::chmod(roots_.tmp.c_str(), 01777), 0);
    EXPECT_TRUE(folder.create_temporary_folder(dir_.file("tmp/new3"), &why));
    EXPECT_EQ(why, "");

    TemporaryFolder::Roots other_owner = roots_;
    other_owner.parent_owner = ::geteuid() + 1;
    EXPECT_FALSE(TemporaryFolder(other_owner).create_temporary_folder(dir_.file("tmp/new4")));

    std::string path;
    ASSERT_EQ(::chmod(roots_.tmp.c_str(), 0777), 0);
    EXPECT_EQ(folder.compuate_space_and_extract(path), 114);
    EXPECT_FALSE(path.empty());
    ::chmod(roots_.tmp.c_str(), 0700);
    const std::string log = read_text(debug_log());
    EXPECT_NE(log.find("create_temporary_folder() - Directory creation failed"), std::string::npos);
    // the run's reason, as the console has it
    EXPECT_NE(log.find("The temporary folder " + path + " cannot be made: " + open_parent), std::string::npos);
}

TEST_F(TemporaryFolderTest, DeleteRemovesLinksWithoutFollowingThem)
{
    const std::string outside = dir_.file("outside");
    std::filesystem::create_directory(outside);
    write_text(outside + "/keep", "k");
    const std::string temp = dir_.file("tmp/run");
    std::filesystem::create_directories(temp + "/sub");
    write_text(temp + "/sub/file", "x");
    std::filesystem::create_directory_symlink(outside, temp + "/link");
    delete_tmp_folder(temp);
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_EQ(read_text(outside + "/keep"), "k");
    EXPECT_NE(read_text(debug_log()).find("delete_tmp_folder() - Deleting the temp path is successful"),
              std::string::npos);
}

TEST(Uuid, Version4Layout)
{
    const std::regex layout("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string uuid = random_uuid_v4().value();
        EXPECT_TRUE(std::regex_match(uuid, layout)) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 200u);
}

namespace {

// The identity of a process that has ended (a child, reaped).
ProcessIdentity ended_process(const ProcessIdentity &self)
{
    ProcessIdentity ended = self;
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    const std::vector<std::string> fields = process_stat_fields(child);
    ended.pid = static_cast<std::uint64_t>(child);
    ended.start_ticks = std::stoull(fields.at(19));
    ::waitpid(child, nullptr, 0);
    return ended;
}

void record_on(const std::string &folder, const std::string &text)
{
    ASSERT_EQ(::lsetxattr(folder.c_str(), TemporaryFolder::kOwnerAttribute, text.data(), text.size(), 0), 0);
}

} // namespace

TEST(ProcessIdentity, TextRoundTripAndMalformedRecords)
{
    const std::optional<ProcessIdentity> self = this_process_identity();
    ASSERT_TRUE(self);
    EXPECT_EQ(self->pid, static_cast<std::uint64_t>(::getpid()));
    const std::string text = identity_text(*self);
    const std::optional<ProcessIdentity> back = parse_identity_text(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(identity_text(*back), text);
    EXPECT_EQ(recorded_process_state(*back, *self), RecordedProcess::Running);
    const std::string boot = "boot=" + self->boot_id + "\n";
    for (const std::string &bad :
         {std::string(), text.substr(0, text.size() - 1), text + "x", "pid=0\nstart=1\n" + boot + "pidns=1\n",
          "pid=-1\nstart=1\n" + boot + "pidns=1\n", "pid=+1\nstart=1\n" + boot + "pidns=1\n",
          "start=1\npid=1\n" + boot + "pidns=1\n", std::string("pid=1\nstart=1\nboot=x\npidns=1\n")}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_identity_text(bad));
    }
}

// A run killed with SIGKILL leaves its temporary folder; the next run
// removes it, and every folder it cannot prove to be such a folder stays.
TEST_F(TemporaryFolderTest, RemovesOnlyTheFoldersOfEndedRuns)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the owner attribute needs root";
    ASSERT_EQ(::chmod(roots_.tmp.c_str(), 01777), 0);
    const std::optional<ProcessIdentity> self = this_process_identity();
    ASSERT_TRUE(self);
    const ProcessIdentity ended = ended_process(*self);
    ProcessIdentity restarted = *self; // this id, another start: the id was reused
    restarted.start_ticks += 1;
    ProcessIdentity other_boot = *self;
    other_boot.boot_id = random_uuid_v4().value();
    ProcessIdentity other_namespace = ended;
    other_namespace.pid_namespace += 1;
    const pid_t zombie = ::fork();
    if (zombie == 0)
        ::_exit(0);
    ProcessIdentity zombie_identity = *self;
    zombie_identity.pid = static_cast<std::uint64_t>(zombie);
    for (int i = 0; i < 500; ++i) {
        const std::vector<std::string> fields = process_stat_fields(zombie);
        if (fields.size() > 19 && fields[0] == "Z") {
            zombie_identity.start_ticks = std::stoull(fields[19]);
            break;
        }
        ::usleep(10000);
    }

    const std::string outside = dir_.file("outside");
    std::filesystem::create_directory(outside);
    write_text(outside + "/keep", "k");
    std::filesystem::create_directories(roots_.fallback);
    ASSERT_EQ(::chmod(roots_.fallback.c_str(), 0755), 0);

    // What is planted: (name, parent, record, what else, removed)
    enum class Make { Plain, WithContent, OtherOwner, OpenToOthers, LinkToEnded };
    struct Case {
        const char *what;
        std::string parent;
        std::optional<std::string> record;
        Make make;
        bool removed;
    } cases[] = {
        {"ended run", roots_.tmp, identity_text(ended), Make::WithContent, true},
        {"ended run under the fallback parent", roots_.fallback, identity_text(ended), Make::Plain, true},
        {"reused id", roots_.tmp, identity_text(restarted), Make::Plain, true},
        {"earlier boot", roots_.tmp, identity_text(other_boot), Make::Plain, true},
        {"zombie", roots_.tmp, identity_text(zombie_identity), Make::Plain, true},
        {"live run", roots_.tmp, identity_text(*self), Make::Plain, false},
        {"other PID namespace", roots_.tmp, identity_text(other_namespace), Make::Plain, false},
        {"no record", roots_.tmp, std::nullopt, Make::Plain, false},
        {"malformed record", roots_.tmp, identity_text(ended) + "x", Make::Plain, false},
        {"another owner", roots_.tmp, identity_text(ended), Make::OtherOwner, false},
        {"writable by others", roots_.tmp, identity_text(ended), Make::OpenToOthers, false},
        {"link to an ended run's folder", roots_.tmp, identity_text(ended), Make::LinkToEnded, false},
    };
    std::vector<std::string> paths;
    for (const Case &c : cases) {
        const std::string path = c.parent + "/" + random_uuid_v4().value();
        paths.push_back(path);
        std::string folder = path;
        if (c.make == Make::LinkToEnded) {
            folder = dir_.file("linked-" + std::to_string(paths.size()));
            std::filesystem::create_symlink(folder, path);
        }
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        if (c.record)
            record_on(folder, *c.record);
        if (c.make == Make::WithContent) {
            std::filesystem::create_directories(folder + "/payload/sub");
            write_text(folder + "/payload/sub/file", "x");
            std::filesystem::create_directory_symlink(outside, folder + "/payload/outside");
        }
        if (c.make == Make::OtherOwner) {
            ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        }
        if (c.make == Make::OpenToOthers) {
            ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
        }
        // the record of the overlays beside each folder goes with it
        write_text(path + TemporaryFolder::kOverlaysSuffix, "");
    }
    // Names that are not version-4 UUIDs stay whatever they hold.
    const std::string upper = roots_.tmp + "/" + [] {
        std::string u = random_uuid_v4().value();
        for (char &ch : u)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return u;
    }();
    const std::string named = roots_.tmp + "/run-folder";
    for (const std::string &path : {upper, named}) {
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        record_on(path, identity_text(ended));
    }
    std::string ours;
    // (a umask that would take the owner's bits off the record too)
    const mode_t mask = ::umask(0277);
    ASSERT_EQ(TemporaryFolder(roots_).compuate_space_and_extract(ours), 0);
    ::umask(mask);

    TemporaryFolder(roots_).remove_folders_of_ended_runs();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(paths[i])), !cases[i].removed);
        EXPECT_EQ(std::filesystem::exists(paths[i] + TemporaryFolder::kOverlaysSuffix), !cases[i].removed);
    }
    EXPECT_TRUE(std::filesystem::exists(dir_.file("linked-" + std::to_string(std::size(cases)))));
    EXPECT_TRUE(std::filesystem::exists(upper));
    EXPECT_TRUE(std::filesystem::exists(named));
    EXPECT_EQ(read_text(outside + "/keep"), "k");
    // This run's own folder stays, and its record names this process.
    ASSERT_TRUE(std::filesystem::is_directory(ours));
    char text[256];
    const ssize_t size = ::lgetxattr(ours.c_str(), TemporaryFolder::kOwnerAttribute, text, sizeof text);
    ASSERT_GT(size, 0);
    EXPECT_EQ(std::string(text, static_cast<std::size_t>(size)), identity_text(*self));
    // and the overlays mounted before it (none, or some, but a record) in
    // its record file beside it, root's alone whatever the umask; nothing
    // of the run's is in the folder, where the payload goes
    struct stat record {};
    ASSERT_EQ(::lstat((ours + TemporaryFolder::kOverlaysSuffix).c_str(), &record), 0);
    EXPECT_TRUE(S_ISREG(record.st_mode));
    EXPECT_EQ(record.st_mode & 07777, 0600U);
    EXPECT_TRUE(std::filesystem::is_empty(ours));
    EXPECT_NE(read_text(debug_log())
                  .find("remove_folders_of_ended_runs() - Removing " + paths[0] +
                        ", the temporary folder of the ended process " + std::to_string(ended.pid)),
              std::string::npos);
    ::waitpid(zombie, nullptr, 0);
}

// A run's folder notes the overlays mounted before it was made, and the
// run's own removal passes them by whatever became of its record file: a
// container engine's overlay (relative layers) mounted before keeps no
// folder, also where the record file could not be written (the debug log
// says why) or a command of the run removed it.
TEST_F(TemporaryFolderTest, ItsOwnRunPassesTheOverlaysMountedBeforeItsFolder)
{
    if (!testsupport::PrivateMounts::enter_namespace())
        GTEST_SKIP() << "real mounts need root and a private mount namespace";
    testsupport::PrivateMounts mounts;
    ASSERT_TRUE(mount_container_overlay(mounts));
    enum class After { Kept, RemovedByTheRun, NotWritten };
    for (const After after : {After::Kept, After::RemovedByTheRun, After::NotWritten}) {
        SCOPED_TRACE(static_cast<int>(after));
        roots_.tmp = dir_.file("tmp-" + std::to_string(static_cast<int>(after)));
        std::filesystem::create_directory(roots_.tmp);
        ASSERT_TRUE(mounts.mount("tmpfs", roots_.tmp, "tmpfs", "size=64k,mode=1777"));
        if (after == After::NotWritten) { // a full /tmp
            const UniqueFd fill(::open((roots_.tmp + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            const std::string block(4096, 'x');
            while (::write(fill.get(), block.data(), block.size()) > 0) {
            }
        }
        std::string path;
        ASSERT_EQ(TemporaryFolder(roots_).compuate_space_and_extract(path), 0);
        const std::string record = path + TemporaryFolder::kOverlaysSuffix;
        if (after == After::RemovedByTheRun) {
            ASSERT_EQ(::unlink(record.c_str()), 0);
        }
        if (after == After::NotWritten) {
            EXPECT_NE(read_text(debug_log())
                          .find("create_temporary_folder() - The overlays mounted before " + path +
                                " could not be recorded on it: No space left on device (os error 28)\n"),
                      std::string::npos);
        } else {
            write_text(path + "/extracted", "x");
            // a payload member named like the earlier versions' record
            // file is never read as one
            write_text(path + "/" + TemporaryFolder::kEarlierOverlaysFile, "");
        }
        delete_tmp_folder(path);
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_FALSE(std::filesystem::exists(record));
    }
    EXPECT_EQ(read_text(debug_log()).find("cannot be placed for certain"), std::string::npos);
}

// The top of a folder holds its record of the overlays mounted before it
// only for a folder of an earlier version: a killed run's folder without a
// record beside it is read there, and its overlays mounted before pass. This
// run's own folder never takes a file there (a payload member) for its
// record, also where this run could note none (the mount table could not be
// read): every overlay counts then, and one whose layers cannot be placed
// keeps the folder.
TEST_F(TemporaryFolderTest, OnlyAnEarlierVersionsFolderHasItsRecordAtItsTop)
{
    if (!testsupport::PrivateMounts::enter_namespace())
        GTEST_SKIP() << "real mounts need root and a private mount namespace";
    const std::optional<ProcessIdentity> self = this_process_identity();
    ASSERT_TRUE(self);
    testsupport::PrivateMounts mounts;
    ASSERT_TRUE(mount_container_overlay(mounts));
    // a record that names every overlay mounted now, the relative one too
    const std::optional<std::string> every_overlay = folder_content::overlays_record();
    ASSERT_TRUE(every_overlay && !every_overlay->empty());

    const std::string killed = roots_.tmp + "/" + random_uuid_v4().value();
    ASSERT_EQ(::mkdir(killed.c_str(), 0700), 0);
    record_on(killed, identity_text(ended_process(*self)));
    write_text(killed + "/extracted", "x");
    write_text(killed + "/" + TemporaryFolder::kEarlierOverlaysFile, *every_overlay);
    TemporaryFolder(roots_).remove_folders_of_ended_runs();
    EXPECT_FALSE(std::filesystem::exists(killed));
    EXPECT_EQ(read_text(debug_log()).find("cannot be placed for certain"), std::string::npos);

    roots_.mount_info = dir_.file("no-mount-table");
    std::string ours;
    ASSERT_EQ(TemporaryFolder(roots_).compuate_space_and_extract(ours), 0);
    write_text(ours + "/" + TemporaryFolder::kEarlierOverlaysFile, *every_overlay);
    delete_tmp_folder(ours);
    EXPECT_TRUE(std::filesystem::exists(ours + "/" + TemporaryFolder::kEarlierOverlaysFile));
    EXPECT_NE(read_text(debug_log()).find("cannot be placed for certain"), std::string::npos);
}

// The fallback parent on a mount of its own (a network mount on /opt whose
// server may be gone) is looked at only by a run that may use it, one for
// which /tmp does not serve: a killed run's folder there waits for such a
// run.
TEST_F(TemporaryFolderTest, AFallbackParentOnAMountOfItsOwnIsLookedAtOnlyByARunThatMayUseIt)
{
    if (!testsupport::PrivateMounts::enter_namespace())
        GTEST_SKIP() << "real mounts need root and a private mount namespace";
    ASSERT_EQ(::chmod(roots_.tmp.c_str(), 01777), 0);
    const std::optional<ProcessIdentity> self = this_process_identity();
    ASSERT_TRUE(self);
    testsupport::PrivateMounts mounts;
    std::filesystem::create_directories(roots_.fallback);
    ASSERT_TRUE(mounts.tmpfs(roots_.fallback));
    ASSERT_EQ(::chmod(roots_.fallback.c_str(), 0755), 0);
    const std::string killed = roots_.fallback + "/" + random_uuid_v4().value();
    ASSERT_EQ(::mkdir(killed.c_str(), 0700), 0);
    record_on(killed, identity_text(ended_process(*self)));

    TemporaryFolder(roots_).remove_folders_of_ended_runs();
    EXPECT_TRUE(std::filesystem::exists(killed));
    EXPECT_NE(read_text(debug_log())
                  .find("remove_folders_of_ended_runs() - Passed " + roots_.fallback +
                        ": this run does not use it, and it is on the file system mounted at " + roots_.fallback +
                        "\n"),
              std::string::npos);

    ASSERT_EQ(::chmod(roots_.tmp.c_str(), 0666), 0); // no execute bit: the fallback parent serves
    TemporaryFolder(roots_).remove_folders_of_ended_runs();
    ::chmod(roots_.tmp.c_str(), 0700);
    EXPECT_FALSE(std::filesystem::exists(killed));
}

// A killed run's device module may have mounted a disk image or a tmpfs in
// its folder, an administrator a bind mount of another folder, or a tmpfs
// may be mounted on the folder itself: the clean-up never leaves the
// folder's own mount, so every mounted file stays, with the folders above
// it; what is not on a mount goes.
TEST_F(TemporaryFolderTest, EndedRunsKeepWhatIsMountedInTheirFolders)
{
    if (!testsupport::PrivateMounts::enter_namespace())
        GTEST_SKIP() << "real mounts need root and a private mount namespace";
    ASSERT_EQ(::chmod(roots_.tmp.c_str(), 01777), 0);
    const std::optional<ProcessIdentity> self = this_process_identity();
    ASSERT_TRUE(self);
    const std::string ended = identity_text(ended_process(*self));
    const std::string source = dir_.file("bound-source");
    std::filesystem::create_directories(source);
    write_text(source + "/precious", "bound");
    testsupport::PrivateMounts mounts;

    const std::string bound = roots_.tmp + "/" + random_uuid_v4().value();
    const std::string disk = roots_.tmp + "/" + random_uuid_v4().value();
    const std::string itself = roots_.tmp + "/" + random_uuid_v4().value();
    for (const std::string &folder : {bound, disk, itself}) {
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        std::filesystem::create_directories(folder + "/mnt/deeper");
        write_text(folder + "/ours", "o");
    }
    ASSERT_TRUE(mounts.bind(source, bound + "/mnt/deeper")); // the same file system
    ASSERT_TRUE(mounts.tmpfs(disk + "/mnt"));
    ASSERT_TRUE(mounts.tmpfs(itself));
    for (const std::string &mounted : {disk + "/mnt", itself})
        write_text(mounted + "/precious", "mounted");
    for (const std::string &folder : {bound, disk, itself})
        record_on(folder, ended); // on the tmpfs for the folder that is one

    TemporaryFolder(roots_).remove_folders_of_ended_runs();
    EXPECT_EQ(read_text(source + "/precious"), "bound");
    EXPECT_EQ(read_text(bound + "/mnt/deeper/precious"), "bound");
    EXPECT_EQ(read_text(disk + "/mnt/precious"), "mounted");
    EXPECT_EQ(read_text(itself + "/precious"), "mounted");
    EXPECT_FALSE(std::filesystem::exists(bound + "/ours"));
    EXPECT_FALSE(std::filesystem::exists(disk + "/ours"));
    const std::string debug = read_text(debug_log());
    for (const std::string &kept : {bound + "/mnt/deeper", disk + "/mnt"}) {
        SCOPED_TRACE(kept);
        EXPECT_NE(debug.find("remove_folder_tree() - Kept " + kept + ": a file system is mounted there\n"),
                  std::string::npos);
    }
    // the folder that is a mount point is passed by its name in the scan
    EXPECT_NE(debug.find("remove_folders_of_ended_runs() - Kept " + itself + ": a file system is mounted there\n"),
              std::string::npos);
    EXPECT_NE(debug.find("delete_tmp_folder() - Failed to delete temp folder. Error type is: "
                         "Device or resource busy (os error 16)\n"),
              std::string::npos);
}
