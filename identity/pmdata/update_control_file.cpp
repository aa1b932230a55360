// The update-control file "ZELPCtrl.xml" and the four permission flags it
// sets.
#include "identity/pmdata/pm_collector.h"

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>

namespace pmdata {
namespace {

UpdateControlFlags g_flags;

// The relative place of the file below the copied partition folder.
constexpr const char *kControlFile = "zelp/ZELPCtrl.xml";
constexpr int kMaxReads = 101;

// The tests in their order: element text and the value it gives its flag.
struct FlagTest {
    const char *text;
    std::uint8_t UpdateControlFlags::*flag;
    std::uint8_t value;
};
constexpr FlagTest kTests[] = {
    {"<ALLOW_UPDATES>YES</ALLOW_UPDATES>", &UpdateControlFlags::ALLOW_UPDATES, 1},
    {"<ALLOW_UPDATES>NO</ALLOW_UPDATES>", &UpdateControlFlags::ALLOW_UPDATES, 0},
    {"<ALLOW_BIOS_UPDATE>YES</ALLOW_BIOS_UPDATE>", &UpdateControlFlags::ALLOW_BIOS_UPDATE, 1},
    {"<ALLOW_BIOS_UPDATE>NO</ALLOW_BIOS_UPDATE>", &UpdateControlFlags::ALLOW_BIOS_UPDATE, 0},
    {"<ALLOW_KAVLO_UPDATE>YES</ALLOW_KAVLO_UPDATE>", &UpdateControlFlags::ALLOW_KAVLO_UPDATE, 1},
    {"<ALLOW_KAVLO_UPDATE>NO</ALLOW_KAVLO_UPDATE>", &UpdateControlFlags::ALLOW_KAVLO_UPDATE, 0},
    {"<ALLOW_VN_UPDATE>YES</ALLOW_VN_UPDATE>", &UpdateControlFlags::ALLOW_VN_UPDATE, 1},
    {"<ALLOW_VN_UPDATE>NO</ALLOW_VN_UPDATE>", &UpdateControlFlags::ALLOW_VN_UPDATE, 0},
};

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};

void apply_token(std::string token)
{
    for (char &c : token)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const FlagTest &test : kTests) {
        if (token.find(test.text) != std::string::npos) {
            g_flags.*test.flag = test.value;
            return;
        }
    }
}

} // namespace

UpdateControlFlags &update_control_flags() { return g_flags; }

int update_control_mask()
{
    return (g_flags.ALLOW_UPDATES ? 1 : 0) | (g_flags.ALLOW_BIOS_UPDATE ? 2 : 0) |
           (g_flags.ALLOW_KAVLO_UPDATE ? 4 : 0) | (g_flags.ALLOW_VN_UPDATE ? 8 : 0);
}

void reset_update_control_flags_for_test() { g_flags = UpdateControlFlags{}; }

void ReadZelpCtrlFlags(const char *folder)
{
    const std::string path = std::string(folder) + "/" + kControlFile;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "r"));
    if (file)
        apply_update_control(file.get());
}

void apply_update_control(std::FILE *file)
{
    // A token is a run of at most 1023 non-blank characters; a longer run is
    // read on as further tokens, so the buffer never overflows.
    char token[1024];
    for (int read = 0; read < kMaxReads; ++read) {
        if (std::feof(file))
            break;
        token[0] = '\0';
        if (std::fscanf(file, "%1023s\n", token) == 1)
            apply_token(token);
    }
}

} // namespace pmdata
