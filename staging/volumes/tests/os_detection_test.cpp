/*
 * Checks host detection on a fake machine: a test plants release files and a kernel name in a
 * FakeHost, passes host.env() to the function under test, then compares the result and the logged
 * text. The table rows share one parameterized body, so covering another host takes just one more
 * OsCase. The remaining tests cover a user who is not root, a different VMware table, the search
 * for a loaded kernel module and the capture of a command's output.
 */
#include <gtest/gtest.h>

#include "testing/hostvolumes/FakeHost.h"

using namespace hostvolumes;
using hostvolumes::fakes::FakeHost;

namespace {

struct OsCase {
    const char *name;
    // Content may be empty: the SUSE row with a /pwx-version file plants an empty
    // /etc/SuSE-release, whose presence is enough.
    std::vector<std::pair<std::string, std::string>> files; // host path, content
    std::string kernel;
    int expected;
    const char *logLine; // nullptr: no detection line
};

class OsDetectionTable : public ::testing::TestWithParam<OsCase> {};

TEST_P(OsDetectionTable, DetectsTheHost)
{
    const OsCase &c = GetParam();
    FakeHost host;
    host.identity.kernel = c.kernel;
    for (const auto &[path, content] : c.files)
        host.WriteFile(path, content);
    // Starts from OS_UNKNOWN, so the REDHAT expected for a host without release files has to be
    // set by the call.
    int os = OS_UNKNOWN;
    ASSERT_TRUE(DetectOsType(host.env(), EngineVmwareRules(), os));
    EXPECT_EQ(os, c.expected);
    if (c.logLine != nullptr) {
        EXPECT_TRUE(host.Logged(c.logLine));
    }
}

const std::string kLong(3000, 'x');

// The rows also fix the precedence: a vmkernel kernel wins over a Red Hat release file, and an
// unrecognized VMware file is logged and then passed over. Both ESX 4 rows expect the same log
// text, so the code alone tells 4.1 from 4.0. The names become test name suffixes, which gtest
// requires to be unique.
INSTANTIATE_TEST_SUITE_P(
    Hosts, OsDetectionTable,
    ::testing::Values(
        OsCase{"Nothing", {}, "Linux", REDHAT, nullptr},
        OsCase{"RedHatBeforeSuse",
               {{"/etc/redhat-release", "Red Hat Enterprise Linux 9\n"}, {"/etc/SuSE-release", ""}},
               "Linux",
               REDHAT,
               "getLinuxOSVer REDHAT found"},
        OsCase{"Xen", {{"/etc/redhat-release", "XenServer 7\n"}}, "Linux", XENSERVER, "getLinuxOSVer Xenserver found"},
        OsCase{"CentOs", {{"/etc/redhat-release", "CentOS Linux 7\n"}}, "Linux", CENTOS, "getLinuxOSVer CentOS found"},
        OsCase{"CentOsWithPwxVersionWithoutKeyIsNotCentOs",
               {{"/etc/redhat-release", "CentOS Linux 7\n"}, {"/pwx-version", "other\n"}, {"/etc/SuSE-release", ""}},
               "Linux",
               SUSE,
               "getLinuxOSVer: SLES Found"},
        OsCase{"NewDeploymentImage",
               {{"/etc/redhat-release", "CentOS\n"}, {"/pwx-version", "a\nPWX_MAJOR_VERSION=3\n"}},
               "Linux",
               TOVA_NEW,
               "getLinuxOSVer: NEW TOVA(JQM) Found"},
        OsCase{"Esx41BeforeEsx4",
               {{"/etc/vmware-release", "VMware ESX 4.1 (Kandinsky)\n"}},
               "Linux",
               ESX4_1,
               "getLinuxOSVer: ESX 4 Found"},
        OsCase{"Esx4", {{"/etc/vmware-release", "VMware ESX 4.0\n"}}, "Linux", ESX4, "getLinuxOSVer: ESX 4 Found"},
        OsCase{
            "Esx3", {{"/etc/vmware-release", "VMware ESX Server 3.5\n"}}, "Linux", ESX, "getLinuxOSVer: ESX 3 Found"},
        OsCase{"UnknownVmwareFallsThrough",
               {{"/etc/vmware-release", "VMware Workstation\n"}, {"/etc/redhat-release", "Red Hat\n"}},
               "Linux",
               REDHAT,
               "getLinuxOSVer: Unrecognized VMWare Found"},
        OsCase{
            "EsxiIgnoringCase", {{"/etc/redhat-release", "Red Hat\n"}}, "vmkernel", ESXi, "getLinuxOSVer: ESXi Found"},
        OsCase{"Suse", {{"/etc/SuSE-release", "SLES"}}, "Linux", SUSE, "getLinuxOSVer: SLES Found"},
        OsCase{"PwxVersionFile",
               {{"/VERSION", "A\nPWX_MAJOR_VERSION=1\n"}},
               "Linux",
               TOVA,
               "getLinuxOSVer: TOVA(PWX) Found"},
        OsCase{
            "JqmVersionFile", {{"/VER_INFO", "JQM_MAJOR_VERSION=2"}}, "Linux", TOVA, "getLinuxOSVer: TOVA(JQM) Found"},
        OsCase{"OnlyTheFirstLineOfTheReleaseFileCounts",
               {{"/etc/redhat-release", "Other\nRed Hat\n"}},
               "Linux",
               REDHAT,
               nullptr},
        OsCase{"VeryLongLinesEndWithoutHanging", {{"/VERSION", kLong + "\n" + kLong}}, "Linux", REDHAT, nullptr}),
    [](const ::testing::TestParamInfo<OsCase> &info) { return std::string(info.param.name); });

TEST(OsDetection, NotRootIsReported)
{
    FakeHost host;
    host.identity.root = false;
    int os = OS_UNKNOWN;
    EXPECT_FALSE(DetectOsType(host.env(), EngineVmwareRules(), os));
    EXPECT_EQ(os, OS_UNKNOWN);
    EXPECT_TRUE(host.Logged("getLinuxOSVer:user is not root"));
}

TEST(OsDetection, AnotherVmwareTableIsAParameter)
{
    FakeHost host;
    host.WriteFile("/etc/vmware-release", "VMware ESX 4.1\n");
    // The engine's table gives ESX4_1 for such a release line; this single broader rule gives ESX,
    // so the outcome follows the rules passed in.
    const std::vector<VmwareRule> single = {{"VMware ESX ", ESX, "getLinuxOSVer: ESX Found"}};
    int os = OS_UNKNOWN;
    ASSERT_TRUE(DetectOsType(host.env(), single, os));
    EXPECT_EQ(os, ESX);
}

TEST(ModuleList, ReadsProcModulesAndSysModule)
{
    FakeHost host;
    EXPECT_FALSE(IsModuleLoaded(host.env(), "sg"));
    // sgx starts with sg, so the whole module name has to match, not a prefix.
    host.WriteFile("/proc/modules", "sgx 1 0 - Live 0x0\nusb_storage 2 0 - Live 0x0\n");
    EXPECT_FALSE(IsModuleLoaded(host.env(), "sg"));
    host.WriteFile("/proc/modules", "usb_storage 2 0 - Live 0x0\nsg 40960 0 - Live 0x0\n");
    EXPECT_TRUE(IsModuleLoaded(host.env(), "sg"));
    // A new host without /proc/modules: the folder under /sys/module is enough by itself.
    FakeHost builtIn;
    builtIn.MakeDir("/sys/module/sg");
    EXPECT_TRUE(IsModuleLoaded(builtIn.env(), "sg"));
}

TEST(RunForOutput, KeepsTheFirst512BytesUpToNul)
{
    FakeHost host;
    // 600 bytes come in and 512 are kept. The call below has two blanks where the script has one,
    // so the blanks must be collapsed before the lookup.
    host.runner.Script("tool -x", {{0, std::string(600, 'a')}});
    EXPECT_EQ(RunForOutput(host.env(), "tool  -x"), std::string(512, 'a'));
    // The explicit length 8 keeps the NUL and the tail in the string; without it the constructor
    // would stop at the NUL.
    host.runner.Script("tool -y", {{0, std::string("12\n\0tail", 8)}});
    EXPECT_EQ(RunForOutput(host.env(), "tool -y"), "12\n");
    host.runner.Script("missing", {{-1, ""}});
    EXPECT_EQ(RunForOutput(host.env(), "missing"), "");
    EXPECT_TRUE(host.Logged("executeCmd : popen failed"));
}

} // namespace
