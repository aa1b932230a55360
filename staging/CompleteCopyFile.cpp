// The staging manifest writers.
#include "cm_CMBaseUtils/records/DeviceXMLWriter.h"
#include "staging/CopyList.h"
#include "staging/ZLQIPMIUtil.h"

namespace {

// Gives the text that bodyOf puts into the Mode element. A mode outside the list yields an empty
// string instead of a null pointer, because element builds a std::string from the result.
const char *modeText(int mode)
{
    switch (mode) {
    case EXML_FILECOPY:
        return "filecopy";
    case EXML_DIRCOPY:
        return "dircopy";
    case EXML_FILEMOVE:
        return "filemove";
    case EXML_DIRMOVE:
        return "dirmove";
    case EXML_FILEDELETE:
        return "filedelete";
    case EXML_DIRDELETE:
        return "dirdelete";
    case EXML_FILEAPPEND:
        return "fileappend";
    case EXML_DIRMAKE:
        return "dirmake";
    case EXML_SSIB:
        return "ssib";
    case EXML_SIGNEDUNZIP:
        return "signedunzip";
    default:
        return "";
    }
}

const char *algorithmElement(int digest)
{
    switch (digest) {
    case DIGEST_MD5:
        return "<Algorithm>MD5</Algorithm>\n";
    case DIGEST_SHA256:
        return "<Algorithm>SHA256</Algorithm>\n";
    case DIGEST_SHA1:
        return "<Algorithm>SHA1</Algorithm>\n";
    default:
        // Other digest types add no Algorithm element at all.
        return "";
    }
}

// Drops what stands before the first slash: "pkg/dir/a.bin" gives "dir/a.bin". A path without a
// slash comes back whole.
std::string afterFirstSlash(const std::string &path)
{
    std::size_t slash = path.find('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string upToFirstSlash(const std::string &path)
{
    // Without a slash, find gives npos and substr takes the whole path; a path that starts with a
    // slash gives an empty string.
    return path.substr(0, path.find('/'));
}

// "/tmp/a/b.img" gives "b.img". A path that ends in a slash gives an empty string, which makes
// AddCfgEntry leave out the Algorithm element of an EXML_SSIB entry.
std::string afterLastSlash(const std::string &path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One element with escaped text, and an optional line end.
std::string element(const char *name, const std::string &text, bool lineEnd = false)
{
    return std::string("<") + name + ">" + EscapeXmlText(text) + "</" + name + ">" + (lineEnd ? "\n" : "");
}

std::string modeElement(int mode, bool lineEnd)
{
    return element("Mode", modeText(mode), lineEnd);
}

// The elements between the Hash element and the Algorithm element.
std::string bodyOf(const cfgEntry &entry, const std::string &src, const std::string &dst)
{
    switch (entry.mode) {
    case EXML_FILECOPY:
        return element("Source", src) + (entry.sha256Entry ? "" : element("Destination", dst)) +
               modeElement(entry.mode, false);
    case EXML_DIRCOPY:
        // Both elements carry dst; src plays no part in this mode.
        return element("SourceMASER", dst, true) + element("Destination", dst, true) + modeElement(entry.mode, true);
    case EXML_FILEMOVE:
        return element("SourceMASER", entry.source, true) + element("Destination", dst, true) +
               modeElement(entry.mode, true);
    case EXML_DIRMOVE:
        return element("SourceMASER", entry.source, true) + element("Destination", dst) + modeElement(entry.mode, true);
    case EXML_FILEDELETE:
    case EXML_DIRDELETE:
        return element("Destination", dst, true) + modeElement(entry.mode, true);
    case EXML_FILEAPPEND:
        return element("Source", src) + element("Destination", dst) + modeElement(entry.mode, false);
    case EXML_DIRMAKE:
        return element("Destination", dst) + modeElement(entry.mode, true);
    case EXML_SSIB:
        // Here dst is the bare file name of the source, chosen in AddCfgEntry, although it goes
        // into the Source element.
        return element("Source", dst, true) + modeElement(entry.mode, true);
    case EXML_SIGNEDUNZIP:
        // Only the leading directory is named as the target: "pkg/a.zip" becomes "pkg/.".
        return element("Source", src) + element("Destination", upToFirstSlash(dst) + "/.") +
               modeElement(entry.mode, false);
    default:
        return "";
    }
}

} // namespace

void AddCfgHdr(std::ostringstream *manifest)
{
    MASER_LOG("Adding the config file header");
    *manifest << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MASER_Update>\n";
}

void AddCfgFooter(std::ostringstream *manifest)
{
    *manifest << "</MASER_Update>\n\n";
}

// With useSource the Source element takes entry.source, as the chunk writers need for their chunk
// names; without it, the destination after its first slash is used. Failure is reported by the
// return value, so no exception leaves this function.
bool AddCfgEntry(std::ostringstream *manifest, cfgEntry entry, std::string, bool useSource)
{
    try {
        std::string src = useSource ? entry.source : afterFirstSlash(entry.destination);
        // A directory to delete is named by the entry's source, not by its destination.
        std::string dst = entry.mode == EXML_DIRDELETE ? entry.source
                          : entry.mode == EXML_SSIB    ? afterLastSlash(entry.source)
                                                       : entry.destination;
        // The element is put together in a local string first, so an exception while building it
        // leaves no half-written File element in the manifest.
        std::string text = "\t<File order=\"" + std::to_string(entry.order) + "\">";
        if (entry.mode != EXML_SIGNEDUNZIP)
            text += element("Hash", entry.hash);
        text += bodyOf(entry, src, dst);
        // A signed unzip carries neither Hash nor Algorithm, and an empty dst drops the Algorithm
        // alone.
        if (entry.mode != EXML_SIGNEDUNZIP && !dst.empty())
            text += algorithmElement(entry.digest);
        *manifest << text << "</File>\n";
        return true;
    } catch (...) {
        MASER_LOG("doCopy failed");
        return false;
    }
}
