/*
 * Tests the steps around a package run: the free-space rule, the payload size read from an
 * appended ZIP archive, the wording of failures, the removal of the temporary folder and the final
 * exit status. The space tests build ELF and ZIP bytes in memory, write them to a scratch file and
 * hand its descriptor to the readers, so whole, cut and damaged files take the same path. The exit
 * tests work on state the process shares, the temporary folder and the logger, so they set it up
 * before the call and read the logs back afterwards.
 */
#include <elf.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>

#include "cm_selfextractable/cm_common_utility/path_utils.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "cm_selfextractable/cm_logger/logger.h"
#include "cm_selfextractable/cm_pkg_extractor/payload_archive.h"
#include "cm_selfextractable/cm_pkg_extractor/program_image.h"
#include "cm_selfextractable/cm_pkg_extractor/tests/zip_writer.h"
#include "cm_selfextractable/main_sequence.h"
#include "cm_selfextractable/tests/test_support.h"
#include "testing/support/address_sanitizer.h"
#include "testing/support/package_log.h"

namespace {

// A ZIP archive in memory with members of the given sizes (deflate), its
// offsets counting from its own start.
std::string make_zip(const std::vector<std::pair<std::string, std::size_t>> &members)
{
    std::vector<testzip::Member> files;
    // One repeated byte compresses to almost nothing, so a total summed from the compressed sizes
    // would fall far short of the sizes asked for here.
    for (const auto &[name, size] : members)
        files.push_back(testzip::file(name, std::string(size, 'z')));
    return testzip::build(files, 0);
}

// Runs the size reader on the file at path and passes its verdict on, with the total in bytes. A
// failed open is recorded as a test failure but does not stop the helper, which then goes on with
// descriptor -1.
bool total_of(const std::string &path, std::uint64_t &bytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const bool ok = zip_uncompressed_total(fd, bytes);
    ::close(fd);
    return ok;
}

} // namespace

// The free figure must exceed the size by more than six, with the bound itself refused: for size
// 10, 16 is too little and 17 is enough. An empty payload still needs 7.
TEST(SpaceCheck, NeedsMoreThanSizePlusSix)
{
    EXPECT_FALSE(enough_free_space(10, 16));
    EXPECT_TRUE(enough_free_space(10, 17));
    EXPECT_FALSE(enough_free_space(0, 6));
    EXPECT_TRUE(enough_free_space(0, 7));
    // Kept across both calls on purpose: the failing call must set it back to 0 and not leave the
    // figure found for the root folder, so that a failure never looks like free space.
    std::uint64_t free = 0;
    EXPECT_TRUE(free_megabytes("/", free));
    EXPECT_FALSE(free_megabytes("/no/such/folder", free));
    EXPECT_EQ(free, 0u);
}

// The expected total is the sum of the uncompressed member sizes, 1000 + 3145728 + 0 = 3146728
// bytes, and must be the same with a program in front, although the offsets stored in the archive
// then no longer count from the start of the file. A ZIP end record takes at least 22 bytes, so
// dropping the last 30 breaks it.
TEST(SpaceCheck, MemberSizesFromTheAppendedArchive)
{
    ScratchDir dir;
    const std::string zip = make_zip({{"package.xml", 1000}, {"payload/fw.bin", 3 << 20}, {"l64/x", 0}});
    // The literal is split after 7f because E is a hex digit and would otherwise be read as part
    // of the escape. The result is 5004 bytes with the ELF magic but no usable header, which is
    // enough here since only the archive matters.
    const std::string program = "\x7f" "ELF" + std::string(5000, '\1');
    struct Case {
        const char *name;
        std::string bytes;
        bool ok;
        std::uint64_t total;
    } cases[] = {
        {"plain archive", zip, true, 1000 + (3u << 20)},
        {"archive after a program", program + zip, true, 1000 + (3u << 20)},
        // An archive without members is no payload.
        {"archive without members", make_zip({}), false, 0},
        {"no archive", program, false, 0},
        {"truncated archive", (program + zip).substr(0, program.size() + zip.size() - 30), false, 0},
        {"empty file", "", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_text(dir.file("pkg"), c.bytes);
        // Starts at a value that matches no case, so a reader that reports success without setting
        // the total is caught. After a refusal the total is not checked.
        std::uint64_t total = 12345;
        EXPECT_EQ(total_of(dir.file("pkg"), total), c.ok);
        if (c.ok) {
            EXPECT_EQ(total, c.total);
        }
    }
}

namespace {

// A small 64-bit ELF program: header, one loadable segment, code, the
// section names and the section header table at its end, as a linker
// leaves it.
std::string tiny_program()
{
    const std::string code(40, '\xC3');
    using namespace std::string_literals;
    // The s suffix keeps the embedded zero bytes, which a plain C string would end at. The name
    // offsets used in the section headers count into this table: .text at 1, .shstrtab at 7, .bss
    // at 17.
    const std::string names = "\0.text\0.shstrtab\0.bss\0"s;
    // Each offset follows from the part before it. With a 64-byte ELF header and a 56-byte program
    // header the code starts at 120, the 22 bytes of names at 160 and the section table at 182;
    // its four 64-byte entries end the file at 438.
    const std::uint64_t code_at = sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr);
    const std::uint64_t names_at = code_at + code.size();
    const std::uint64_t sections_at = names_at + names.size();

    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_phoff = sizeof(Elf64_Ehdr);
    header.e_shoff = sections_at;
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = 1;
    header.e_shentsize = sizeof(Elf64_Shdr);
    header.e_shnum = 4;
    header.e_shstrndx = 2;
    Elf64_Phdr segment{};
    segment.p_type = PT_LOAD;
    segment.p_offset = code_at;
    segment.p_filesz = code.size();
    // Larger in memory than in the file, as for a program with zeroed data. An end computed from
    // this size instead of p_filesz would lie beyond the file.
    segment.p_memsz = code.size() + 4096;
    // Entry 0 stays all zero, as ELF reserves the first section header; the real sections start at
    // 1, and e_shstrndx points at entry 2.
    Elf64_Shdr sections[4]{};
    sections[1] = {1, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0, code_at, code.size(), 0, 0, 16, 0};
    sections[2] = {7, SHT_STRTAB, 0, 0, names_at, names.size(), 0, 0, 1, 0};
    // Room only in memory: its offset and size reach past the file.
    sections[3] = {17, SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 0, sections_at, 1 << 20, 0, 0, 16, 0};

    // The parts must be appended in the order the offsets above assume: header, segment, code,
    // names, section table. Moving one without recomputing the offsets makes the headers point at
    // the wrong bytes.
    std::string out(reinterpret_cast<const char *>(&header), sizeof header);
    out.append(reinterpret_cast<const char *>(&segment), sizeof segment);
    out += code + names;
    out.append(reinterpret_cast<const char *>(sections), sizeof sections);
    return out;
}

// Gives the offset just past the program's own bytes, or nothing when the file is no complete
// 64-bit program.
std::optional<std::uint64_t> image_end_of(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const std::optional<std::uint64_t> end = program_image_end(fd);
    ::close(fd);
    return end;
}

// What the console says of the payload of the file at path.
std::string payload_line_of(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    std::uint64_t bytes = 0;
    // Filled by the failed read and handed on to the wording. The descriptor has to stay open
    // until then, because unreadable_payload_line gets it too.
    std::string reason;
    std::string line = "(readable)";
    if (!zip_uncompressed_total(fd, bytes, &reason))
        line = unreadable_payload_line(fd, reason);
    ::close(fd);
    return line;
}

} // namespace

// The end must come from the headers and not from the file size: appended bytes leave it at 438,
// while losing a single byte cuts the section table and gives no end at all.
TEST(SpaceCheck, ProgramImageEndsWhereItsTablesAndSectionsEnd)
{
    ScratchDir dir;
    const std::string program = tiny_program();
    std::string wrong_entry_size = program;
    // Writes only the low byte of a little-endian field, turning 64 into 40, the size of a 32-bit
    // section header.
    wrong_entry_size[offsetof(Elf64_Ehdr, e_shentsize)] = 40;
    std::string thirty_two_bit = program;
    thirty_two_bit[EI_CLASS] = ELFCLASS32;
    std::string section_past_the_end = program;
    // Three headers back from the end is entry 1, .text, so its size field lies at 438 - 192 + 32
    // = 278. Setting the third byte of that field adds 65536 to the 40 already there.
    const std::size_t text_size_at = program.size() - 3 * sizeof(Elf64_Shdr) + offsetof(Elf64_Shdr, sh_size);
    section_past_the_end[text_size_at + 2] = 1; // .text of 64 KiB and more
    struct Case {
        const char *name;
        std::string bytes;
        std::optional<std::uint64_t> end;
    } cases[] = {
        {"program alone", program, program.size()},
        {"program with bytes appended", program + make_zip({{"x", 10}}), program.size()},
        {"program cut short", program.substr(0, program.size() - 1), std::nullopt},
        {"section beyond the file", section_past_the_end, std::nullopt},
        {"entry size not the format's", wrong_entry_size, std::nullopt},
        {"32-bit program", thirty_two_bit, std::nullopt},
        {"no program", "#!/bin/sh\nexit 0\n", std::nullopt},
        {"empty file", "", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_text(dir.file("pkg"), c.bytes);
        EXPECT_EQ(image_end_of(dir.file("pkg")), c.end);
    }
    // The running program, as the toolchain made it.
    EXPECT_EQ(image_end_of("/proc/self/exe"), std::filesystem::file_size("/proc/self/exe"));
}

TEST(SpaceCheck, UnreadablePayloadIsNamedForWhatItIs)
{
    ScratchDir dir;
    const std::string program = tiny_program();
    const std::string zip = make_zip({{"package.xml", 1000}, {"payload/fw.bin", 300000}, {"l64/x", 0}});
    const std::string eocd_signature = "PK\x05\x06";
    // Searched from the back, since the end record closes the archive; the central directory,
    // searched from the front, begins at its first entry header.
    const std::size_t directory_end = zip.rfind(eocd_signature);
    const std::size_t directory_start = zip.find("PK\x01\x02");
    std::string damaged_directory = program + zip;
    // Breaks the signature of the first directory entry but leaves the end record whole, so the
    // directory is reported as damaged and not as missing.
    damaged_directory[program.size() + directory_start + 1] = 'X';
    // Also expected for a program cut to 100 bytes and for a shell script: without a complete
    // program image the file must not pass for a program that merely carries no payload.
    const std::string missing = "The package file is damaged or incomplete (its ZIP directory is missing); "
                                "download it again.";
    struct Case {
        const char *name;
        std::string bytes;
        std::string line;
    } cases[] = {
        {"readable package", program + zip, "(readable)"},
        {"program alone", program, "The package file carries no payload (it is the package program alone)."},
        {"cut in the middle of its payload", program + zip.substr(0, zip.size() / 2), missing},
        {"cut before its end record", program + zip.substr(0, directory_end), missing},
        {"without its central directory", program + zip.substr(0, directory_start), missing},
        {"central directory damaged", damaged_directory,
         "The package file is damaged or incomplete (its ZIP directory is damaged); download it again."},
        {"program cut short", program.substr(0, 100), missing},
        {"no program", "#!/bin/sh\n", missing},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_text(dir.file("pkg"), c.bytes);
        EXPECT_EQ(payload_line_of(dir.file("pkg")), c.line);
    }
    // The test binary has no archive appended, so it is a real linked program for the same
    // wording.
    EXPECT_EQ(payload_line_of("/proc/self/exe"),
              "The package file carries no payload (it is the package program alone).");
}

// The error number decides the wording. A full disk puts a line about space first, other write
// errors give one line with the system's text and number, and lack of memory names neither the
// member nor the number. Line feeds and escape characters in folder or member names are escaped,
// so that a name cannot forge a console line.
TEST(SpaceCheck, AFileThatCannotBeWrittenIsNamedWithItsFolderAndError)
{
    EXPECT_EQ(write_failure_lines("validation.xml", "/tmp/x", ENOSPC),
              (std::vector<std::string>{"Not enough space available in Temp folder.",
                                        "Writing validation.xml into /tmp/x failed: No space left on device (os "
                                        "error 28)"}));
    EXPECT_EQ(write_failure_lines("Output.xml", "/tmp/x", EIO),
              (std::vector<std::string>{"Writing Output.xml into /tmp/x failed: Input/output error (os error 5)"}));
    // An --extract folder from the command line stays one line.
    EXPECT_EQ(extraction_failure_lines("/root/fw\nFAKE", "", EROFS),
              (std::vector<std::string>{
                  "Writing the payload into /root/fw\\u{a}FAKE failed: Read-only file system (os error 30)"}));
    // The member the system refused is named as the archive stores it,
    // escaped.
    EXPECT_EQ(extraction_failure_lines("/tmp/x", "Failed File exists", EEXIST, "payload/\x1b[2Jfw.img"),
              (std::vector<std::string>{"Writing the payload member \"payload/\\u{1b}[2Jfw.img\" into /tmp/x failed: "
                                        "File exists (os error 17)"}));
    // Memory that ran out is named as memory, whatever the member.
    EXPECT_EQ(
        extraction_failure_lines("/tmp/x\nFAKE", "Failed Cannot allocate memory", ENOMEM, "payload/fw.img"),
        (std::vector<std::string>{
            "The package program ran out of memory during the extraction of the payload into /tmp/x\\u{a}FAKE."}));
}

TEST(ExitTail, DebugRenderingOfThePair)
{
    // Both values are quoted, and quotes, backslashes, line feeds and tabs inside them become
    // two-character escapes, which keeps a multi-line document on one log line.
    EXPECT_EQ(debug_pair("  ", "  "), "(\"  \", \"  \")");
    EXPECT_EQ(debug_pair("Execution", "<a b=\"1\">\\\n</a>\t"),
              "(\"Execution\", \"<a b=\\\"1\\\">\\\\\\n</a>\\t\")");
}

TEST(ExitTail, ChildLogsAreCollectedOnFailureAndTheFolderRemoved)
{
    if (!is_release_build())
        GTEST_SKIP() << "a debug build keeps its working folder";
    ScratchDir dir;

    // The success code stands between two failures: its logs must not be collected, yet its folder
    // must go as well.
    for (int code : {5, 0, 12}) {
        SCOPED_TRACE(code);
        const testsupport::PackageLog log(dir.str(), "pkg.BIN");
        const std::string temp = dir.file("tmp-" + std::to_string(code));
        std::filesystem::create_directories(temp + "/sub");
        // Two of these are to be collected. The others each probe one exclusion: three .txt files
        // left out by name, an upper-case extension, no extension, a bare .log, and a file in a
        // subfolder. Each text gets the exit code added, so text from another pass cannot match.
        const std::map<std::string, std::string> files = {
            {"debug_inv.log", "engine log"},  {"notes.txt", "child text"},  {"Version.txt", "version"},
            {"RVXInfo.txt", "info"},          {"HashOfHashFileList.txt", "hash"}, {"UPPER.LOG", "upper"},
            {"plain", "no extension"},        {".log", "hidden"},           {"sub/deep.log", "deep"},
        };
        for (const auto &[name, text] : files)
            write_text(temp + "/" + name, text + " " + std::to_string(code));
        // Must come before the call below, which takes only the exit code and finds the folder
        // through this setting.
        set_temp_dir(temp);
        delete_temp_dir(static_cast<std::uint8_t>(code));
        EXPECT_FALSE(std::filesystem::exists(temp));
        const std::string debug = log.debug();
        const bool copied = code != 0;
        for (const auto &[name, text] : files) {
            const bool wanted = name == "debug_inv.log" || name == "notes.txt";
            EXPECT_EQ(debug.find(text + " " + std::to_string(code)) != std::string::npos, wanted && copied) << name;
        }
        EXPECT_NE(debug.find("Temp dir exist"), std::string::npos);
    }
    // The process must end up in its start folder, not in a working folder that has just been
    // removed.
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(get_start_dir()));
}

TEST(ExitTail, MissingTemporaryFolder)
{
    if (!is_release_build())
        GTEST_SKIP() << "a debug build keeps its working folder";
    ScratchDir dir;
    const testsupport::PackageLog log(dir.str(), "pkg.BIN");
    // No folder is set in this test, and the one last set by the test above is already gone, so
    // the call must log that and return.
    delete_temp_dir(1);
    const std::string debug = log.debug();
    EXPECT_NE(debug.find("delete_temp_dir -begin\n\nTemp dir does not exist\n\n"), std::string::npos);
}

// The exit line comes before the document texts the run kept, and memory
// that runs out while they are logged is noted in the debug log and changes
// nothing: the status is the one the exit line gives. In a child process
// whose address space leaves no room for the escaped copy of a large kept
// text; the child's exit status names the first check that failed.
TEST(ExitTail, TheExitLineComesFirstAndTheKeptTextsCannotChangeIt)
{
    if (testsupport::kAddressSanitizer)
        GTEST_SKIP() << "a sanitizer build cannot run under an address-space limit";
    ScratchDir dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through _exit codes, because a failed expectation recorded here would not
    // reach the parent. _exit also skips the destructors and exit handlers copied by the fork.
    if (child == 0) {
        const testsupport::PackageLog log(dir.str(), "pkg.BIN");
        LoggerState *state = logger_state();
        if (state == nullptr)
            ::_exit(10);
        state->package_text = "the kept package document";
        // each byte escaped takes five: 40 MiB as logged
        state->execution_text.assign(8U << 20, '\x01');
        std::string status_text;
        if (!read_file_content("/proc/self/status", status_text))
            ::_exit(11);
        const std::size_t at = status_text.find("VmSize:");
        if (at == std::string::npos)
            ::_exit(11);
        // VmSize is given in kB, hence the shift by 10; 7 is the length of the label. It is read
        // after the 8 MiB text is allocated, so 16 MiB of real headroom remain, too little for the
        // 40 MiB copy. For 200000 kB the limit is 204800000 + 16777216 bytes.
        const rlim_t room = (std::stoull(status_text.substr(at + 7)) << 10) + (16U << 20);
        // Only the soft limit is lowered. The hard one stays unlimited so that the child can lift
        // the cap again without privileges.
        const rlimit capped{room, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_AS, &capped) != 0)
            ::_exit(12);
        std::uint8_t status = 0;
        try {
            status = write_exit_lines_and_kept_texts(3);
        } catch (...) {
            ::_exit(17);
        }
        // Lifted before the checks, since reading the logs back needs memory too.
        const rlimit uncapped{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_AS, &uncapped);
        if (status != 3)
            ::_exit(13);
        const std::string support = log.support();
        const std::size_t exit_line = support.find("Exit Code = 3");
        if (exit_line == std::string::npos)
            ::_exit(14);
        if (support.find("the kept package document") < exit_line)
            ::_exit(15);
        if (log.debug().find("main() - Logging the kept document texts failed: out of memory; the exit status "
                             "stands") == std::string::npos)
            ::_exit(16);
        ::_exit(0);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    // The exit status below has a meaning only after a normal exit, so death by signal is ruled
    // out first.
    ASSERT_TRUE(WIFEXITED(wstatus)) << "ended by signal " << WTERMSIG(wstatus);
    // 13: another status; 14: no exit line; 15: a kept text before it; 16:
    // the failure not noted; 17: the failure escaped
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

// An error that escapes the front end fails the run; running out of memory
// (a hostile package's documents, for one) is the one the administrator is
// told about on the console, as the last word of the run.
TEST(FrontEnd, AnEscapingErrorFailsTheRunAndOutOfMemoryIsTold)
{
    ScratchDir dir;
    const testsupport::PackageLog log(dir.str(), "pkg.BIN");
    constexpr const char *kOutOfMemory = "The package program ran out of memory; the run stops.";
    // The three throwing cases all give code 1, but only bad_alloc is told on the console. The
    // thrown int is no std::exception, so run_front_end needs a handler for everything.
    struct Case {
        const char *name;
        std::function<std::uint8_t()> front_end;
        std::uint8_t code;
        bool told;
    } cases[] = {
        {"its own code", [] { return std::uint8_t{5}; }, 5, false},
        {"out of memory", []() -> std::uint8_t { throw std::bad_alloc(); }, 1, true},
        {"a length error", []() -> std::uint8_t { throw std::length_error("x"); }, 1, false},
        {"not an exception", []() -> std::uint8_t { throw 7; }, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(run_front_end(c.front_end), c.code);
        const std::string console = ::testing::internal::GetCapturedStdout();
        // Compares the whole output, so a stray line in the silent cases fails as well as a
        // missing message.
        EXPECT_EQ(console, c.told ? std::string(kOutOfMemory) + "\n" : std::string());
    }
    EXPECT_NE(log.debug().find(kOutOfMemory), std::string::npos);
}
