/*
 * Gives the MD5 of a string or a file as 32 lower-case hex digits. Both roads feed a
 * DigestContext, finish it into 16 raw bytes and have convToString spell them out; a file that
 * cannot be opened or read to its end yields "-1" instead.
 */
#include <cstdio>

#include "staging/Digest.h"
#include "staging/DigestContext.h"
#include "staging/ReadAhead.h"

namespace {

constexpr std::size_t kMd5Bytes = 16;

} // namespace

md5wrapper::md5wrapper() {}

md5wrapper::~md5wrapper() {}

std::string md5wrapper::convToString(unsigned char *bytes)
{
    // Two digits per byte and a closing NUL. Each snprintf may write 3 bytes, so its NUL lands
    // where the next pair begins: byte 0x0a at i = 1 puts "0a" at text[2] and text[3].
    char text[2 * kMd5Bytes + 1] = {};
    for (std::size_t i = 0; i < kMd5Bytes; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return text;
}

std::string md5wrapper::hashit(std::string text)
{
    DigestContext md5(DigestContext::Kind::Md5);
    md5.add(text.data(), text.size());
    unsigned char digest[kMd5Bytes];
    md5.finish(digest);
    return convToString(digest);
}

std::string md5wrapper::getHashFromString(std::string text)
{
    return hashit(text);
}

std::string md5wrapper::getHashFromFile(std::string path)
{
    DigestContext md5(DigestContext::Kind::Md5);
    auto add = [&md5](const unsigned char *data, std::size_t length) { md5.add(data, length); };
    // A read error is no digest of the whole file.
    if (readFileAhead(path, add) != ReadAheadResult::Done)
        return "-1";
    unsigned char digest[kMd5Bytes];
    md5.finish(digest);
    return convToString(digest);
}
