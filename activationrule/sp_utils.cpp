/*
 * Supplies the string classes and the file readers with splitting and decoding, next to small
 * helpers for system calls and number texts. The member splitters share their work with the free
 * functions and fill a list owned by the caller. File text flows from SPReadUnicodeFile through
 * SPReadWholeFile and SPReadDescriptor to SPDecodeFileText, which widens the UTF-8 bytes that
 * SPDecodeFileBytes produces. Failures come back as false, zero or empty text, not as exceptions
 * of the library's own type.
 */
#include "activationrule/sp_utils.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "cm_CMBaseUtils/text/TextDecoder.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"

namespace {

// The text of a NUL-separated list in [p, end): entries up to an empty one.
template <class C, class S>
void split_multi(const C *p, const C *end, std::vector<S> &list)
{
    list.clear();
    if (p == nullptr)
        return;
    while (p < end && *p != C(0)) {
        const C *q = p;
        while (q < end && *q != C(0))
            ++q;
        list.emplace_back(std::basic_string<C>(p, q));
        // If the last entry runs up to the end without a NUL, p lands behind the end and the loop
        // condition stops it.
        p = q + 1;
    }
}

// The text must close with two NULs, since the scan has no other bound. For "ab" and two NULs the
// result points at the second one, so the last entry keeps its terminator within the range.
template <class C>
const C *multi_end(const C *text)
{
    if (text == nullptr)
        return nullptr;
    const C *p = text;
    while (p[0] != C(0) || p[1] != C(0))
        ++p;
    return p + 1;
}

// Appends without clearing, which lets split_quoted pass its unquoted rest on to it. Runs of
// blanks produce no empty entries.
void split_blanks(std::string_view text, std::vector<SPString> &list)
{
    std::size_t p = 0;
    while (p < text.size()) {
        const std::size_t start = text.find_first_not_of(' ', p);
        if (start == std::string_view::npos)
            break;
        std::size_t stop = text.find(' ', start);
        if (stop == std::string_view::npos)
            stop = text.size();
        list.emplace_back(std::string(text.substr(start, stop - start)));
        p = stop;
    }
}

// Quoted tokens keep their quotes and their blanks.
void split_quoted(std::string_view text, std::vector<SPString> &list)
{
    // p is the start of the current token, q the next quote at or after p, b the next blank. For a
    // "b c" d, the blank at 1 comes before the quote at 2 and ends a; the next blank at 4 lies
    // between the quotes at 2 and 6, so the token runs to the blank at 7; d is left for
    // split_blanks.
    constexpr auto npos = std::string_view::npos;
    std::size_t p = 0;
    std::size_t q = text.find('"');
    auto piece = [&](std::size_t from, std::size_t to) {
        list.emplace_back(std::string(text.substr(from, to == npos ? npos : to - from)));
    };
    for (;;) {
        const std::size_t b = text.find(' ', p);
        if (b == npos) {
            piece(p, npos);
            return;
        }
        if (q > b) {
            piece(p, b);
            p = b + 1;
        } else {
            const std::size_t c = text.find('"', q + 1);
            if (c == npos) {
                // The closing quote is missing, so the rest of the text becomes one token and gets
                // the quote added.
                list.emplace_back(std::string(text.substr(p)) + "\"");
                return;
            }
            // The quotes close before the blank, so that blank really ends the token.
            if (c < b) {
                piece(p, b);
                p = b + 1;
            } else {
                const std::size_t b2 = text.find(' ', c + 1);
                if (b2 == npos) {
                    piece(p, npos);
                    return;
                }
                piece(p, b2);
                p = b2 + 1;
            }
        }
        q = text.find('"', p);
        if (q == npos) {
            split_blanks(text.substr(p), list);
            return;
        }
    }
}

}  // namespace

bool SPIsRoot() { return ::geteuid() == 0; }

int SPRebootSystem()
{
    ::sync();
    // The restart does not flush file buffers itself, hence the sync beforehand. The call returns
    // only when it fails, for example without the needed privilege.
    return ::reboot(RB_AUTOBOOT);
}

SPString SPGetDefaultLanguage() { return SPString("en"); }

std::uint16_t SPGetTerminalWidth()
{
    struct winsize ws {};
    // Asks standard input, so redirected input gives the fallback of 80 even when the output is a
    // terminal.
    if (::ioctl(0, TIOCGWINSZ, &ws) != 0)
        return 80;
    return ws.ws_col;
}

// The result is 0 whatever vsnprintf reports, so a caller cannot learn from it that the text was
// cut.
int SPFormat(char *buffer, std::size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, size, format, args);
    va_end(args);
    return 0;
}

void SPIntToText(std::int32_t value, char *buffer, std::size_t size)
{
    if (buffer != nullptr)
        std::snprintf(buffer, size, "%d", value);
}

void SPFloatToText(char *buffer, std::size_t size, float value)
{
    if (buffer != nullptr)
        std::snprintf(buffer, size, "%0.1f", static_cast<double>(value));
}

std::int32_t SPWideToLong(const wchar_t *text)
{
    if (text == nullptr)
        return -1;
    // Seven characters and the terminator fit, so "12345678" is read as 1234567, and the value
    // stays within 32 bits. Text that does not start with a decimal number gives 0.
    char narrow[8] = {};
    for (std::size_t i = 0; i < 7 && text[i] != L'\0'; ++i)
        narrow[i] = static_cast<char>(text[i] & 0xFF);
    return static_cast<std::int32_t>(std::strtol(narrow, nullptr, 10));
}

std::size_t SPUTF16ToUTF8(const unsigned char **input, std::size_t length, unsigned char **output,
                          std::size_t capacity)
{
    if (input == nullptr || *input == nullptr || output == nullptr || *output == nullptr)
        return 0;
    // An odd last byte is ignored. The next check asks for at least four bytes, the mark and one
    // code unit.
    const std::string_view bytes(reinterpret_cast<const char *>(*input), length & ~std::size_t{1});
    if (bytes.size() < 4 || textcodec::detect_encoding(bytes).encoding != textcodec::Encoding::Utf16LE)
        return 0;
    // A high surrogate cut off by the end of the input fails the conversion.
    const auto last_high = static_cast<unsigned char>(bytes[bytes.size() - 1]);
    // In little-endian order the last byte is the upper half of the last unit, and D8 to DB there
    // marks a high surrogate.
    if (last_high >= 0xD8 && last_high <= 0xDB)
        return 0;
    const std::string utf8 = textcodec::decode_utf16(bytes.substr(2), false);
    // Whole characters that fit are written; one that does not fails.
    std::size_t fits = 0;
    while (fits < utf8.size()) {
        const std::size_t next = fits + textcodec::next_utf8(utf8, fits).length;
        if (next > capacity)
            break;
        fits = next;
    }
    // With room for 4 bytes and a text of two ASCII letters and a three-byte character, the
    // letters are written and the result is still 0. No terminator is added.
    std::memcpy(*output, utf8.data(), fits);
    return fits == utf8.size() ? fits : 0;
}

int SPNoOperation() { return 0; }

void Split(const char *text, const SPString &delimiters, std::vector<SPString> &list)
{
    list.clear();
    if (text == nullptr || *text == '\0')
        return;
    // strtok_r writes NULs into its input, so it works on a copy. Each character of the delimiters
    // separates on its own, and runs of them collapse: "a,,b" at "," gives two entries.
    std::string copy(text);
    char *state = nullptr;
    for (char *t = ::strtok_r(copy.data(), delimiters.c_str(), &state); t != nullptr;
         t = ::strtok_r(nullptr, delimiters.c_str(), &state))
        list.emplace_back(t);
}

void Split(const wchar_t *text, const SPUString &delimiters, std::vector<SPUString> &list)
{
    // The list is cleared before the text is read, so the text must not belong to one of its
    // entries.
    list.clear();
    if (text == nullptr || *text == L'\0')
        return;
    std::wstring copy(text);
    wchar_t *state = nullptr;
    for (wchar_t *t = std::wcstok(copy.data(), delimiters.c_str(), &state); t != nullptr;
         t = std::wcstok(nullptr, delimiters.c_str(), &state))
        list.emplace_back(t);
}

void SplitMultiString(const char *text, std::vector<SPString> &list) { split_multi(text, multi_end(text), list); }

void SplitMultiString(const wchar_t *text, std::vector<SPUString> &list)
{
    split_multi(text, multi_end(text), list);
}

void SPString::Split(const SPString &delimiters, std::vector<SPString> &list) const
{
    ::Split(c_str(), delimiters, list);
}

// Bounded by the string's own size, so no double NUL is needed at the end, unlike in the pointer
// versions.
void SPString::SplitMultiString(std::vector<SPString> &list) const { split_multi(data(), data() + size(), list); }

void SPUString::Split(const SPUString &delimiters, std::vector<SPUString> &list) const
{
    ::Split(c_str(), delimiters, list);
}

void SPUString::SplitMultiString(std::vector<SPUString> &list) const
{
    split_multi(data(), data() + size(), list);
}

void SPString::SplitCommandLine(std::vector<SPString> &list) const
{
    std::string_view text(c_str());
    if (text.empty())
        return;
    std::string tail;
    const std::size_t pass = text.find("/passthrough=");
    // 13 is the length of "/passthrough=". When a quote follows, everything from the slash on
    // stays one entry: /q /passthrough="a b" c gives /q and the whole remainder, unsplit.
    if (pass != std::string_view::npos && pass + 13 < text.size() && text[pass + 13] == '"') {
        tail = std::string(text.substr(pass));
        text = text.substr(0, pass);
    }
    list.clear();
    if (text.find('"') == std::string_view::npos)
        split_blanks(text, list);
    else
        split_quoted(text, list);
    if (!tail.empty())
        list.emplace_back(tail);
}

std::string SPDecodeFileBytes(std::string bytes)
{
    // The encoding has to be determined before the bytes are moved away.
    const bool utf8_file = textcodec::detect_encoding(bytes).encoding == textcodec::Encoding::Utf8;
    std::string utf8 = textcodec::decode_owned_document(std::move(bytes));
    // A byte file ends at its first NUL, while UTF-16 text just loses its NULs: a, b, NUL, c, d
    // gives "ab" from the former and "abcd" from the latter.
    if (utf8_file)
        utf8.resize(std::min(utf8.size(), utf8.find('\0')));
    else
        std::erase(utf8, '\0');  // a NUL character is the only zero byte in UTF-8
    return utf8;
}

SPUString SPDecodeFileText(std::string_view bytes)
{
    return SPUString(widen_bytes(SPDecodeFileBytes(std::string(bytes))));
}

bool SPReadWholeFile(const std::string &path, std::string &content)
{
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // A failed open leaves the content as it was; clearing happens in SPReadDescriptor.
    return fd.valid() && SPReadDescriptor(fd.get(), content);
}

bool SPReadDescriptor(int fd, std::string &content)
{
    content.clear();
    return read_descriptor(fd, content);
}

SPUString SPReadUnicodeFile(const SPString &path)
{
    std::string content;
    // An unreadable file and an empty one look the same to the caller.
    if (!SPReadWholeFile(path, content))
        return SPUString();
    return SPDecodeFileText(content);
}
