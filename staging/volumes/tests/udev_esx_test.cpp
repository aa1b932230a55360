/*
 * Checks the host-side helpers around a USB volume: udev rule files and their reload, the HAL
 * daemon's state, and the ESX steps for USB, VMFS, SCSI entries and adapters. Files are planted
 * beneath the root of a FakeHost, while commands go to its runner, which records them and answers
 * from a script. Several results scripted for one command are handed out in order, one per call,
 * so the order of the expectations matters.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "testing/hostvolumes/FakeHost.h"
#include "testing/support/scratch_folder.h"

using namespace hostvolumes;
using hostvolumes::fakes::FakeHost;

namespace {

const RuleFile kRule{"98-secupdusb.rules", "KERNEL==\"sd*\", ENV{UDISKS_IGNORE}=\"1\"\n"};

TEST(RuleFiles, InstallAndRemoveExactlyWhatWasWritten)
{
    FakeHost host;
    host.MakeDir("/etc/udev/rules.d");
    host.WriteFile("/lib/udev/rules.d/98-secupdusb.rules", "the administrator's own\n");
    RuleInstallation rules;
    EXPECT_TRUE(rules.Install(host.env(), kRule, "/etc/udev/rules.d/"));
    // A file of that name already exists, so it is left alone and stays out of Installed(). That
    // is why RemoveAll later spares it.
    EXPECT_FALSE(rules.Install(host.env(), kRule, "/lib/udev/rules.d/"));
    EXPECT_FALSE(rules.Install(host.env(), kRule, "/run/udev/rules.d/"));
    EXPECT_TRUE(host.Logged("/run/udev/rules.d/ Path does not exists"));
    EXPECT_EQ(rules.Installed(), (std::vector<std::string>{"/etc/udev/rules.d/98-secupdusb.rules"}));
    struct stat info {};
    ASSERT_EQ(::stat((host.root() + "/etc/udev/rules.d/98-secupdusb.rules").c_str(), &info), 0);
    // The mask drops the file type bits that stat also returns in st_mode.
    EXPECT_EQ(info.st_mode & 0777, 0644U);
    EXPECT_EQ(testsupport::read_file(host.root() + "/etc/udev/rules.d/98-secupdusb.rules"), kRule.content);
    rules.RemoveAll(host.env());
    EXPECT_FALSE(host.Exists("/etc/udev/rules.d/98-secupdusb.rules"));
    EXPECT_EQ(testsupport::read_file(host.root() + "/lib/udev/rules.d/98-secupdusb.rules"),
              "the administrator's own\n");
    // rmdir refuses a folder that still has entries, so its success shows that the folder is
    // empty.
    EXPECT_EQ(::rmdir((host.root() + "/etc/udev/rules.d").c_str()), 0) << "no temporary file is left behind";
}

// The folder's missing text is the caller's: the package program's reads
// " Path does not exists to copy udev file".
TEST(RuleFiles, MissingFolderTextIsTheCallers)
{
    FakeHost host;
    RuleInstallation rules(" Path does not exists to copy udev file");
    EXPECT_FALSE(rules.Install(host.env(), kRule, "/etc/udev/rules.d/"));
    EXPECT_TRUE(host.Logged("/etc/udev/rules.d/ Path does not exists to copy udev file"));
}

TEST(RuleFiles, EngineTexts)
{
    const auto &files = EngineRuleFiles();
    ASSERT_EQ(files.size(), 2U);
    EXPECT_EQ(files[0].name, "00-secupd-corvane.rules");
    EXPECT_EQ(std::count(files[0].content.begin(), files[0].content.end(), '\n'), 8);
    // The literal is 60 characters long including its newline, so the length passed to substr has
    // to change along with the text.
    EXPECT_EQ(files[0].content.substr(0, 60), "KERNEL==\"sd*\", ATTRS{model}==\"SCRTCH\", OPTIONS+=\"last_rule\"\n");
    EXPECT_EQ(files[1].content, "KERNEL==\"sd*\", ENV{UDISKS_PRESENTATION_NOPOLICY}=\"1\"\n"
                                "KERNEL==\"sd*\", ENV{UDISKS_IGNORE}=\"1\"\n");
}

TEST(UdevReload, PrefersUdevadmThenUdevcontrol)
{
    // With neither tool on the host there is nothing to run, and that counts as success.
    FakeHost none;
    EXPECT_TRUE(RestartUdevRules(none.env()));
    EXPECT_TRUE(none.runner.calls.empty());
    FakeHost old;
    old.WriteFile("/sbin/udevcontrol", "");
    EXPECT_TRUE(RestartUdevRules(old.env()));
    EXPECT_EQ(old.runner.calls, (std::vector<std::string>{"/sbin/udevcontrol reload_rules"}));
    FakeHost both;
    both.WriteFile("/sbin/udevcontrol", "");
    both.WriteFile("/sbin/udevadm", "");
    // Only udevadm is scripted to fail. The result is false although udevcontrol is present too,
    // so the older tool does not make up for a failed udevadm.
    both.runner.Script("/sbin/udevadm control --reload-rules", {{-1, ""}});
    EXPECT_FALSE(RestartUdevRules(both.env()));
    EXPECT_TRUE(both.Logged("failed RestartUdevRules"));
}

TEST(HalDaemon, StatusTextDecides)
{
    FakeHost host;
    EXPECT_FALSE(IsHalDaemonRunning(host.env())) << "no init script";
    host.WriteFile("/etc/init.d/haldaemon", "#!/bin/sh\n");
    ASSERT_EQ(::chmod((host.root() + "/etc/init.d/haldaemon").c_str(), 0755), 0);
    // The exit codes contradict the texts on purpose: status 3 with "running" in the text gives
    // true, status 0 without it gives false.
    host.runner.Script("/etc/init.d/haldaemon status", {{3, "haldaemon is not running\n"}, {0, "stopped\n"}});
    EXPECT_TRUE(IsHalDaemonRunning(host.env())) << "\"not running\" still holds the word";
    EXPECT_FALSE(IsHalDaemonRunning(host.env()));
    EXPECT_TRUE(RunHalDaemon(host.env(), "stop"));
    EXPECT_EQ(host.runner.calls.back(), "/etc/init.d/haldaemon stop");
}

TEST(Esx, ControllerUsbAndVmfsListing)
{
    FakeHost host;
    // Two answers for two calls: the device missing from the first listing is found in the second,
    // so the listing is fetched anew.
    host.runner.Script("lsusb",
                       {{0, "Bus 001 Device 002: ID 1d6b:0002\n"}, {0, "Bus 001 Device 003: ID F5A1:0250 x\n"}});
    EXPECT_FALSE(ControllerUsbPresent(host.env()));
    EXPECT_TRUE(ControllerUsbPresent(host.env()));
    EXPECT_FALSE(VmfsVolumeListed(host.env(), "SECUPD"));
    host.MakeDir("/vmfs/volumes/datastore1");
    // The volume is found under the label with "-1" appended, so the folder name need not equal
    // the label.
    host.MakeDir("/vmfs/volumes/SECUPD-1");
    EXPECT_TRUE(VmfsVolumeListed(host.env(), "SECUPD"));
    EXPECT_TRUE(EsxFilesystemCommand(host.env(), "rescan"));
    EXPECT_EQ(host.runner.calls.back(), "esxcli storage filesystem rescan");
}

TEST(Esx, RemovesTheScsiEntryOfTheVolume)
{
    FakeHost host;
    // The address stands on the "Host:" line and the model on the line after it, so a match on
    // MAS022 has to use the address before it: scsi12, 01, 02, 03 becomes 12 1 2 3, without
    // leading zeros.
    const std::string scsi = "Attached devices:\n"
                             "Host: scsi0 Channel: 00 Id: 00 Lun: 00\n"
                             "  Vendor: ATA      Model: DISK             Rev: 1.0\n"
                             "Host: scsi12 Channel: 01 Id: 02 Lun: 03\n"
                             "  Vendor: Corvane  Model: MAS022           Rev: 1.0\n";
    host.WriteFile("/proc/scsi/scsi", scsi);
    EXPECT_TRUE(RemoveScsiEntry(host.env(), "MAS022", "MAS022"));
    // The fake /proc/scsi/scsi is an ordinary file, so the command shows up behind the old
    // content.
    EXPECT_EQ(testsupport::read_file(host.root() + "/proc/scsi/scsi"), scsi + "scsi remove-single-entry 12 1 2 3\n");
    EXPECT_TRUE(host.Logged("HBTL (12, 1, 2, 3)"));
    EXPECT_FALSE(RemoveScsiEntry(host.env(), "SECUPD", "SECUPD"));
    // An empty text occurs in any line, so it has to be refused rather than searched for.
    EXPECT_FALSE(RemoveScsiEntry(host.env(), "", ""));
    // The model matches, but the Host line has no Channel and no Lun, so the address is
    // incomplete.
    host.WriteFile("/proc/scsi/scsi", "Host: scsi1 Id: 00\n Model: SECUPD\n");
    EXPECT_FALSE(RemoveScsiEntry(host.env(), "SECUPD", "SECUPD")) << "a missing key writes nothing";
    EXPECT_EQ(testsupport::read_file(host.root() + "/proc/scsi/scsi"), "Host: scsi1 Id: 00\n Model: SECUPD\n");
}

TEST(Esx, RescansEachAdapterOnce)
{
    FakeHost host;
    // vmhba0 is listed twice but rescanned once; the adapter is the first word of the line, and
    // the order of the listing is kept.
    host.runner.Script("/usr/sbin/esxcfg-scsidevs -A", {{0, "vmhba0 mpx.vmhba0\nvmhba0 x\nvmhba32 y\n"}});
    RescanScsiAdapters(host.env());
    EXPECT_EQ(host.runner.calls,
              (std::vector<std::string>{"/usr/sbin/esxcfg-scsidevs -A", "/usr/sbin/esxcfg-rescan vmhba0",
                                        "/usr/sbin/esxcfg-rescan vmhba32"}));
}

} // namespace
