/*
 * Computes SHA-256 digests of memory or whole files and converts between bytes and hexadecimal
 * text. Data goes through AddData into the context behind m_context, and FinalDigest closes the
 * run; DigestFile drives both over a buffered file reader. The m_dataAdded flag enforces the
 * order: FinalDigest throws unless AddData was called since the last reset or final. Errors leave
 * as std::string.
 */
#include <cstring>
#include <vector>

#include "staging/Digest.h"
#include "staging/DigestContext.h"

namespace {

constexpr int kShaBytes = 32;
const char saucHex[] = "0123456789abcdef";

// Ring of the file reader: two halves, chunks cut without regard to the seam.
// Large pieces keep the read calls and digest calls few.
constexpr int kRingBytes = 1 << 20;
// 262144 bytes, so a ring half of 524288 bytes holds two chunks.
constexpr int kChunkBytes = 1 << 18;

DigestContext &context(void *pointer)
{
    return *static_cast<DigestContext *>(pointer);
}

// Value of an upper-case hexadecimal digit, or -1.
int digitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

CSHA::CSHA() : m_context(new DigestContext(DigestContext::Kind::Sha256)) {}

CSHA::~CSHA()
{
    // m_context is an untyped pointer owned by this object; the cast gives delete the real type,
    // so the context's destructor runs.
    delete &context(m_context);
}

void CSHA::Reset()
{
    context(m_context).restart();
    m_dataAdded = false;
}

// A length of 0 adds nothing but still sets the flag, which is how DigestFile gets a digest for an
// empty file.
void CSHA::AddData(const char *data, int length)
{
    if (length < 0)
        throw std::string("FileDigest ERROR: in CSHA::AddData(), Data Length should be >= 0!");
    if (length > 0)
        context(m_context).add(data, static_cast<std::size_t>(length));
    m_dataAdded = true;
}

// The caller's buffer must take 32 raw bytes; no NUL is added here.
void CSHA::FinalDigest(char *digest)
{
    if (!m_dataAdded)
        throw std::string("FileDigest ERROR: in CSHA::FinalDigest(), No data Added before call!");
    context(m_context).finish(reinterpret_cast<unsigned char *>(digest));
    m_dataAdded = false;
}

void CSHA::DigestFile(const std::string &path, char *digest)
{
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (file.bad() || file.fail())
        throw std::string("FileDigest ERROR: in IMessageDigest::DigestFile(): Cannot open File ") + path + "!";
    Reset();
    std::vector<char> ring(kRingBytes);
    std::vector<char> chunk(kChunkBytes);
    CDoubleBuffering reader(file, ring.data(), kRingBytes, kChunkBytes);
    // An empty file has the digest of the empty message.
    AddData(chunk.data(), 0);
    int count = 0;
    // Only the returned count is digested, so a short last chunk brings in no leftover bytes.
    while ((count = reader.GetData(chunk.data(), -1)) >= 1)
        AddData(chunk.data(), count);
    // A read error is no digest of the whole file.
    if (file.bad())
        throw std::string("FileDigest ERROR: in IMessageDigest::DigestFile(): Cannot read File ") + path + "!";
    file.close();
    FinalDigest(digest);
}

// The text buffer needs 65 characters: 64 digits and the NUL.
void CSHA::CalculateSHA256(const std::string &input, bool isFile, char *text)
{
    char digest[kShaBytes + 1] = {};
    if (isFile) {
        DigestFile(input, digest);
    } else {
        AddData(input.data(), static_cast<int>(input.size()));
        FinalDigest(digest);
    }
    Binary2Hex(reinterpret_cast<const unsigned char *>(digest), kShaBytes, text);
}

void CSHA::Char2Hex(unsigned char byte, char *text)
{
    text[0] = saucHex[byte >> 4];
    text[1] = saucHex[byte & 0x0F];
    text[2] = '\0';
}

// Takes upper-case digits only: "2F" gives 16 * 2 + 15 = 47, while "2f" is refused and leaves byte
// unchanged. The second character is not read when the first is bad, so an empty text is not
// overrun.
bool CSHA::Hex2Char(const char *text, unsigned char &byte)
{
    int high = digitValue(text[0]);
    int low = high < 0 ? -1 : digitValue(text[1]);
    if (low < 0)
        return false;
    byte = static_cast<unsigned char>(16 * high + low);
    return true;
}

// Needs 2 * length + 1 characters. Each pair's NUL is overwritten by the next pair, and the first
// assignment covers length 0.
void CSHA::Binary2Hex(const unsigned char *data, int length, char *text)
{
    text[0] = '\0';
    for (int i = 0; i < length; ++i)
        Char2Hex(data[i], text + 2 * i);
}

// Stops at the first bad pair; the bytes before it are already written.
bool CSHA::Hex2Binary(const char *text, unsigned char *data, int length)
{
    for (int i = 0; i < length; ++i)
        if (!Hex2Char(text + 2 * i, data[i]))
            return false;
    return true;
}
