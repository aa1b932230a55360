/*
 * Acts out an update manifest on host folders that stand for partitions. ExecuteManifest reads
 * update.xml from the SECUPD folder, cuts it into File blocks by plain text search and runs them
 * in order, each block's Mode choosing the file operation. Destinations are resolved through the
 * label map in PartitionVolumes, which also carries the copy-fault switch and the count of
 * completed manifests. Md5OfFile stands apart and shares only the file reader.
 */
#include "testing/ipmisim/partition_volumes.h"
#include "testing/ipmisim/sim_digest.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace ipmisim {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string &path, bool &ok)
{
    std::ifstream in(path, std::ios::binary);
    // Records only whether the file opened, so an empty file (ok true) differs from a missing one
    // (ok false), though both return "".
    ok = bool(in);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Unescaped(std::string text)
{
    // The ampersand entity goes last: "&amp;lt;" must end as the text "&lt;", not as "<".
    const std::pair<const char *, const char *> entities[] = {{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    for (const auto &[from, to] : entities)
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1))
            text.replace(at, std::string(from).size(), to);
    return text;
}

// The text of the element <name> in a File block; empty when absent.
std::string Element(const std::string &block, const std::string &name)
{
    std::size_t open = block.find("<" + name + ">");
    if (open == std::string::npos)
        return "";
    open += name.size() + 2;
    std::size_t close = block.find("</" + name + ">", open);
    return close == std::string::npos ? "" : Unescaped(block.substr(open, close - open));
}

std::vector<std::string> FileBlocks(const std::string &manifest)
{
    std::vector<std::string> blocks;
    // The space after "<File" is part of the match, so a tag without attributes is not taken as a
    // block.
    for (std::size_t at = manifest.find("<File "); at != std::string::npos; at = manifest.find("<File ", at + 1)) {
        std::size_t end = manifest.find("</File>", at);
        if (end == std::string::npos)
            break;
        blocks.push_back(manifest.substr(at, end - at));
    }
    return blocks;
}

// The host path of a partition path "label/rest".
bool OnPartition(const PartitionVolumes &volumes, const std::string &path, fs::path &out)
{
    std::size_t slash = path.find('/');
    // Without a slash the whole path is the label. "secupd/a/b" gives label "SECUPD" and rest
    // "a/b", so keys of folders must be upper case.
    std::string label = path.substr(0, slash);
    for (char &c : label)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    auto found = volumes.folders.find(label);
    if (found == volumes.folders.end())
        return false;
    out = fs::path(found->second) / (slash == std::string::npos ? "" : path.substr(slash + 1));
    return true;
}

void FlipFirstByte(const fs::path &path)
{
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    char byte = 0;
    if (file.get(byte)) {
        // A stream must be repositioned between reading and writing; this also puts the flipped
        // byte back at offset 0. An empty file never gets here.
        file.seekp(0);
        file.put(char(byte ^ 0x01));
    }
}

bool CopyIn(const PartitionVolumes &volumes, const fs::path &from, const fs::path &to, bool append)
{
    fs::create_directories(to.parent_path());
    bool ok = false;
    std::string bytes = ReadAll(from.string(), ok);
    std::ofstream out(to, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << bytes;
    // Closing flushes the bytes before FlipFirstByte reopens the file, and lets fail() below
    // report a late write error.
    out.close();
    if (!append && volumes.corruptCopies)
        FlipFirstByte(to);
    return ok && !out.fail();
}

bool Execute(PartitionVolumes &volumes, const std::string &block, const fs::path &dropBox)
{
    std::string mode = Element(block, "Mode");
    fs::path target;
    fs::path from;
    // Handled before the destination lookup, so these blocks need no Destination.
    if (mode.rfind("vnl_", 0) == 0) {
        if (!volumes.vnlAnswer.empty())
            std::ofstream(dropBox / "output.xml", std::ios::binary) << volumes.vnlAnswer;
        return true;
    }
    if (!OnPartition(volumes, Element(block, "Destination"), target))
        return mode == "ssib";
    std::error_code ignored;
    if (mode == "dirmake") {
        fs::create_directories(target, ignored);
        return true;
    }
    if (mode == "dirdelete" || mode == "filedelete") {
        // Errors are dropped, so deleting something that does not exist still succeeds.
        fs::remove_all(target, ignored);
        return true;
    }
    if (mode == "filecopy" || mode == "fileappend")
        return CopyIn(volumes, dropBox / Element(block, "Source"), target, mode == "fileappend");
    if ((mode == "filemove" || mode == "dirmove") && OnPartition(volumes, Element(block, "SourceMASER"), from)) {
        // Cleared first because rename cannot replace a directory that has contents. The rename
        // then overwrites the error code, so it alone decides the result.
        fs::remove_all(target, ignored);
        fs::rename(from, target, ignored);
        return !ignored;
    }
    return false;
}

} // namespace

std::string Md5OfFile(const std::string &path)
{
    bool ok = false;
    std::string bytes = ReadAll(path, ok);
    if (!ok)
        return "";
    return HexDigest(bytes, "md5");
}

bool ExecuteManifest(PartitionVolumes &volumes, std::string &error)
{
    auto dropBox = volumes.folders.find("SECUPD");
    bool ok = false;
    std::string manifest = dropBox == volumes.folders.end() ? "" : ReadAll(dropBox->second + "/update.xml", ok);
    if (!ok) {
        error = "no manifest on the drop box";
        return false;
    }
    for (const std::string &block : FileBlocks(manifest)) {
        // The first failure stops the run: earlier blocks stay applied and handOvers is not
        // raised. A readable manifest without blocks counts as carried out.
        if (!Execute(volumes, block, dropBox->second)) {
            error = "cannot carry out: " + block;
            return false;
        }
    }
    ++volumes.handOvers;
    return true;
}

} // namespace ipmisim
