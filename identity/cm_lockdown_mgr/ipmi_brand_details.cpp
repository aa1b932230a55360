/*
 * Asks the server's management controller over IPMI for brand status, lockdown state, names and
 * system ID, and sends it a few commands. Each query builds an Exchange, whose constructor sends
 * the request through the shared interface g_ipmi; the query then reads the completion code and
 * data from the same record. InitIPMILibrary has to come first and ReleaseIPMILibrary last,
 * because without the interface an exchange counts as not transported. The interface pointer and
 * the remembered lockdown state are globals without a lock here, so callers have to keep their
 * calls from overlapping.
 */
#include "identity/cm_lockdown_mgr/ipmi_brand_details.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "zlq/ipmi/ipmi_log.h"
#include "zlq/ipmi/ipmi_seams.h"
#include "zlq/ipmi/zlq_ipmi.h"

namespace {

constexpr const char *kUnit = "GetIPMIBrandDetails";
constexpr int kLevelError = 2;
constexpr int kLevelInfo = 4;
constexpr int kLevelDebug = 6;

// A macro, so that __LINE__ gives the line of the logging call and not that of a shared helper.
#define BRAND_LOG(level, function, ...) ::zlqipmi::LogLine(level, function, kUnit, __LINE__, __VA_ARGS__)

// A request starts with a kNetfn value and then a kCmd value. The personality-module and
// secure-update commands each serve several functions, which differ in the third byte.
constexpr std::uint8_t kNetfnApp = 0x06;
constexpr std::uint8_t kNetfnOem = 0x30;
constexpr std::uint8_t kCmdColdReset = 0x02;
constexpr std::uint8_t kCmdSystemInfoParameters = 0x59;
constexpr std::uint8_t kCmdSecureUpdate = 0xA2;
constexpr std::uint8_t kCmdPersonalityModule = 0xA9;
constexpr std::uint8_t kCmdServerGeneration = 0xBD;
constexpr std::uint8_t kCmdLockdown = 0xD0;

constexpr unsigned kMillisecondsBeforeEndingSession = 3000;

ZLQIPMIInterfaceImpl *g_ipmi = nullptr;
// Survives ReleaseIPMILibrary, so a query that fails in a later session can still return an answer
// from an earlier one.
LockdownStatus g_lockdown{0, 0};

// One exchange: the record is cleared, then filled with the request bytes
// and the stated response capacity; no configuration of its own.
struct Exchange {
    _ZLQIPMICommandData record{};
    // The value left when no interface is open; EndSecureUpdate and CloseMaserSession hand it on
    // to their caller.
    int result = ZLQIPMI_INVALID_PARAMETER;
    bool transported = false;

    Exchange(std::initializer_list<std::uint8_t> request, std::uint32_t capacity)
    {
        // The loop copies the whole list, so a request must fit record.Request; the longest one
        // here has 12 bytes.
        std::size_t n = 0;
        for (std::uint8_t b : request)
            record.Request[n++] = b;
        record.RequestLength = static_cast<std::uint32_t>(n);
        record.ResponseLength = capacity;
        // Without an open interface the request cannot be transported.
        if (g_ipmi != nullptr)
            result = g_ipmi->IPMIRequest(&record);
        transported = result == ZLQIPMI_SUCCESS;
    }
    std::uint8_t cc() const { return record.Response[2]; }
    // Response data byte n: the n-th byte after the completion code.
    std::uint8_t data(std::size_t n) const { return 3 + n < sizeof record.Response ? record.Response[3 + n] : 0; }
    // Both tests are needed: in a record that was never filled the cleared code byte also reads
    // 0x00 and would pass for success.
    bool ok() const { return transported && cc() == 0x00; }
    // The text from data byte n to the first zero byte (the cleared record
    // always holds one after the answer).
    const char *text(std::size_t n) const { return reinterpret_cast<const char *>(&record.Response[3 + n]); }
    std::size_t text_length(std::size_t n) const
    {
        // For n = 2 the search starts at Response[5] and stops at the end of the buffer. 3 + n
        // must not exceed the buffer size, or this unsigned subtraction wraps round.
        const std::size_t room = sizeof record.Response - 3 - n;
        const void *end = std::memchr(&record.Response[3 + n], 0, room);
        return end != nullptr
                   ? static_cast<std::size_t>(static_cast<const std::uint8_t *>(end) - &record.Response[3 + n])
                   : room;
    }
};

// A malloc'd, zero-filled copy of the text; null when allocation fails.
char *malloc_copy(const char *text, std::size_t length)
{
    // The extra byte stays zero and ends the string, even when text_length found no zero byte and
    // returned all the room.
    char *copy = static_cast<char *>(std::calloc(length + 1, 1));
    if (copy != nullptr)
        std::memcpy(copy, text, length);
    return copy;
}

// Both product names come from this command and differ in the selector byte and the room asked
// for. Null means a failed exchange or no memory; an empty name comes back as an empty string.
char *query_product_name(std::uint8_t which, std::uint32_t capacity)
{
    Exchange ex({kNetfnOem, kCmdPersonalityModule, which, 0x00, 0x00, 0x00}, capacity);
    if (!ex.ok())
        return nullptr;
    return malloc_copy(ex.text(2), ex.text_length(2));
}

} // namespace

bool InitIPMILibrary() noexcept
{
    // A plain new could throw out of this noexcept function and end the process; a null pointer
    // goes on to the failure log instead. An object whose Initialize failed stays in g_ipmi until
    // it is released or initialised again.
    if (g_ipmi == nullptr)
        g_ipmi = new (std::nothrow) ZLQIPMIInterfaceImpl();
    if (g_ipmi != nullptr && g_ipmi->Initialize(static_cast<const _ZLQIPMIConfiguration *>(nullptr)) == 0)
        return true;
    // "Intialization": the misspelling is the system's own log text; keep it.
    BRAND_LOG(kLevelError, "InitIPMILibrary", "ZLQ IPMI Intialization Failed\n");
    return false;
}

int ReleaseIPMILibrary() noexcept
{
    if (g_ipmi != nullptr) {
        g_ipmi->Release();
        delete g_ipmi;
        // Null makes a second release do nothing and later exchanges fail as not transported,
        // instead of reaching a deleted object.
        g_ipmi = nullptr;
    }
    return 1;
}

bool send_kavlo_reset_cmd() noexcept
{
    BRAND_LOG(kLevelInfo, "send_kavlo_reset_cmd", "Entering send_kavlo_reset_cmd function");
    Exchange ex({kNetfnApp, kCmdColdReset}, 10);
    // The controller may answer a reset with any code; it is only recorded.
    if (ex.transported)
        BRAND_LOG(kLevelDebug, "send_kavlo_reset_cmd", "Cold reset completion code 0x%02X", ex.cc());
    // True means only that the request got through, even if the completion code refuses the reset.
    return ex.transported;
}

LockdownStatus getlockdownstatus() noexcept
{
    BRAND_LOG(kLevelInfo, "getlockdownstatus", "Entering getlockdownstatus function");
    Exchange ex({kNetfnOem, kCmdLockdown, 0x01, 0x29, 0x08, 0x00, 0x00, 0x00}, 32);
    if (ex.transported) {
        switch (ex.cc()) {
        case 0x00:
            // Any nonzero value of data byte 7, which is Response[10], becomes 1: 0x00 stores {0,
            // 0} and 0x02 stores {1, 0}.
            g_lockdown = {ex.data(7) != 0 ? 1u : 0u, 0};
            break;
        case 0x01:
        case 0x03:
        case 0x05:
        case 0xC1:
            // The state is unknown: counted as not locked, the code kept.
            g_lockdown = {0, ex.cc()};
            BRAND_LOG(kLevelDebug, "getlockdownstatus", "Lockdown query completion code 0x%02X", ex.cc());
            break;
        default:
            BRAND_LOG(kLevelDebug, "getlockdownstatus", "Lockdown query completion code 0x%02X", ex.cc());
            break;
        }
    }
    BRAND_LOG(kLevelInfo, "getlockdownstatus", "Exiting getlockdownstatus function");
    return g_lockdown;
}

// The result 0 covers a status byte of 0, the codes 0x01, 0x03 and 0xC1, and a request that did
// not get through, so a caller cannot tell these apart.
int GetPMStatus() noexcept
{
    BRAND_LOG(kLevelInfo, "GetPMStatus", "Entered GetPMStatus Command ");
    Exchange ex({kNetfnOem, kCmdPersonalityModule, 0x12, 0x00, 0x00, 0x00}, 32);
    if (!ex.transported)
        return 0;
    switch (ex.cc()) {
    case 0x00:
        // The status byte is passed on as it is; apply_pm_status files a value above 4 as a
        // subsystem failure.
        return ex.record.ResponseLength < 2 ? 0 : ex.data(2);
    case 0x01:
    case 0x03:
    case 0xC1:
        return 0;
    case 0x05:
        return 1;
    default:
        BRAND_LOG(kLevelDebug, "GetPMStatus", "Personality module status completion code 0x%02X", ex.cc());
        return -1;
    }
}

char *GetProductName() noexcept
{
    char *name = query_product_name(0x14, 22);
    // Null for %s is undefined in printf-style formatting, so a missing name is logged as a fixed
    // text.
    BRAND_LOG(kLevelDebug, "GetProductName", "Product Name is %s", name != nullptr ? name : "(null)");
    return name;
}

char *GetDefaultProductName() noexcept
{
    char *name = query_product_name(0x13, 23);
    BRAND_LOG(kLevelDebug, "GetDefaultProductName", "Default Product Name is %s", name != nullptr ? name : "(null)");
    return name;
}

char *GetDefaultSystemID() noexcept
{
    // Parameter selector 0xC9; the answer carries the revision and the
    // 16-bit system ID, so six bytes of room are asked for.
    Exchange ex({kNetfnApp, kCmdSystemInfoParameters, 0x00, 0xC9, 0x00, 0x00}, 6);
    if (!ex.ok())
        return nullptr;
    char text[5];
    // The low byte comes first: data bytes 0x3A and 0x0B give 0x0B3A and the text 0B3A. Two bytes
    // never need more than four digits, so text has room for them and the closing zero.
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(ex.data(1) | (ex.data(2) << 8)));
    char *id = malloc_copy(text, 4);
    if (id != nullptr)
        BRAND_LOG(kLevelDebug, "GetDefaultSystemID", "System ID is %s", id);
    return id;
}

bool check_is_system_Tarnex() noexcept
{
    Exchange ex({kNetfnOem, kCmdServerGeneration}, 9);
    if (!ex.ok())
        return false;
    const int generation = ex.data(5);
    BRAND_LOG(kLevelDebug, "check_is_system_Tarnex", "System Gen code = %d\n", generation);
    // Both ends count: 0x60 to 0x62, logged as 96 to 98, give true, while 0x63 gives false, as a
    // failed query does.
    return generation >= 0x60 && generation <= 0x62;
}

int EndSecureUpdate(const std::uint16_t *handle) noexcept
{
    BRAND_LOG(kLevelDebug, "EndSecureUpdate", "In SEBrandDetails::EndSecureUpdate Function");
    // A null handle is sent as 0. The value returned is the transport result alone; the completion
    // code is not looked at.
    const std::uint16_t h = handle != nullptr ? *handle : 0;
    return Exchange({kNetfnOem, kCmdSecureUpdate, 0x23, std::uint8_t(h & 0xFF), std::uint8_t(h >> 8), 0x00, 0x00, 0x00,
                     0x00},
                    32)
        .result;
}

int CloseMaserSession(const std::uint16_t *handle) noexcept
{
    BRAND_LOG(kLevelDebug, "CloseMaserSession", "In IPMIBrandDetails::CloseMaserSession Function");
    const std::uint16_t h = handle != nullptr ? *handle : 0;
    return Exchange({kNetfnOem, kCmdSecureUpdate, 0x01, std::uint8_t(h & 0xFF), std::uint8_t(h >> 8), 0x00, 0x00}, 5)
        .result;
}

int GetBrandInformationPath() noexcept
{
    constexpr const char *fn = "GetBrandInformationPath";
    Exchange ex({kNetfnOem, kCmdSecureUpdate, 0x21, 0xFA, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 32);
    if (!ex.transported)
        return 0;
    if (ex.cc() != 0x00) {
        BRAND_LOG(kLevelDebug, fn, "GetBrandInformationPath:Begin Secure Maser Update Command Failed");
        return 0;
    }
    if (ex.data(2) == 0 || ex.data(3) == 0)
        return 0;
    // The same byte order in which the two closing requests send the handle back: 0x34 and 0x12
    // make 0x1234.
    const auto handle = static_cast<std::uint16_t>(ex.data(2) | (ex.data(3) << 8));
    // Blocks the calling thread for three seconds before either closing request goes out.
    zlqipmi::SleepInMs(kMillisecondsBeforeEndingSession);
    const int ended = EndSecureUpdate(&handle);
    const int closed = CloseMaserSession(&handle);
    if (ended != 0 && closed != 0)
        BRAND_LOG(kLevelDebug, fn, "GetBrandInformationPath: EndMaserUpdate IPMIRequest Failed");
    else
        BRAND_LOG(kLevelDebug, fn, "GetBrandInformationPath: SecureMaserUpdate & EndMaserUpdate Successful");
    return 0;
}
