/*
 * Reads execution documents into ExecutionInfo records and holds the file, decoding and status
 * helpers that go with them. Bytes are decoded to UTF-8 and walked as XML events; a path string,
 * grown by start tags and cut by end tags, selects the table entry that fills a record. Child
 * elements and text go to the last device or message appended, so the order of events matters. A
 * caller that passes a fault pointer has ill-formed encoding or XML refused; without one, the
 * records read before an error are returned.
 */
#include "cm_context_evaluator/update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cm_context_evaluator/attribute_table.h"
#include "cm_CMBaseUtils/text/TextDecoder.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "cm_selfextractable/cm_logger/logger.h"

// ---------------------------------------------------------------------------
// Status record

std::int16_t parse_message_id(std::string_view text)
{
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    // Covers both an empty text and a lone sign: no digits are left, so the result is 0.
    if (i >= text.size())
        return 0;
    long value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + (c - '0');
        // Checked after every digit, so a long text cannot overflow value. 32768 itself is let
        // through because "-32768" needs it; "112968" stops here, when its last digit takes 11296
        // to 112968.
        if (value > 32768)
            return 0;
    }
    if (negative)
        value = -value;
    // Only 32768 without a minus sign can still be out of range at this point.
    if (value < -32768 || value > 32767)
        return 0;
    return static_cast<std::int16_t>(value);
}

namespace {

using attrtable::converted;
using attrtable::Element;
using attrtable::Field;
using attrtable::lenient;
using attrtable::skip_unread;
using attrtable::text;

// The status and execution documents pass over attributes they do not read
// without a word.
const Field<SPStatus> kStatus[] = {{"result", lenient<&SPStatus::result>}};
const Field<StatusMessage> kStatusMessage[] = {{"id", converted<&StatusMessage::id, parse_message_id>}};

}  // namespace

void set_status_result(SPStatus &status, const std::vector<xmlev::Attribute> &attributes)
{
    attrtable::read(status, attributes, kStatus, skip_unread);
}

// Stores the attributes only. The message's words come later as a Text event, which walk_execution
// puts into the last message, so the entry must exist by then.
void push_status_message(SPStatus &status, const std::vector<xmlev::Attribute> &attributes)
{
    attrtable::append_read(status.messages, attributes, kStatusMessage, skip_unread);
}

std::variant<std::string, std::error_code> read_file_bytes(const std::string &path)
{
    const UniqueFd fd(open_read(path));
    std::string data;
    // A failed open skips the read, so the error reported is that of the step that failed.
    if (!fd.valid() || !read_descriptor(fd.get(), data))
        return std::error_code(errno, std::generic_category());
    return data;
}

std::variant<std::string, std::error_code> read_decoded_file(const std::string &path)
{
    const UniqueFd fd(open_read(path));
    if (!fd.valid())
        return std::error_code(errno, std::generic_category());
    struct stat st {};
    // The size is only passed to the decoder up front, 0 for a pipe or when fstat fails. The loop
    // below finds the end by read() returning 0, so a file that changes size is still read to its
    // end.
    const bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    textcodec::DocumentDecoder decoder(regular ? static_cast<std::size_t>(st.st_size) : 0);
    // One piece at a time through a small buffer that stays in the cache;
    // what the decoder leaves of a piece (a character not yet whole) moves
    // to the buffer's front.
    constexpr std::size_t kPiece = 256 * 1024;
    std::unique_ptr<char[]> buffer(new char[kPiece]);
    std::size_t held = 0;
    for (;;) {
        // New bytes land behind the held ones. held must stay below kPiece: a request for 0 bytes
        // would return 0 and pass for the end of the file.
        const ssize_t n = ::read(fd.get(), buffer.get() + held, kPiece - held);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::error_code(errno, std::generic_category());
        }
        const std::size_t have = held + static_cast<std::size_t>(n);
        // At the end of the file n is 0 and only held bytes remain; the flag tells the decoder
        // that no more will follow, so a cut-off character has to be settled now.
        const std::size_t used = decoder.decode(std::string_view(buffer.get(), have), n == 0);
        if (n == 0)
            return decoder.take_text();
        held = have - used;
        // If a three-byte character is cut after two bytes, those two move to the front and the
        // next read completes it. memmove is used because the two ranges may overlap.
        std::memmove(buffer.get(), buffer.get() + used, held);
    }
}

namespace {

// UTF-32 as XML detects it: by its byte-order mark (which the shared
// decoder would take for UTF-16's followed by a NUL), or by a first "<" of
// four bytes.
bool utf32_document(std::string_view bytes)
{
    using namespace std::string_view_literals;
    // The sv suffix keeps the NUL bytes in the patterns; built from a plain literal, a string_view
    // would end at the first NUL.
    for (const std::string_view start : {"\xFF\xFE\0\0"sv, "\0\0\xFE\xFF"sv, "<\0\0\0"sv, "\0\0\0<"sv})
        if (bytes.starts_with(start))
            return true;
    return false;
}

} // namespace

ResultDocumentText decode_result_document(std::string bytes)
{
    // Both encoding questions are asked before the bytes are moved into the decoder below.
    const bool utf32 = utf32_document(bytes);
    const bool utf16 =
        textcodec::detect_encoding(bytes, textcodec::Unmarked::XmlDetected).encoding != textcodec::Encoding::Utf8;
    bool wellFormed = false;
    ResultDocumentText document;
    document.text = textcodec::decode_owned_document(std::move(bytes), &wellFormed, textcodec::Unmarked::XmlDetected);
    // UTF-32 is tested first because the decoder may have read such a document as UTF-16, and its
    // verdict would then name the wrong encoding. The text is filled in even on refusal, so
    // callers must look at refusal before using it.
    if (utf32)
        document.refusal = kInUtf32;
    else if (!wellFormed)
        document.refusal = utf16 ? kNotUtf16 : kNotUtf8;
    return document;
}

std::string document_fault(const std::string &path)
{
    std::string bytes;
    if (!read_file_content(path, bytes))
        return "is missing";
    if (bytes.empty())
        return kEmptyDocument;
    const ResultDocumentText document = decode_result_document(std::move(bytes));
    // Must come before the parse: ill-formed sequences are already U+FFFD in the text, so the
    // parser would not notice them.
    if (!document.refusal.empty())
        return unreadable_document_text(document.refusal);
    std::string error;
    const std::string &text = document.text;
    xmlev::walk(text, [&error](const xmlev::Event &ev) {
        if (ev.kind == xmlev::EventKind::Error)
            error = ev.text;
        return true;
    });
    return error.empty() ? std::string() : unreadable_document_text(error);
}

std::string unreadable_document_text(std::string_view why)
{
    return "cannot be read (" + std::string(why) + ")";
}

void walk_records(std::string_view utf8_text, std::string *fault, const xmlev::Handler &records)
{
    // Set at the end of the records; the rest of the text is only parsed,
    // and only when its faults are asked for.
    bool records_ended = false;
    xmlev::walk(utf8_text, [&](const xmlev::Event &ev) {
        if (ev.kind == xmlev::EventKind::Error) {
            // The parser's words are for the debug log, never the console.
            log_debug("Error: {}", ev.text);
            // Written only on an error, so the caller has to pass in an empty string to be able to
            // tell success by it.
            if (fault != nullptr)
                *fault = ev.text;
            return false;
        }
        // Once the handler has returned false it is not called again, even when the walk goes on
        // to look for faults.
        if (!records_ended)
            records_ended = !records(ev);
        return !records_ended || fault != nullptr;
    });
}

// ---------------------------------------------------------------------------
// Element walk

namespace {

const Field<ExecutionInfo> kExecution[] = {{"lang", text<&ExecutionInfo::lang>}};

// The component id goes through the 16-bit parser of message ids: "4242" is kept, while "112968"
// is out of range and becomes 0. The other attributes stay text, so a "00e4" keeps its zeros.
const Field<ExecutionDevice> kExecutionDevice[] = {
    {"vendorID", text<&ExecutionDevice::vendor_id>},
    {"deviceID", text<&ExecutionDevice::device_id>},
    {"subDeviceID", text<&ExecutionDevice::subsystem_device_id>},
    {"subVendorID", text<&ExecutionDevice::subsystem_vendor_id>},
    {"display", text<&ExecutionDevice::display>},
    {"componentID", converted<&ExecutionDevice::component_id, parse_message_id>},
    {"enum", text<&ExecutionDevice::enum_id>},
};

const Field<ExecutionDevice> kExecutionApplication[] = {
    {"componentType", text<&ExecutionDevice::component_type>},
    {"version", text<&ExecutionDevice::version>},
    {"display", text<&ExecutionDevice::application_display>},
};

// Application and Package both carry a "version"; separate tables keep the package's from
// overwriting the application's.
const Field<ExecutionDevice> kExecutionPackage[] = {{"version", text<&ExecutionDevice::package_version>}};

using A = const XmlAttributes &;

// The start action of a Device child: on the last Device, when there is one.
template <void (*Start)(ExecutionDevice &device, A a)>
void on_last_device(ExecutionInfo &info, A a)
{
    // back() on an empty vector is undefined, so without a device the element is passed over.
    if (!info.devices.empty())
        Start(info.devices.back(), a);
}

// The keys are full paths from the root, which keeps a device's SPStatus apart from the document's
// own, though the element names are the same.
const Element<ExecutionInfo> kExecutionElements[] = {
    {"/SVMExecution", [](ExecutionInfo &info, A a) { attrtable::read(info, a, kExecution, skip_unread); }},
    {"/SVMExecution/Device",
     [](ExecutionInfo &info, A a) { attrtable::append_read(info.devices, a, kExecutionDevice, skip_unread); }},
    {"/SVMExecution/Device/Application",
     on_last_device<[](ExecutionDevice &d, A a) { attrtable::read(d, a, kExecutionApplication, skip_unread); }>},
    {"/SVMExecution/Device/Application/SPStatus",
     on_last_device<[](ExecutionDevice &d, A a) { set_status_result(d.status, a); }>},
    {"/SVMExecution/Device/Application/SPStatus/Message",
     on_last_device<[](ExecutionDevice &d, A a) { push_status_message(d.status, a); }>},
    {"/SVMExecution/Device/Application/Package",
     on_last_device<[](ExecutionDevice &d, A a) { attrtable::read(d, a, kExecutionPackage, skip_unread); }>},
    {"/SVMExecution/SPStatus", [](ExecutionInfo &info, A a) { set_status_result(info.status, a); }},
    {"/SVMExecution/SPStatus/Message", [](ExecutionInfo &info, A a) { push_status_message(info.status, a); }},
};

ExecutionInfo walk_execution(std::string_view text, std::string *fault)
{
    ExecutionInfo info;
    std::string path;
    walk_records(text, fault, [&](const xmlev::Event &ev) {
        switch (ev.kind) {
        case xmlev::EventKind::StartElement: {
            // Pushed before the lookup, since the table's paths include the element that is
            // starting.
            xmlev::path_push(path, ev.name);
            attrtable::start_element(info, path, ev.attributes, kExecutionElements);
            return true;
        }
        case xmlev::EventKind::Text:
            if (path == "/SVMExecution/Device/Application/SPStatus/Message") {
                // The message was appended by its start tag; the checks keep back() defined should
                // there be none.
                if (!info.devices.empty() && !info.devices.back().status.messages.empty())
                    info.devices.back().status.messages.back().text = ev.text;
            } else if (path == "/SVMExecution/SPStatus/Message") {
                if (!info.status.messages.empty())
                    info.status.messages.back().text = ev.text;
            } else if (path == "/SVMExecution/RebootRequired") {
                // Only the exact text "1" means a reboot; an element without text leaves the flag
                // at false.
                info.reboot_required = ev.text == "1";
            }
            return true;
        case xmlev::EventKind::EndElement:
            xmlev::path_pop(path, ev.name);
            // The root's end tag ends the records: without a fault pointer the walk stops here,
            // with one the remainder is still parsed.
            return ev.name != "SVMExecution";
        default:
            return true;
        }
    });
    return info;
}

}  // namespace

ExecutionInfo parse_update_elements(std::string_view utf8_text, std::string *fault)
{
    return walk_execution(utf8_text, fault);
}

// The lenient way in: nothing is refused, and a parse error only cuts the records short.
ExecutionInfo parse_update_bytes(std::string_view bytes)
{
    // The shared decoder: UTF-8 or UTF-16 by the byte-order mark, ill-formed
    // sequences as U+FFFD; one reading.
    return parse_update_elements(textcodec::decode_document(bytes, nullptr, textcodec::Unmarked::XmlDetected));
}

std::variant<ExecutionInfo, std::error_code> read_update_xml(const std::string &path, std::string *fault)
{
    auto content = read_file_bytes(path);
    // Returns before *fault is touched, so a caller can tell a file that could not be read from
    // one that was refused.
    if (auto *ec = std::get_if<std::error_code>(&content))
        return *ec;
    std::string &bytes = std::get<std::string>(content);
    // An empty document reads as the empty record, a failed update.
    if (fault == nullptr || bytes.empty())
        return parse_update_bytes(bytes);
    const ResultDocumentText document = decode_result_document(std::move(bytes));
    // Starts as the encoding refusal; the XML is walked only when that is empty, and may then fill
    // in its own error. The first fault found is thus the one reported.
    std::string error = document.refusal;
    ExecutionInfo info;
    if (error.empty())
        info = walk_execution(document.text, &error);
    if (error.empty())
        return info;
    log_debug("Failed to read the execution document {}", error);
    *fault = unreadable_document_text(error);
    // Stands for encoding and XML faults alike, with the reason in *fault. Records gathered before
    // the error are dropped, unlike in the lenient reading.
    return std::make_error_code(std::errc::illegal_byte_sequence);
}
