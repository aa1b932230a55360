/*
 * Reads whole files into text and serves numbered messages from a catalogue file. SPModuleFile
 * checks, opens and reads a path, then hands the raw bytes to the shared decoder. SPMessageFile
 * cuts a catalogue's text into records, parses them into a map from number to message and keeps
 * that map in a process-wide cache; the object itself holds just the cache key. File errors take
 * their wording from a catalogue too, through a reader that returns empty text where SPModuleFile
 * would throw.
 */
#include "activationrule/sp_module.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <stdexcept>

#include "activationrule/sp_utils.h"
#include "cm_CMBaseUtils/text/TextDecoder.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"

namespace {

// Parsed catalogues by "<path>_<language>"; entries are only ever added.
std::map<SPString, SPMessageFile::Catalogue> &message_cache()
{
    static std::map<SPString, SPMessageFile::Catalogue> cache;
    return cache;
}

// The catalogue is loaded through ReadUnicodeText, which yields empty text for an unreadable file,
// so a missing catalogue cannot lead back here. The exception then carries the code with an empty
// message.
[[noreturn]] void throw_file_error(std::int32_t code, const SPString &path)
{
    SPMessageFile catalogue(kSPMessageCatalogue, "");
    throw SPException(code, catalogue.GetMessage(code, {SPUString(static_cast<const std::string &>(path))}));
}

bool skipped_line(const SPUString &line)
{
    // A blank line of a CRLF file still holds its carriage return after the split at line feeds,
    // hence the limit of one character.
    return line.size() <= 1 || line.rfind(L';') == 0;
}

// The text after `marker` at `from` up to the next carriage return.
SPUString up_to_cr(const SPUString &record, std::size_t from)
{
    const std::size_t cr = record.find(L'\r', from);
    return SPUString(record.substr(from, cr == SPUString::npos ? SPUString::npos : cr - from));
}

}  // namespace

// ---------------------------------------------------------------------------
// SPException

SPException::SPException(std::int32_t code, const SPUString &message) : m_code(code), m_message(message) {}
SPException::SPException(std::int32_t code, const char *message)
    : m_code(code), m_message(message == nullptr ? SPUString() : SPUString(message))
{
}
SPException::SPException(std::int32_t code, const wchar_t *message)
    : m_code(code), m_message(message == nullptr ? SPUString() : SPUString(message))
{
}

SPString SPException::GetMessageNarrow() const { return SPString(narrow_chars(m_message)); }

const char *SPException::GetMessageChars() const
{
    m_narrow = narrow_chars(m_message);
    return m_narrow.c_str();
}

// ---------------------------------------------------------------------------
// SPModuleFile

namespace {

// The whole file's bytes; throws when it is missing or cannot be opened,
// false after a short read (the text then stays empty).
bool read_module_file(const SPString &path, std::string &bytes)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        throw_file_error(SP_ERROR_FILE_MISSING, path);
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        throw_file_error(SP_ERROR_FILE_OPEN, path);
    // The size was taken before the open: a file that has grown since then passes, one that has
    // shrunk counts as a short read.
    return SPReadDescriptor(fd.get(), bytes) && bytes.size() >= static_cast<std::size_t>(st.st_size);
}

} // namespace

SPModuleFile::SPModuleFile(const SPString &path) : SPModule(path)
{
    std::string bytes;
    if (!read_module_file(path, bytes))
        return;
    // Detection needs the raw bytes, because the decoded text no longer shows which encoding the
    // file had.
    m_unicode = textcodec::detect_encoding(bytes).encoding != textcodec::Encoding::Utf8;
    // The text holds one wide character per UTF-8 byte, so U+00E9 takes two of them, 00C3 and
    // 00A9.
    m_text = SPDecodeFileText(bytes);
}

std::string SPModuleFile::ReadText(const SPString &path)
{
    std::string bytes;
    return read_module_file(path, bytes) ? SPDecodeFileBytes(std::move(bytes)) : std::string();
}

// Unlike the constructor, reports a missing, unreadable or shorter than two-byte file as false
// instead of throwing. Two bytes are enough for either UTF-16 mark.
bool SPModuleFile::IsUnicodeFile(const SPString &path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return false;
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    char mark[2] = {};
    return ::read(fd.get(), mark, 2) == 2 &&
           textcodec::detect_encoding(std::string_view(mark, 2)).encoding != textcodec::Encoding::Utf8;
}

SPUString SPModuleFile::ReadUnicodeText(const SPString &path) { return SPReadUnicodeFile(path); }

// ---------------------------------------------------------------------------
// SPMessageFile

SPMessageFile::SPMessageFile(const SPString &path, const SPString &language)
{
    const SPString lang = language.empty() ? SPString("en") : language;
    m_key = path + "_" + lang;
    auto &cache = message_cache();
    // An unreadable file is cached as well, as an empty catalogue, so later objects with the same
    // path and language do not try it again.
    if (cache.find(m_key) == cache.end())
        cache.emplace(m_key, ParseCatalogue(SplitRecords(SPModuleFile::ReadUnicodeText(path)), lang));
}

std::vector<SPUString> SPMessageFile::SplitRecords(const SPUString &text)
{
    std::vector<SPUString> lines;
    Split(text.c_str(), SPUString(L"\n"), lines);
    std::vector<SPUString> records;
    SPUString record;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (skipped_line(lines[i]))
            continue;
        // Lines keep their carriage return, which ParseCatalogue needs as the separator. A dot
        // followed by another language does not end the record: id 5 with "en" text "Hi" and "de"
        // text "Hallo" becomes "MessageId=5\rLanguage=en\rHi\rLanguage=de\rHallo\r".
        if (lines[i][0] != L'.') {
            record += lines[i];
            continue;
        }
        std::size_t j = i + 1;
        while (j < lines.size() && skipped_line(lines[j]))
            ++j;
        // With at most the final line left after the dot, the record is complete and splitting
        // ends without reading that line.
        if (j >= lines.size() - 1) {
            records.push_back(record);
            return records;
        }
        if (lines[j].find(L"MessageId=") != SPUString::npos) {
            records.push_back(record);
            record.clear();
        }
        i = j - 1;
    }
    return records;  // a record still open is dropped
}

SPMessageFile::Catalogue SPMessageFile::ParseCatalogue(const std::vector<SPUString> &records,
                                                       const SPString &language)
{
    static const std::wstring kId = L"MessageId=", kLang = L"Language=";
    Catalogue catalogue;
    for (const SPUString &record : records) {
        const std::size_t id = record.find(kId);
        if (id == SPUString::npos)
            continue;  // outside the format
        const SPUString number_text = up_to_cr(record, id + kId.size());
        bool matched = false;
        std::int32_t number = 0;
        SPUString message;
        for (std::size_t at = record.find(kLang); at != SPUString::npos; at = record.find(kLang, at + 1)) {
            const std::size_t cr = record.find(L'\r', at + kLang.size());
            if (cr == SPUString::npos)
                break;
            const std::string name = narrow_chars(record.substr(at + kLang.size(), cr - at - kLang.size()));
            // The last block that matches wins, because later ones overwrite the message. With
            // "en" before "de", a request for "de" gets the German text and a request for "fr"
            // falls back to "en".
            if (name != static_cast<const std::string &>(language) && name != "en")
                continue;
            const std::size_t next = record.find(kLang, cr + 1);
            number = SPWideToLong(number_text.c_str());
            message = record.substr(cr + 1, next == SPUString::npos ? SPUString::npos : next - cr - 1);
            matched = true;
        }
        // emplace keeps the existing entry, so the first record of a repeated number counts.
        if (matched)
            catalogue.emplace(number, message);
    }
    return catalogue;
}

SPUString SPMessageFile::InsertArguments(const SPUString &text, const std::vector<SPUString> &arguments)
{
    SPUString result(text);
    // Placeholders count from one: with the argument "a.txt", "No file %1" becomes "No file
    // a.txt". Each argument fills one occurrence, and a placeholder without an argument stays in
    // the text.
    for (std::size_t i = 1; i <= arguments.size(); ++i) {
        const std::wstring placeholder = L"%" + std::to_wstring(i);
        const std::size_t at = result.find(placeholder);
        if (at != SPUString::npos)
            result.replace(at, placeholder.size(), arguments[i - 1]);
    }
    return result;
}

SPUString SPMessageFile::GetMessage(std::int32_t number, const std::vector<SPUString> &arguments) const
{
    const auto &cache = message_cache();
    const auto catalogue = cache.find(m_key);
    if (catalogue == cache.end())
        return SPUString();
    const auto entry = catalogue->second.find(number);
    if (entry == catalogue->second.end())
        return SPUString();
    SPUString text;
    // Dropping the carriage returns joins the source lines, so "One%n\rTwo\r" ends up as "One" and
    // "Two" with a single break between them, the one from "%n".
    for (wchar_t c : entry->second)
        if (c != L'\r')
            text.push_back(c);
    for (std::size_t at = text.find(L"%n"); at != SPUString::npos; at = text.find(L"%n", at + 1))
        text.replace(at, 2, L"\n");
    // Arguments go in last, so a "%n" inside a file name is not turned into a line break.
    return InsertArguments(text, arguments);
}

SPUString SPMessageFile::GetMessage(std::int32_t number, std::int32_t count, ...) const
{
    std::vector<SPUString> arguments;
    va_list args;
    va_start(args, count);
    for (std::int32_t i = 0; i < count; ++i) {
        const wchar_t *arg = va_arg(args, const wchar_t *);
        // The SPUString constructor would throw the same error for a null, but va_end has to run
        // before this function is left.
        if (arg == nullptr) {
            va_end(args);
            throw std::logic_error("basic_string: construction from null is not valid");
        }
        arguments.emplace_back(arg);
    }
    va_end(args);
    return GetMessage(number, arguments);
}
