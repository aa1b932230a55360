// The execution document (root SVMExecution) and the status record shared by
// the execution and inventory documents.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "cm_context_evaluator/xml_events.h"

struct StatusMessage {
    std::int16_t id = 0;
    std::string text;
    bool operator==(const StatusMessage &) const = default;
};

struct SPStatus {
    bool result = false;
    std::vector<StatusMessage> messages;
    bool operator==(const SPStatus &) const = default;
};

// Start-tag functions of SPStatus and its Message children.
void set_status_result(SPStatus &status, const std::vector<xmlev::Attribute> &attributes);
void push_status_message(SPStatus &status, const std::vector<xmlev::Attribute> &attributes);

// A signed 16-bit decimal; 0 when the text is not one.
std::int16_t parse_message_id(std::string_view text);

struct ExecutionDevice {
    std::string vendor_id;
    std::string device_id;
    std::string subsystem_device_id;
    std::string subsystem_vendor_id;
    std::string display;
    std::int16_t component_id = 0;
    std::string enum_id;
    std::string component_type;
    std::string version;
    std::string application_display;
    std::string package_version;
    SPStatus status;
    bool operator==(const ExecutionDevice &) const = default;
};

struct ExecutionInfo {
    std::vector<ExecutionDevice> devices;
    SPStatus status;
    std::string lang;
    bool reboot_required = false;
    bool operator==(const ExecutionInfo &) const = default;
};

// The element walk over a UTF-8 text; the records read before a
// well-formedness error are kept. With `fault` the whole text is parsed,
// also past the end of the root element (whose records end there), and
// `fault` receives the parser's first error ("line L, column C:
// <message>"), empty for a well-formed text.
ExecutionInfo parse_update_elements(std::string_view utf8_text, std::string *fault = nullptr);

// The whole reader from the file's bytes: the text the shared decoder makes
// of them (UTF-8 or UTF-16 of either byte order by the byte-order mark, or
// without one as XML detects it: textcodec::Unmarked::XmlDetected;
// ill-formed sequences as U+FFFD), walked once. The parser's error, when
// the text is not well-formed, goes to the debug log.
ExecutionInfo parse_update_bytes(std::string_view bytes);

// Reads an execution document; the error is failing to open or read the
// file. With `fault` a document that has bytes but is not well-formed XML
// in UTF-8 or UTF-16 (decode_result_document) is refused too, and `fault` says why in the words of
// document_fault ("cannot be read (<why>)"); it stays empty for a document
// that was read, for an empty one (the empty record) and for one that
// could not be opened.
std::variant<ExecutionInfo, std::error_code> read_update_xml(const std::string &path, std::string *fault = nullptr);

// Shared helper of the document readers (the text decoder is
// cm_CMBaseUtils/text/TextDecoder.h).
std::variant<std::string, std::error_code> read_file_bytes(const std::string &path);
// A file's text as the shared decoder makes it of the file's bytes
// (decode_document), read and decoded a piece at a time so that the bytes
// are never held whole; the error of a file that cannot be opened or read.
std::variant<std::string, std::error_code> read_decoded_file(const std::string &path);

// Why the document at path cannot be read: "is missing", kEmptyDocument or
// unreadable_document_text of the parser's first error; empty when it reads
// as well-formed XML. The file is read whole: callers bound its size first.
std::string document_fault(const std::string &path);

// The words of document_fault for a document without a byte, and for one
// that cannot be read for the reason given: "cannot be read (<why>)".
inline constexpr const char *kEmptyDocument = "is empty";
std::string unreadable_document_text(std::string_view why);

// Walks the records of a result document: `records` sees its events until
// it returns false at the end of the records. The parser's first error ends
// the walk; it goes to the debug log and, with `fault`, into *fault ("line
// L, column C: <message>"). With `fault` the text after the records is
// parsed too, so that a fault there is found.
void walk_records(std::string_view utf8_text, std::string *fault, const xmlev::Handler &records);

// Why a document read as UTF-8 (no UTF-16 byte-order mark, no first "<"
// of two bytes) is not read when its bytes are not well-formed UTF-8.
inline constexpr const char *kNotUtf8 = "stream did not contain valid UTF-8";
// Why a document read as UTF-16 is not read when its bytes are not
// well-formed UTF-16: an odd byte count, a lone surrogate.
inline constexpr const char *kNotUtf16 = "stream did not contain valid UTF-16";
// Why a document in UTF-32 is not read.
inline constexpr const char *kInUtf32 = "the document is in UTF-32, not in UTF-8 or UTF-16";

// A result document's bytes as every reader of them takes them, whichever
// way they came (a file a command wrote, or its standard output): the text
// the shared decoder makes of them (UTF-8, or UTF-16 by its byte-order mark
// or, without one, as XML detects it), and why they are not read, empty
// when they are. UTF-32, by its byte-order mark or as XML detects it (a
// first "<" of four bytes), is kInUtf32; bytes that are not well formed in
// their encoding are kNotUtf8 or kNotUtf16, as the document was read,
// whatever encoding the XML declaration names (a single-byte one such as
// ISO-8859-1 among them, read as UTF-8: the declaration is not read).
struct ResultDocumentText {
    std::string text;
    std::string refusal;
};
ResultDocumentText decode_result_document(std::string bytes);
