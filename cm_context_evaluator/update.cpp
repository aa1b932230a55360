#include "cm_context_evaluator/update.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "cm_selfextractable/cm_common_utility/text_utils.h"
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
    if (i >= text.size())
        return 0;
    long value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + (c - '0');
        if (value > 32768)
            return 0;
    }
    if (negative)
        value = -value;
    if (value < -32768 || value > 32767)
        return 0;
    return static_cast<std::int16_t>(value);
}

void set_status_result(SPStatus &status, const std::vector<xmlev::Attribute> &attributes)
{
    for (const auto &a : attributes) {
        if (a.name == "result")
            status.result = a.value == "true";
    }
}

void push_status_message(SPStatus &status, const std::vector<xmlev::Attribute> &attributes)
{
    StatusMessage m;
    for (const auto &a : attributes) {
        if (a.name == "id")
            m.id = parse_message_id(a.value);
    }
    status.messages.push_back(std::move(m));
}

// ---------------------------------------------------------------------------
// Byte helpers

namespace {

void append_utf8(std::string &out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::string decode_utf16_units(std::string_view units_bytes, bool big_endian)
{
    std::string out;
    const std::size_t units = units_bytes.size() / 2;
    out.reserve(units + units / 2);
    auto unit_at = [&](std::size_t i) -> std::uint32_t {
        auto b0 = static_cast<unsigned char>(units_bytes[2 * i]);
        auto b1 = static_cast<unsigned char>(units_bytes[2 * i + 1]);
        return big_endian ? (static_cast<std::uint32_t>(b0) << 8 | b1) : (static_cast<std::uint32_t>(b1) << 8 | b0);
    };
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t u = unit_at(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            std::uint32_t lo = unit_at(i + 1);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                ++i;
                continue;
            }
        }
        append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
    }
    return out;
}

std::string decode_utf16_with_bom(std::string_view bytes)
{
    bool big_endian = false;
    std::size_t start = 0;
    if (bytes.size() >= 2) {
        auto b0 = static_cast<unsigned char>(bytes[0]);
        auto b1 = static_cast<unsigned char>(bytes[1]);
        if (b0 == 0xFE && b1 == 0xFF) {
            big_endian = true;
            start = 2;
        } else if (b0 == 0xFF && b1 == 0xFE) {
            start = 2;
        }
    }
    return decode_utf16_units(bytes.substr(start), big_endian);
}

std::variant<std::string, std::error_code> read_file_bytes(const std::string &path)
{
    int fd = open_read(path);
    if (fd < 0)
        return std::error_code(errno, std::generic_category());
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::error_code ec(errno, std::generic_category());
            ::close(fd);
            return ec;
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

// ---------------------------------------------------------------------------
// Element walk

namespace {

struct WalkResult {
    ExecutionInfo info;
    bool first_event_error = false;
};

WalkResult walk_execution(std::string_view text, bool report_first_error)
{
    WalkResult r;
    ExecutionInfo &info = r.info;
    std::string path;
    bool first = true;
    xmlev::walk(text, [&](const xmlev::Event &ev) {
        const bool was_first = first;
        first = false;
        switch (ev.kind) {
        case xmlev::EventKind::StartElement: {
            xmlev::path_push(path, ev.name);
            if (path == "/SVMExecution") {
                for (const auto &a : ev.attributes)
                    if (a.name == "lang")
                        info.lang = a.value;
            } else if (path == "/SVMExecution/Device") {
                ExecutionDevice d;
                for (const auto &a : ev.attributes) {
                    if (a.name == "vendorID")
                        d.vendor_id = a.value;
                    else if (a.name == "deviceID")
                        d.device_id = a.value;
                    else if (a.name == "subDeviceID")
                        d.subsystem_device_id = a.value;
                    else if (a.name == "subVendorID")
                        d.subsystem_vendor_id = a.value;
                    else if (a.name == "display")
                        d.display = a.value;
                    else if (a.name == "componentID")
                        d.component_id = parse_message_id(a.value);
                    else if (a.name == "enum")
                        d.enum_id = a.value;
                }
                info.devices.push_back(std::move(d));
            } else if (!info.devices.empty()) {
                ExecutionDevice &d = info.devices.back();
                if (path == "/SVMExecution/Device/Application") {
                    for (const auto &a : ev.attributes) {
                        if (a.name == "componentType")
                            d.component_type = a.value;
                        else if (a.name == "version")
                            d.version = a.value;
                        else if (a.name == "display")
                            d.application_display = a.value;
                    }
                } else if (path == "/SVMExecution/Device/Application/SPStatus") {
                    set_status_result(d.status, ev.attributes);
                } else if (path == "/SVMExecution/Device/Application/SPStatus/Message") {
                    push_status_message(d.status, ev.attributes);
                } else if (path == "/SVMExecution/Device/Application/Package") {
                    for (const auto &a : ev.attributes)
                        if (a.name == "version")
                            d.package_version = a.value;
                }
            }
            if (path == "/SVMExecution/SPStatus")
                set_status_result(info.status, ev.attributes);
            else if (path == "/SVMExecution/SPStatus/Message")
                push_status_message(info.status, ev.attributes);
            return true;
        }
        case xmlev::EventKind::Text:
            if (path == "/SVMExecution/Device/Application/SPStatus/Message") {
                if (!info.devices.empty() && !info.devices.back().status.messages.empty())
                    info.devices.back().status.messages.back().text = ev.text;
            } else if (path == "/SVMExecution/SPStatus/Message") {
                if (!info.status.messages.empty())
                    info.status.messages.back().text = ev.text;
            } else if (path == "/SVMExecution/RebootRequired") {
                info.reboot_required = ev.text == "1";
            }
            return true;
        case xmlev::EventKind::EndElement:
            xmlev::path_pop(path, ev.name);
            return ev.name != "SVMExecution";
        case xmlev::EventKind::Error:
            if (was_first && !report_first_error) {
                r.first_event_error = true;
            } else {
                std::printf("Error: %s\n", ev.text.c_str());
                std::fflush(stdout);
            }
            return false;
        default:
            return true;
        }
    });
    return r;
}

}  // namespace

ExecutionInfo parse_update_elements(std::string_view utf8_text)
{
    return walk_execution(utf8_text, true).info;
}

ExecutionInfo parse_update_bytes(std::string_view bytes)
{
    std::string_view text = is_valid_utf8(bytes) ? bytes : std::string_view();
    WalkResult first = walk_execution(text, false);
    if (!first.first_event_error)
        return std::move(first.info);
    return parse_update_elements(decode_utf16_with_bom(bytes));
}

std::variant<ExecutionInfo, std::error_code> read_update_xml(const std::string &path)
{
    auto content = read_file_bytes(path);
    if (auto *ec = std::get_if<std::error_code>(&content))
        return *ec;
    return parse_update_bytes(std::get<std::string>(content));
}
