/*
 * Checks the file object, the file and folder helpers and the command runner, mostly against the
 * real file system. The path tests run tables of strings; the disk tests share a fixture that
 * gives each test its own scratch folder, and they look at most results through std::filesystem or
 * plain streams. The download tests swap the process-wide command runner for a recorder and must
 * put it back before that local object dies. Return values do not all point the same way:
 * DeleteDirectory, GetFile and GetFileNamesInDirectory return true on failure, so read the
 * direction of each expectation per function.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "testing/support/scratch_folder.h"
#include "zlq/zlq_file.h"
#include "zlq/zlq_file_util.h"
#include "zlq/zlq_process.h"

namespace fs = std::filesystem;

namespace {

ZLQString U8(const std::string &text)
{
    return ZLQString(text.c_str(), ZLQString::ZLQ_ENCODING_UTF8);
}

ZLQFile F(const std::string &path)
{
    return ZLQFile(U8(path));
}

std::string S(const ZLQString &s)
{
    return s.GetUTF8String();
}

// Hexadecimal lower-case digits only, at least one.
bool IsHex(const std::string &text, size_t minimum = 1, size_t maximum = 64)
{
    // The lower bound is what rejects an empty text: find_first_not_of finds nothing in it either,
    // so the last line alone would accept it.
    if (text.size() < minimum || text.size() > maximum)
        return false;
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The unique folder name shape: hex-4xxx-4xxx-[89ab]xxx-hex.
bool HasUniqueFolderShape(const std::string &name)
{
    std::vector<std::string> fields;
    size_t begin = 0;
    // Each pass cuts one field and moves begin past the hyphen; the rest after the last hyphen is
    // added below. Two hyphens in a row give an empty field, which IsHex then rejects.
    // "ab-4c1d-4e2f-9a00-77" gives five fields and passes.
    for (size_t end; (end = name.find('-', begin)) != std::string::npos; begin = end + 1)
        fields.push_back(name.substr(begin, end - begin));
    fields.push_back(name.substr(begin));
    // The order of the conditions matters: the count is checked before a field is indexed, and
    // IsHex with a minimum of 4 runs before the first character of that field is read.
    return fields.size() == 5 && IsHex(fields[0]) && IsHex(fields[1], 4, 4) && fields[1][0] == '4'
           && IsHex(fields[2], 4, 4) && fields[2][0] == '4' && IsHex(fields[3], 4, 4)
           && std::string("89ab").find(fields[3][0]) != std::string::npos && IsHex(fields[4]);
}

// folder + "/" + prefix + six letters or digits + "." + extension
bool IsUniqueFile(const std::string &path, const std::string &folder, const std::string &prefix,
                  const std::string &extension)
{
    const std::string head = folder + "/" + prefix;
    // The dot belongs to the tail even when the extension is empty, so a file made without one
    // must still end in a dot.
    const std::string tail = "." + extension;
    // The length is compared first, so the subtraction and the substr below stay within the path.
    // With folder "/t", prefix "log" and extension "txt" the length must be 6 + 6 + 4 = 16. rfind
    // from position 0 is a plain starts-with test.
    if (path.size() != head.size() + 6 + tail.size() || path.rfind(head, 0) != 0
        || path.compare(path.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    for (char c : path.substr(head.size(), 6)) {
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // can hold.
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

// A fresh folder per test, removed afterwards.
class ZLQFileTest : public ::testing::Test
{
protected:
    std::string P(const std::string &name) const { return mDir + "/" + name; }
    void Write(const std::string &name, const std::string &content) const
    {
        // Parents are made here, so a test can write "d/full/c" without creating the folders
        // first.
        fs::create_directories(fs::path(P(name)).parent_path());
        // The stream is a temporary: it is flushed and closed at the end of the statement, so the
        // code under test finds the content on disk. An existing file is replaced.
        std::ofstream(P(name), std::ios::binary) << content;
    }
    std::string Read(const std::string &name) const
    {
        // A file that cannot be opened reads as an empty string, so comparing with "" alone does
        // not show that the file exists.
        std::ifstream in(P(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    testsupport::ScratchFolder mFolder{"zlq-file-test-"};
    // Must stay below mFolder: members are initialised in order of declaration, and this one reads
    // the folder's path.
    std::string mDir = mFolder.str();
};

TEST(ZLQFilePathTest, NameParts)
{
    struct Case {
        const char *path, *name, *base, *extension, *parent, *parentWithSeparator;
    };
    // The rows fix the edge cases. A trailing slash keeps the name "b" but leaves the base name
    // empty and makes the path its own parent. The extension starts at the last dot of the name,
    // so "b.tar.gz" gives "b.tar" and "gz", the dot in "/a.d" does not count, and ".profile" is
    // all extension. A bare name has the parent ".", while "/top" has an empty one unless the
    // separator is asked for.
    const Case cases[] = {
        {"/a/b.txt", "b.txt", "b", "txt", "/a", "/a/"},
        {"/a/b/", "b", "", "", "/a/b", "/a/b/"},
        {"b", "b", "b", "", ".", "./"},
        {"/a/b.tar.gz", "b.tar.gz", "b.tar", "gz", "/a", "/a/"},
        {"/a.d/b", "b", "b", "", "/a.d", "/a.d/"},
        {"/x/.profile", ".profile", "", "profile", "/x", "/x/"},
        {"/a/README", "README", "README", "", "/a", "/a/"},
        {"/top", "top", "top", "", "", "/"},
        {"", "", "", "", "", ""},
    };
    for (const Case &c : cases) {
        const ZLQFile f = F(c.path);
        // The path is added to each message because the loop goes on after a failed row.
        EXPECT_EQ(S(f.GetName()), c.name) << c.path;
        EXPECT_EQ(S(f.GetBaseName()), c.base) << c.path;
        EXPECT_EQ(S(f.GetExtension()), c.extension) << c.path;
        EXPECT_EQ(S(f.GetParentPath(false)), c.parent) << c.path;
        EXPECT_EQ(S(f.GetParentPath(true)), c.parentWithSeparator) << c.path;
    }
}

TEST(ZLQFilePathTest, ChangingNames)
{
    struct Case {
        const char *path;
        char op; // n SetName, a AppendName, r RemoveName, e SetExtension
        const char *argument;
        bool result;
        const char *after;
    };
    // A refused change must leave the path as it was. Two rows are easy to misread: removing the
    // name from "b" reports success though nothing changes, and an empty path takes an extension
    // but no name. AppendName refuses ':' and '%', although HasValidPath accepts the first and
    // IsValidName the second in the next test.
    const Case cases[] = {
        {"/a/b.txt", 'n', "c", true, "/a/c"},
        {"/a/b/", 'n', "c", true, "/a/c"},
        {"/a/b", 'n', "", false, "/a/b"},
        {"", 'n', "c", false, ""},
        {"/a", 'a', "c", true, "/a/c"},
        {"/a/", 'a', "c", true, "/a/c"},
        {"/a", 'a', "c:d", false, "/a"},
        {"/a", 'a', "c%d", false, "/a"},
        {"", 'a', "c", false, ""},
        {"/a/b", 'r', "", true, "/a"},
        {"/a/b/", 'r', "", true, "/a"},
        {"/a", 'r', "", true, ""},
        {"b", 'r', "", true, "b"},
        {"", 'r', "", false, ""},
        {"/a/README", 'e', "txt", true, "/a/README.txt"},
        {"/a/b.tar.gz", 'e', "txt", true, "/a/b.tar.txt"},
        {"", 'e', "txt", true, ".txt"},
        {"/a/b", 'e', "", false, "/a/b"},
    };
    for (const Case &c : cases) {
        ZLQFile f = F(c.path);
        bool result = false;
        switch (c.op) {
        case 'n': result = f.SetName(U8(c.argument)); break;
        case 'a': result = f.AppendName(U8(c.argument)); break;
        case 'r': result = f.RemoveName(); break;
        case 'e': result = f.SetExtension(U8(c.argument)); break;
        }
        EXPECT_EQ(result, c.result) << c.path << " " << c.op << " " << c.argument;
        EXPECT_EQ(S(f.GetPath()), c.after) << c.path << " " << c.op << " " << c.argument;
    }
}

TEST(ZLQFilePathTest, ValidityChecksAndComparison)
{
    EXPECT_TRUE(F("/tmp/a:b").HasValidPath());
    EXPECT_FALSE(F("/tmp/a?b").HasValidPath());
    EXPECT_FALSE(F("/tmp/a\\b/c").HasValidPath());
    EXPECT_FALSE(F("").HasValidPath());
    EXPECT_TRUE(F("/tmp/a%b").IsValidName());
    EXPECT_FALSE(F("/tmp/a*b").IsValidName());
    EXPECT_FALSE(F("/").IsValidName());
    EXPECT_FALSE(F("").IsValidName());

    // Comparison goes by the text of the path: case counts, and a trailing slash makes a different
    // path even though both name the same folder.
    EXPECT_TRUE(F("/a/b") == F("/a/b"));
    EXPECT_TRUE(F("/a/b") != F("/a/B"));
    EXPECT_TRUE(F("/a/b") != F("/a/b/"));
    ZLQFile f;
    EXPECT_FALSE(f.HasPath());
    // SetPath reports success as 0, unlike the bool setters tested above.
    EXPECT_EQ(f.SetPath(U8("/x")), 0);
    EXPECT_TRUE(f.HasPath());
    EXPECT_FALSE(f.ResolveAlias());
    EXPECT_FALSE(f.IsOpen());
    EXPECT_FALSE(f.CanOpen(ZLQFile::ZLQ_FILE_ACCESS_READ, ZLQFile::ZLQ_FILE_SHARE_NONE));
    EXPECT_FALSE(f.GetTime(ZLQFile::ZLQ_FILE_TIME_MODIFIED).IsValid());
}

TEST(ZLQFileUtilTest, FixedLists)
{
    EXPECT_EQ(S(ZLQFileUtil::GetSeparator()), "/");
    EXPECT_TRUE(ZLQFileUtil::GetReservedNames().empty());
    // Joining the list into one string checks its order and its length along with its members.
    std::string all;
    for (const ZLQString &c : ZLQFileUtil::GetIllegalCharacters())
        all += S(c);
    EXPECT_EQ(all, "\\/?*<\">|");
    EXPECT_EQ(S(ZLQFileUtil::GetSystemTempDirectory().GetPath()), "/tmp");
}

TEST(ZLQFileUtilTest, ExecutablePath)
{
    // On Linux this link names the running program, which gives an expected value that does not
    // come from the library. The argument true keeps the program's name; false gives its folder.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(S(ZLQFileUtil::GetCurrentExecutablePath(true)), self);
    EXPECT_EQ(S(ZLQFileUtil::GetCurrentExecutablePath(false)), fs::path(self).parent_path().string());
}

TEST_F(ZLQFileTest, ExistenceSizeAndDirectoryTests)
{
    Write("file", "12345");
    Write("empty", "");
    fs::create_directories(P("dir/sub"));
    Write("dir/one", "1");
    Write("dir/two", "2");
    const std::string socketPath = P("sock");
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path has a fixed size, so the copy stops one byte short of it and the zeroed structure
    // supplies the terminator. The bind below creates the socket's entry in the folder, which is
    // what the directory test needs.
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

    EXPECT_TRUE(ZLQFileUtil::IsDirectory(U8("/tmp")));
    EXPECT_TRUE(ZLQFileUtil::IsDirectory(U8("/tmp/")));
    // One trailing separator is accepted in either form, slash or backslash.
    EXPECT_TRUE(ZLQFileUtil::IsDirectory(U8("/tmp\\")));
    EXPECT_FALSE(ZLQFileUtil::IsDirectory(U8(P("file"))));
    EXPECT_FALSE(ZLQFileUtil::IsDirectory(U8("/dev/null")));
    EXPECT_FALSE(ZLQFileUtil::IsDirectory(U8(socketPath)));
    EXPECT_FALSE(ZLQFileUtil::IsDirectory(U8(P("missing"))));
    // Closing the descriptor does not remove the socket's entry; it stays in the scratch folder.
    close(sock);

    EXPECT_TRUE(F(P("file")).Exists());
    EXPECT_FALSE(F(P("missing")).Exists());
    EXPECT_FALSE(F("").Exists());
    EXPECT_TRUE(F(P("missing/x")).ParentExists() == false);
    EXPECT_TRUE(F(P("x")).ParentExists());
    EXPECT_TRUE(F("/tmp").ParentExists());
    EXPECT_EQ(F(P("file")).GetSize(), 5u);
    // For a folder the size is a count of entries, not bytes: "sub", "one" and "two" make 3, while
    // the two files hold 2 bytes together.
    EXPECT_EQ(F(P("dir")).GetSize(), 3u);
    EXPECT_TRUE(F(P("empty")).IsEmpty());
    // A path that names nothing counts as empty, but an object with no path at all does not, as
    // the last check of this group shows.
    EXPECT_TRUE(F(P("missing")).IsEmpty());
    EXPECT_TRUE(F(P("dir/sub")).IsEmpty());
    EXPECT_FALSE(F(P("file")).IsEmpty());
    EXPECT_FALSE(F("").IsEmpty());

    ZLQFile file = F(P("file"));
    // Setting the archive flag is accepted for an existing file, yet GetBool below still reports
    // false, so callers cannot read back what they set. The content must stay untouched.
    EXPECT_TRUE(file.SetBool(ZLQFile::ZLQ_FILE_BOOL_ARCHIVE, true));
    EXPECT_FALSE(file.SetBool(ZLQFile::ZLQ_FILE_BOOL_HIDDEN, true));
    EXPECT_FALSE(F(P("missing")).SetBool(ZLQFile::ZLQ_FILE_BOOL_ARCHIVE, true));
    EXPECT_FALSE(file.GetBool(ZLQFile::ZLQ_FILE_BOOL_ARCHIVE));
    EXPECT_EQ(Read("file"), "12345");
}

TEST_F(ZLQFileTest, TouchUpdatesExistingFilesOnly)
{
    Write("file", "x");
    // Both times are set back to 1000 seconds after the epoch, so a touch shows at once and the
    // test needs no sleep to see the clock move.
    struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, P("file").c_str(), old, 0), 0);
    ZLQFile file = F(P("file"));
    EXPECT_TRUE(file.Touch());
    struct stat info {};
    ASSERT_EQ(stat(P("file").c_str(), &info), 0);
    EXPECT_GT(info.st_mtime, 1000);

    ZLQFile missing = F(P("missing"));
    EXPECT_FALSE(missing.Touch());
    EXPECT_FALSE(fs::exists(P("missing")));
    ZLQFile dir = F(mDir);
    EXPECT_FALSE(dir.Touch());
}

TEST_F(ZLQFileTest, MakeDirectoryAndCreate)
{
    ZLQFile deep = F(P("x/y/z"));
    // The first argument allows missing parents to be made. Without it the call fails and must
    // leave no part of the path behind.
    EXPECT_FALSE(deep.MakeDirectory(false, nullptr));
    EXPECT_FALSE(fs::exists(P("x")));
    EXPECT_TRUE(deep.MakeDirectory(true, nullptr));
    EXPECT_TRUE(fs::is_directory(P("x/y/z")));
    EXPECT_FALSE(deep.MakeDirectory(true, nullptr)); // already a directory
    // Here false is enough, because the recursive call above has already made "x".
    ZLQFile single = F(P("x/w"));
    EXPECT_TRUE(single.MakeDirectory(false, nullptr));
    EXPECT_TRUE(fs::is_directory(P("x/w")));
    ZLQFile trailing = F(P("t1/t2/"));
    EXPECT_TRUE(trailing.MakeDirectory(true, nullptr));
    EXPECT_TRUE(fs::is_directory(P("t1/t2")));
    // A regular file stands where a parent folder is needed, so even the recursive form has to
    // fail.
    Write("blocker", "");
    ZLQFile blocked = F(P("blocker/sub"));
    EXPECT_FALSE(blocked.MakeDirectory(true, nullptr));
    ZLQFile empty;
    EXPECT_FALSE(empty.MakeDirectory(true, nullptr));

    Write("existing", "keep");
    ZLQFile existing = F(P("existing"));
    // The first argument of Create has two effects: it lets an existing file be emptied, as shown
    // here, and it creates missing parent folders, as the orphan case below shows.
    EXPECT_FALSE(existing.Create(false, nullptr));
    EXPECT_EQ(Read("existing"), "keep");
    EXPECT_TRUE(existing.Create(true, nullptr));
    EXPECT_EQ(Read("existing"), "");

    ZLQFile fresh = F(P("fresh"));
    EXPECT_TRUE(fresh.Create(false, nullptr));
    EXPECT_TRUE(fs::is_regular_file(P("fresh")));
    ZLQFile orphan = F(P("no/parent/file"));
    EXPECT_FALSE(orphan.Create(false, nullptr));
    EXPECT_FALSE(fs::exists(P("no")));
    EXPECT_TRUE(orphan.Create(true, nullptr));
    EXPECT_TRUE(fs::is_regular_file(P("no/parent/file")));
}

TEST_F(ZLQFileTest, DeleteAndDeleteDirectory)
{
    Write("d/a", "a");
    Write("d/b", "b");
    Write("d/full/c", "c");
    fs::create_directories(P("d/hollow"));

    ZLQFile d = F(P("d"));
    // The second argument set to true asks for removal only if the folder is already empty, so
    // nothing in it may be touched.
    EXPECT_TRUE(ZLQFileUtil::DeleteDirectory(d, true)); // not empty: failure
    EXPECT_TRUE(fs::exists(P("d/a")));

    // This form deletes the files and the empty subfolder and reports success, although "d" itself
    // survives because "full" still has content.
    EXPECT_FALSE(ZLQFileUtil::DeleteDirectory(d, false));
    EXPECT_FALSE(fs::exists(P("d/a")));
    EXPECT_FALSE(fs::exists(P("d/b")));
    EXPECT_FALSE(fs::exists(P("d/hollow")));
    EXPECT_TRUE(fs::exists(P("d/full/c"))); // not recursive
    EXPECT_EQ(S(d.GetPath()), P("d"));

    ZLQFile full = F(P("d/full"));
    EXPECT_FALSE(full.Delete()); // a directory: emptied, kept, false
    EXPECT_TRUE(fs::is_directory(P("d/full")));
    EXPECT_FALSE(fs::exists(P("d/full/c")));
    // The Delete above has emptied the folder, so the form that insists on an empty one now
    // succeeds and removes it.
    EXPECT_FALSE(ZLQFileUtil::DeleteDirectory(full, true));
    EXPECT_FALSE(fs::exists(P("d/full")));

    Write("plain", "");
    ZLQFile plain = F(P("plain"));
    EXPECT_TRUE(ZLQFileUtil::DeleteDirectory(plain, false)); // not a directory
    EXPECT_TRUE(plain.Delete());
    EXPECT_FALSE(plain.Delete());
    ZLQFile none;
    EXPECT_TRUE(ZLQFileUtil::DeleteDirectory(none, false));
}

TEST_F(ZLQFileTest, UniqueDirectoriesAreDistinctWithinOneSecond)
{
    std::set<std::string> seen;
    // Twenty folders are normally made well within one second, so names built from the clock's
    // seconds alone would repeat. insert reports false in its second member for a path already
    // seen.
    for (int i = 0; i < 20; ++i) {
        const ZLQFile made = ZLQFileUtil::CreateUniqueDirectory(U8(mDir), U8("pre"));
        const std::string path = S(made.GetPath());
        ASSERT_FALSE(path.empty());
        EXPECT_TRUE(fs::is_directory(path));
        EXPECT_EQ(fs::path(path).parent_path().string(), mDir);
        const std::string name = fs::path(path).filename().string();
        // Stops the test if the prefix is absent, so that substr(3) below always cuts off exactly
        // "pre".
        ASSERT_EQ(name.rfind("pre", 0), 0u);
        EXPECT_TRUE(HasUniqueFolderShape(name.substr(3))) << name;
        EXPECT_TRUE(seen.insert(path).second);
    }
    Write("file", "");
    // Failure is reported by an object without a path, here for a parent that is a file and then
    // for an empty parent.
    EXPECT_FALSE(ZLQFileUtil::CreateUniqueDirectory(U8(P("file")), U8("x")).HasPath());
    EXPECT_FALSE(ZLQFileUtil::CreateUniqueDirectory(ZLQString(), U8("x")).HasPath());

    const ZLQFile temp = ZLQFileUtil::CreateUniqueTemporaryDirectory();
    ASSERT_TRUE(temp.HasPath());
    EXPECT_EQ(S(temp.GetPath()).rfind("/tmp/", 0), 0u);
    // This folder lies outside the fixture's scratch folder, so the test has to remove it itself.
    fs::remove(S(temp.GetPath()));
}

TEST_F(ZLQFileTest, UniqueFiles)
{
    const ZLQFile made = ZLQFileUtil::CreateUniqueFile(U8(mDir), U8("log"), U8("txt"));
    const std::string path = S(made.GetPath());
    EXPECT_TRUE(IsUniqueFile(path, mDir, "log", "txt")) << path;
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(fs::file_size(path), 0u);
    // Nothing is left behind in /tmp under the same six characters.
    const std::string six = path.substr(mDir.size() + 4, 6);
    // The six characters begin at mDir.size() + 4: one for the slash and three for "log". Both the
    // bare characters and the full file name are looked for.
    EXPECT_FALSE(fs::exists("/tmp/" + six));
    EXPECT_FALSE(fs::exists("/tmp/log" + six + ".txt"));

    const ZLQFile other = ZLQFileUtil::CreateUniqueFile(U8(mDir), U8("log"), U8("txt"));
    EXPECT_NE(S(other.GetPath()), path);
    const ZLQFile noExtension = ZLQFileUtil::CreateUniqueFile(U8(mDir), ZLQString(), ZLQString());
    EXPECT_TRUE(IsUniqueFile(S(noExtension.GetPath()), mDir, "", ""));

    EXPECT_FALSE(ZLQFileUtil::CreateUniqueFile(U8(P("missing")), U8("a"), U8("b")).HasPath());
    // A prefix with a path in it would place the file outside the given folder, so it is refused.
    EXPECT_FALSE(ZLQFileUtil::CreateUniqueFile(U8(mDir), U8("../a"), U8("b")).HasPath());

    const ZLQFile temp = ZLQFileUtil::CreateUniqueTemporaryFile(U8("log"), U8("txt"));
    const std::string tempPath = S(temp.GetPath());
    EXPECT_TRUE(IsUniqueFile(tempPath, "/tmp", "log", "txt")) << tempPath;
    EXPECT_TRUE(fs::is_regular_file(tempPath));
    fs::remove(tempPath);
}

TEST_F(ZLQFileTest, RenameCopyAndMove)
{
    Write("a.txt", "alpha");
    ZLQFile a = F(P("a.txt"));
    EXPECT_FALSE(ZLQFileUtil::RenameFile(a, U8("bad?name")));
    EXPECT_FALSE(ZLQFileUtil::RenameFile(a, ZLQString()));
    EXPECT_TRUE(ZLQFileUtil::RenameFile(a, U8("b.txt")));
    EXPECT_EQ(S(a.GetPath()), P("a.txt")); // the object keeps its old path
    EXPECT_EQ(Read("b.txt"), "alpha");
    // The object still holds "a.txt", which the successful rename has taken away, so a second
    // rename through it fails.
    EXPECT_FALSE(ZLQFileUtil::RenameFile(a, U8("c.txt"))); // gone
    ZLQFile dir = F(mDir);
    EXPECT_FALSE(ZLQFileUtil::RenameFile(dir, U8("x")));

    const ZLQFile source = F(P("b.txt"));
    // The old content has 30 characters and the new one 5, so a copy that did not truncate the
    // destination would leave a visible tail.
    Write("long", "a much longer existing content");
    // With true as the last argument an existing destination makes the copy fail; the same flag
    // does not hinder the copy to "new" below.
    EXPECT_FALSE(ZLQFileUtil::MakeCopyOfFile(source, F(P("long")), true));
    EXPECT_EQ(Read("long"), "a much longer existing content");
    EXPECT_TRUE(ZLQFileUtil::MakeCopyOfFile(source, F(P("long")), false));
    EXPECT_EQ(Read("long"), "alpha");
    EXPECT_TRUE(ZLQFileUtil::MakeCopyOfFile(source, F(P("new")), true));
    EXPECT_EQ(Read("new"), "alpha");
    EXPECT_FALSE(ZLQFileUtil::MakeCopyOfFile(F(P("missing")), F(P("x")), false));
    EXPECT_FALSE(ZLQFileUtil::MakeCopyOfFile(source, F(mDir), false));
    EXPECT_FALSE(ZLQFileUtil::MakeCopyOfFile(F(mDir), F(P("x")), false));
    EXPECT_FALSE(ZLQFileUtil::MakeCopyOfFile(source, ZLQFile(), false));

    // Copying a file onto itself must not destroy it.
    EXPECT_FALSE(ZLQFileUtil::MakeCopyOfFile(source, source, false));
    // The same file under another spelling: comparing the two path texts would not notice it, and
    // truncating the destination would empty the source.
    EXPECT_FALSE(ZLQFileUtil::MakeCopyOfFile(source, F(mDir + "/./b.txt"), false));
    EXPECT_EQ(Read("b.txt"), "alpha");

    // A planted link at the destination is not followed.
    Write("victim", "precious");
    fs::create_symlink(P("victim"), P("link"));
    EXPECT_FALSE(ZLQFileUtil::MakeCopyOfFile(source, F(P("link")), false));
    EXPECT_EQ(Read("victim"), "precious");

    // A larger file goes across whole.
    std::string big(3 * 1024 * 1024 + 17, 'q');
    // 3 MiB plus 17 is 3145745 bytes. Being odd, it is no multiple of a power-of-two buffer size,
    // so a copy in such blocks ends with a partial one.
    Write("big", big);
    EXPECT_TRUE(ZLQFileUtil::MakeCopyOfFile(F(P("big")), F(P("big.copy")), false));
    EXPECT_EQ(Read("big.copy"), big);

    EXPECT_TRUE(ZLQFileUtil::MoveFile(F(P("new")), F(P("moved")), false));
    EXPECT_FALSE(fs::exists(P("new")));
    EXPECT_EQ(Read("moved"), "alpha");
    // A refused move must keep its source, or the content would be lost.
    EXPECT_FALSE(ZLQFileUtil::MoveFile(F(P("moved")), F(P("long")), true));
    EXPECT_TRUE(fs::exists(P("moved")));
}

TEST_F(ZLQFileTest, ListsFilesByPattern)
{
    for (const char *name : {"a.txt", "b.txt", "c.log", ".hidden.txt", "ab.tar.gz"})
        Write(name, "");
    // A folder whose name fits the "txt" pattern; it must not turn up in the lists, which hold
    // files only.
    fs::create_directories(P("d.txt"));

    auto list = [&](const char *start, const char *end, const char *extension, bool full = false) {
        std::vector<ZLQString> names;
        // False means success here. Names are collected in a set because the order of the listing
        // is not part of what is tested.
        EXPECT_FALSE(ZLQFileUtil::GetFileNamesInDirectory(U8(mDir), U8(start), U8(end), U8(extension),
                                                          names, full));
        std::set<std::string> out;
        for (const ZLQString &n : names)
            out.insert(S(n));
        return out;
    };
    using Set = std::set<std::string>;
    // ".hidden.txt" is missing here but present when all three filters are empty: dot files are
    // left out once a filter is given, unless the pattern itself calls for them.
    EXPECT_EQ(list("", "", "txt"), Set({"a.txt", "b.txt"}));
    EXPECT_EQ(list("a", "", ""), Set({"a.txt", "ab.tar.gz"}));
    EXPECT_EQ(list("", "", ""), Set({"a.txt", "b.txt", "c.log", ".hidden.txt", "ab.tar.gz"}));
    // The end filter applies to the name before the extension: "ab.tar.gz" has the base "ab.tar",
    // which ends in "tar".
    EXPECT_EQ(list("", "tar", ""), Set({"ab.tar.gz"}));
    EXPECT_EQ(list("a", "", "gz"), Set({"ab.tar.gz"}));
    EXPECT_EQ(list("[bc]", "", ""), Set({"b.txt", "c.log"})); // patterns act as patterns
    EXPECT_EQ(list("", "", "log", true), Set({P("c.log")}));

    std::vector<ZLQString> kept{U8("old")};
    EXPECT_FALSE(ZLQFileUtil::GetFileNamesInDirectory(U8(mDir), U8("c"), ZLQString(), ZLQString(), kept, false));
    // Results are added to what the vector already holds: "old" plus "c.log" makes 2.
    EXPECT_EQ(kept.size(), 2u);
    EXPECT_TRUE(ZLQFileUtil::GetFileNamesInDirectory(U8(P("missing")), ZLQString(), ZLQString(), ZLQString(), kept, false));
    EXPECT_TRUE(ZLQFileUtil::GetFileNamesInDirectory(ZLQString(), ZLQString(), ZLQString(), ZLQString(), kept, false));
}

TEST_F(ZLQFileTest, CopiesDirectories)
{
    Write("src/top.txt", "top");
    Write("src/.dot", "dot");
    Write("src/sub/inner.txt", "inner");
    Write("src/sub/deeper/deep.bin", "deep");
    Write("src/sub/.innerdot", "idot");
    fs::create_directories(P("dst1"));
    fs::create_directories(P("dst2"));

    EXPECT_TRUE(ZLQFileUtil::CopyDirectory(F(P("src")), F(P("dst1")), false, false));
    EXPECT_EQ(Read("dst1/top.txt"), "top");
    EXPECT_EQ(Read("dst1/.dot"), "dot");
    EXPECT_EQ(Read("dst1/sub/inner.txt"), "inner");
    EXPECT_EQ(Read("dst1/sub/deeper/deep.bin"), "deep");

    // The copy through "source/*" leaves out top-level dot entries only.
    fs::create_symlink("top.txt", P("src/link"));
    EXPECT_TRUE(ZLQFileUtil::CopyDirectory(F(P("src")), F(P("dst2")), true, false));
    EXPECT_EQ(Read("dst2/top.txt"), "top");
    EXPECT_FALSE(fs::exists(P("dst2/.dot")));
    EXPECT_EQ(Read("dst2/sub/.innerdot"), "idot");
    EXPECT_EQ(Read("dst2/sub/deeper/deep.bin"), "deep");
    EXPECT_TRUE(fs::is_symlink(P("dst2/link")));

    // Refusals copy nothing.
    fs::create_directories(P("dst3"));
    // Refused in turn are a folder copied onto itself, a destination that does not exist, the
    // fourth argument set to true, and a source that is a file. A missing destination must not be
    // created either.
    EXPECT_FALSE(ZLQFileUtil::CopyDirectory(F(P("src")), F(P("src")), false, false));
    EXPECT_FALSE(ZLQFileUtil::CopyDirectory(F(P("src")), F(P("missing")), false, false));
    EXPECT_FALSE(ZLQFileUtil::CopyDirectory(F(P("src")), F(P("dst3")), false, true));
    EXPECT_FALSE(ZLQFileUtil::CopyDirectory(F(P("src/top.txt")), F(P("dst3")), false, false));
    EXPECT_TRUE(fs::is_empty(P("dst3")));
    EXPECT_FALSE(fs::exists(P("missing")));

    // Copying into a folder inside the source ends and does not nest forever.
    fs::create_directories(P("src/into"));
    EXPECT_TRUE(ZLQFileUtil::CopyDirectory(F(P("src")), F(P("src/into")), false, false));
    EXPECT_EQ(Read("src/into/top.txt"), "top");
    EXPECT_FALSE(fs::exists(P("src/into/into")));
}

// Stands in for the real runner: it stores each argument list, starts no program and returns a
// status chosen by the test. Run is const in the interface, so the list has to be mutable.
class RecordingRunner : public zlq::CommandRunner
{
public:
    int Run(const std::vector<std::string> &argv) const override
    {
        mCalls.push_back(argv);
        return mStatus;
    }
    mutable std::vector<std::vector<std::string>> mCalls;
    // Read as a wait status, not a plain exit code: the exit code sits in the second byte, and 0
    // means success.
    int mStatus = 0;
};

TEST_F(ZLQFileTest, GetFileRunsWgetWithArgumentsAndReportsItsExit)
{
    RecordingRunner runner;
    // The library now refers to a local object, so the reset at the end of the test has to come
    // before that object is destroyed.
    zlq::SetCommandRunner(&runner);

    fs::create_directories(P("into"));
    Write("into/fw.bin", "old");
    // The destination is an existing folder, so the file name is taken from the end of the URL:
    // "fw.bin" goes into "into". The "--" expected in the arguments ends wget's options, so a URL
    // starting with a dash could not be read as one.
    EXPECT_FALSE(ZLQFileUtil::GetFile(U8("https://example.invalid/files/fw.bin"), F(P("into"))));
    ASSERT_EQ(runner.mCalls.size(), 1u);
    EXPECT_EQ(runner.mCalls[0], (std::vector<std::string>{"wget", "-P", P("into"), "-O", P("into/fw.bin"), "--",
                                                           "https://example.invalid/files/fw.bin"}));
    // The recorder downloads nothing, so the file can have gone only through GetFile itself.
    EXPECT_FALSE(fs::exists(P("into/fw.bin"))); // the old copy was removed first

    // The destination is not a folder, so it is used as the file's own name and its parent is
    // passed after -P.
    EXPECT_FALSE(ZLQFileUtil::GetFile(U8("https://example.invalid/x"), F(P("named.bin"))));
    EXPECT_EQ(runner.mCalls[1][4], P("named.bin"));
    EXPECT_EQ(runner.mCalls[1][2], mDir);

    runner.mStatus = 8 << 8; // wget exit status 8: server error
    // 8 << 8 is 2048, a wait status with exit code 8; GetFile turns it into true, its sign of
    // failure.
    EXPECT_TRUE(ZLQFileUtil::GetFile(U8("https://example.invalid/x"), F(P("named.bin"))));

    const size_t before = runner.mCalls.size();
    EXPECT_TRUE(ZLQFileUtil::GetFile(U8("https://example.invalid/x"), F(P("missing/dir/file"))));
    EXPECT_EQ(runner.mCalls.size(), before); // nothing run
    zlq::SetCommandRunner(nullptr);
}

TEST_F(ZLQFileTest, ShellMetacharactersInPathsCreateNothing)
{
    const std::string cwd = fs::current_path().string();
    // A shell that expanded one of the names below would create "pwned" in the current folder.
    // Making that the scratch folder puts such a file where the checks at the end look.
    fs::current_path(mDir);
    RecordingRunner runner;
    zlq::SetCommandRunner(&runner);

    const std::string evil = P("$(touch pwned)");
    const std::string quoted = P("x\"; touch pwned; \"`touch pwned`");
    // Neither name contains a slash, so each is a single legal file name and filename() returns it
    // whole. In the second round "src" and "dst" already hold the first name, so the copies also
    // run over existing content.
    for (const std::string &path : {evil, quoted}) {
        Write(fs::path(path).filename().string(), "data");
        ZLQFile file = F(path);
        EXPECT_TRUE(file.Touch());
        Write("src/" + fs::path(path).filename().string() + "/f", "f");
        fs::create_directories(P("dst"));
        EXPECT_TRUE(ZLQFileUtil::CopyDirectory(F(P("src")), F(P("dst")), false, false));
        EXPECT_TRUE(ZLQFileUtil::CopyDirectory(F(P("src")), F(P("dst")), true, false));
        EXPECT_EQ(Read("dst/" + fs::path(path).filename().string() + "/f"), "f");
        ZLQFile dir = F(path + ".d/$(touch pwned)");
        EXPECT_TRUE(dir.MakeDirectory(true, nullptr));
        // The result does not matter here. As the recorder starts nothing, a "pwned" file could
        // come only from a command run some other way.
        ZLQFileUtil::GetFile(U8("https://example.invalid/$(touch pwned)"), F(P("dst")));
        EXPECT_TRUE(file.Delete());
    }
    zlq::SetCommandRunner(nullptr);
    // The working folder belongs to the whole process, so it goes back before later tests run and
    // before the scratch folder is removed.
    fs::current_path(cwd);
    EXPECT_FALSE(fs::exists(P("pwned")));
    EXPECT_FALSE(fs::exists(P("dst/pwned")));
    EXPECT_FALSE(fs::exists(cwd + "/pwned"));
}

} // namespace

namespace {

TEST(ZLQCommandRunnerTest, RunsProgramsWithLiteralArguments)
{
    // This test needs the real runner, so tests that install a recorder must have reset it by now.
    const zlq::CommandRunner &runner = zlq::GetCommandRunner();
    EXPECT_TRUE(zlq::ExitedSuccessfully(runner.Run({"true"})));
    EXPECT_FALSE(zlq::ExitedSuccessfully(runner.Run({"false"})));
    // -1 marks a program that could not be started, and also an empty argument list; it is kept
    // apart from the status of a program that ran and failed, such as "false" above.
    EXPECT_EQ(runner.Run({"/nonexistent/program"}), -1);
    EXPECT_EQ(runner.Run({}), -1);

    const testsupport::ScratchFolder folder("zlq-runner-test-");
    const std::string dir = folder.str();
    // The real touch must receive the name as one literal argument. Had a shell seen it, "$(touch
    // pwned)" would have run in the current folder and ";" would have ended the command, which the
    // checks below would show.
    EXPECT_TRUE(zlq::ExitedSuccessfully(runner.Run({"touch", dir + "/$(touch pwned);x"})));
    EXPECT_TRUE(fs::exists(dir + "/$(touch pwned);x"));
    EXPECT_FALSE(fs::exists(dir + "/pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
}

} // namespace
