#include <cstdio>
#include <memory>

#include "staging/Digest.h"
#include "staging/EvpDigest.h"

namespace {

constexpr std::size_t kMd5Bytes = 16;
constexpr std::size_t kReadPiece = 1024;
// The file is read in 1024-byte pieces out of a larger stream buffer.
constexpr std::size_t kStreamBuffer = 1 << 16;

struct FileClose {
    void operator()(std::FILE *file) const { std::fclose(file); }
};

} // namespace

md5wrapper::md5wrapper() {}

md5wrapper::~md5wrapper() {}

std::string md5wrapper::convToString(unsigned char *bytes)
{
    char text[2 * kMd5Bytes + 1] = {};
    for (std::size_t i = 0; i < kMd5Bytes; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return text;
}

std::string md5wrapper::hashit(std::string text)
{
    EvpDigest md5(EVP_md5());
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
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return "-1";
    std::setvbuf(file.get(), nullptr, _IOFBF, kStreamBuffer);
    EvpDigest md5(EVP_md5());
    unsigned char piece[kReadPiece];
    std::size_t count = 0;
    while ((count = std::fread(piece, 1, sizeof piece, file.get())) > 0)
        md5.add(piece, count);
    // A read error is no digest of the whole file.
    if (std::ferror(file.get()))
        return "-1";
    unsigned char digest[kMd5Bytes];
    md5.finish(digest);
    return convToString(digest);
}
