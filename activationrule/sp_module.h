// File input and error reporting of the support library: a module path, a
// whole-file reader (UTF-16LE files with the FF FE mark are decoded, other
// files taken byte by byte), the message catalogue in the message-compiler
// text form with its process-wide cache, and the library's exception.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "activationrule/sp_string.h"

// Codes of the file reader.
inline constexpr std::int32_t SP_ERROR_FILE_OPEN = 6046;     // exists, cannot be opened
inline constexpr std::int32_t SP_ERROR_FILE_MISSING = 6047;  // no such path, or a folder

// The catalogue of the library's own messages, in the working directory.
inline constexpr const char *kSPMessageCatalogue = "mc.txt";

class SPException {
public:
    SPException(std::int32_t code, const SPUString &message);
    SPException(std::int32_t code, const char *message);
    SPException(std::int32_t code, const wchar_t *message);
    virtual ~SPException() = default;

    std::int32_t GetCode() const { return m_code; }
    SPUString GetMessage() const { return m_message; }
    SPString GetMessageNarrow() const;
    const wchar_t *GetMessageWide() const { return m_message.c_str(); }
    // Valid while the exception lives and until the next call.
    const char *GetMessageChars() const;

private:
    std::int32_t m_code;
    SPUString m_message;
    mutable std::string m_narrow;
};

class SPModule {
public:
    explicit SPModule(const SPString &path) : m_path(path) {}
    virtual ~SPModule() = default;
    const SPString &GetPath() const { return m_path; }

private:
    SPString m_path;
};

class SPModuleFile : public SPModule {
public:
    // Reads the whole file through the shared decoder (UTF-16 of either byte
    // order or UTF-8, by the byte-order mark; see SPDecodeFileText); throws
    // SPException 6047 or 6046.
    explicit SPModuleFile(const SPString &path);
    ~SPModuleFile() override = default;

    SPUString GetText() const & { return m_text; }
    SPUString GetText() && { return std::move(m_text); }
    // True when the file was read as UTF-16 (either byte order).
    bool IsUnicode() const { return m_unicode; }

    // The file's text as UTF-8 bytes (SPDecodeFileBytes), read with the
    // constructor's checks and exceptions: for a text that is only passed
    // on, without the wide copy.
    static std::string ReadText(const SPString &path);

    static bool IsUnicodeFile(const SPString &path);
    static SPUString ReadUnicodeText(const SPString &path);

private:
    SPUString m_text;
    bool m_unicode = false;
};

class SPMessageFile {
public:
    using Catalogue = std::map<std::int32_t, SPUString>;

    // Makes sure the catalogue for the language (empty: "en") is cached.
    SPMessageFile(const SPString &path, const SPString &language);
    virtual ~SPMessageFile() = default;

    // The message with "%n" as line breaks and "%1".. replaced by the
    // arguments (wide C texts); empty when the number is unknown.
    SPUString GetMessage(std::int32_t number, std::int32_t count, ...) const;
    SPUString GetMessage(std::int32_t number, const std::vector<SPUString> &arguments) const;

    static std::vector<SPUString> SplitRecords(const SPUString &text);
    static Catalogue ParseCatalogue(const std::vector<SPUString> &records, const SPString &language);
    static SPUString InsertArguments(const SPUString &text, const std::vector<SPUString> &arguments);

private:
    SPString m_key;
};
