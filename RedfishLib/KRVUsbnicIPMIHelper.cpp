/*
 * Exchanges raw IPMI commands with the controller through one shared helper. A command method
 * hands its bytes to send(), reads the answer at fixed offsets and in general returns the
 * completion code, 0 being success. Some calls feed later ones: GetNICStatusTarnex stores the
 * address and subnet that SetIPandPTModeTarnex sends back, and GetConnectedBMC stores the type by
 * which KavloAvailable picks its status command. A token read announces the client, asks for the
 * length, then collects the token in pieces.
 */
#include "RedfishLib/KRVUsbnicIPMIHelper.h"

#include "RedfishLib/KRVRedfishConstants.h"
#include "RedfishLib/KRVRedfishHelpers.h"
#include "zlq/ipmi/zlq_ipmi.h"

#include <strings.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

// Keeps two threads in Create() from building two helpers. GetIf() and Delete() do not take it, so
// Delete() must not run while another thread still uses the helper.
std::mutex KRV_ipmi_instance_api_pthread_mutex;
KRVUsbnicIPMIHelper *m_pself = nullptr;

uint8_t lo(unsigned v)
{
    return static_cast<uint8_t>(v & 0xFF);
}
uint8_t hi(unsigned v)
{
    return static_cast<uint8_t>((v >> 8) & 0xFF);
}

} // namespace

KRVUsbnicIPMIHelper::KRVUsbnicIPMIHelper(ZLQIPMIInterfaceImpl *ipmi) : m_ipmi(ipmi) {}

KRVUsbnicIPMIHelper::~KRVUsbnicIPMIHelper() = default;

bool KRVUsbnicIPMIHelper::Create()
{
    std::lock_guard<std::mutex> lock(KRV_ipmi_instance_api_pthread_mutex);
    if (m_pself != nullptr)
        return true;
    // The local owner frees the interface when initialisation or the helper's allocation fails.
    // m_pself then stays null and a later call tries again.
    auto ipmi = std::unique_ptr<ZLQIPMIInterfaceImpl>(new (std::nothrow) ZLQIPMIInterfaceImpl());
    if (!ipmi || ipmi->Initialize(static_cast<const _ZLQIPMIConfiguration *>(nullptr)) != 0)
        return false;
    m_pself = new (std::nothrow) KRVUsbnicIPMIHelper(ipmi.get());
    if (m_pself == nullptr)
        return false;
    static_cast<void>(ipmi.release()); // the helper owns it now
    return true;
}

KRVUsbnicIPMIHelper *KRVUsbnicIPMIHelper::GetIf()
{
    return m_pself;
}

void KRVUsbnicIPMIHelper::Delete()
{
    delete m_pself;
    m_pself = nullptr;
}

KRVUsbnicIPMIHelper::Answer KRVUsbnicIPMIHelper::send(uint8_t netfn, uint8_t cmd, const std::vector<uint8_t> &data,
                                                      uint32_t capacity)
{
    _ZLQIPMICommandData record;
    std::memset(&record, 0, sizeof record);
    // The length includes the two bytes for netfn and command: seven data bytes make 9. The data
    // must fit the request buffer behind those two.
    record.RequestLength = static_cast<uint32_t>(2 + data.size());
    record.ResponseLength = capacity;
    record.Request[0] = netfn;
    record.Request[1] = cmd;
    if (!data.empty()) // an empty vector may hand out a null pointer
        std::memcpy(record.Request + 2, data.data(), data.size());
    Answer answer;
    // Without transport the answer keeps its defaults; transported is what sets this case apart
    // from an error code sent by the controller.
    if (m_ipmi->IPMIRequest(&record) != 0)
        return answer;
    answer.transported = true;
    answer.result = record.Response[2];
    // Byte 2 is the completion code and the data start at byte 3. Raising the length to at least 3
    // makes a shorter answer give empty data instead of a reversed range; the upper limit keeps
    // the copy inside the buffer.
    uint32_t length = record.ResponseLength > 3 ? record.ResponseLength : 3;
    if (length > ZLQIPMI_RESPONSE_BUFFER_SIZE)
        length = ZLQIPMI_RESPONSE_BUFFER_SIZE;
    answer.data.assign(record.Response + 3, record.Response + length);
    return answer;
}

int KRVUsbnicIPMIHelper::GetNICStatus(bool *enabled)
{
    Answer a = send(0x30, 0xCF, {0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00}, 12);
    // On failure *enabled keeps its old value, so callers should initialise it. Three status
    // values count as off, all others as on.
    if (a.result == 0 && enabled != nullptr) {
        uint8_t s = a.byte(7);
        *enabled = s != 0x00 && s != 0xFF && s != 0x40;
    }
    KRV_LOG("GetNICStatus Ret value = %d", a.result);
    return a.result;
}

int KRVUsbnicIPMIHelper::GetNICStatusTarnex(bool *enabled)
{
    Answer a = send(0x30, 0xCF, {0x01, 0x02, 0x1E, 0x00, 0x00, 0x00, 0x01}, 38);
    if (a.result == 0) {
        if (enabled != nullptr)
            *enabled = a.byte(7) == 0x01;
        // Cleared first, so that the fallback below leaves zeros behind its four bytes and not the
        // rest of an earlier address.
        std::memset(m_address, 0, sizeof m_address);
        std::memset(m_subnet, 0, sizeof m_subnet);
        // A nonzero first byte is taken to mean that the controller reported an address.
        if (a.byte(9) != 0) {
            for (size_t i = 0; i < 16; ++i)
                m_address[i] = a.byte(9 + i);
            for (size_t i = 0; i < 4; ++i)
                m_subnet[i] = a.byte(31 + i);
        } else {
            const uint8_t fallback[4] = {0xA9, 0xFE, 0x01, 0x01};
            std::memcpy(m_address, fallback, sizeof fallback);
        }
        std::string text;
        GetNICIpAddr_Tarnex(&text);
        KRV_LOG("USB PT IP [%s]", text.c_str());
        KRV_LOG("USB PT subnet IP [%d.%d.%d.%d]", m_subnet[0], m_subnet[1], m_subnet[2], m_subnet[3]);
    }
    KRV_LOG("GetNICStatusTarnex Ret value = %d", a.result);
    return a.result;
}

int KRVUsbnicIPMIHelper::GetNICPort(int *port)
{
    // The enterprise number fills three bytes, lowest first, as IPMI's OEM commands expect.
    const uint32_t iana = KRVConst::kEnterpriseNumber;
    Answer a =
        send(0x2E, 0x02,
             {lo(iana), hi(iana), static_cast<uint8_t>((iana >> 16) & 0xFF), 0x00, 0x0C, 0x00, 0x00, 0x00, 0xFF}, 32);
    // The low byte comes first: 0xBB followed by 0x01 gives 443. A failed command sets the port to
    // 0.
    if (port != nullptr)
        *port = a.result == 0 ? (a.byte(20) | (a.byte(21) << 8)) : 0;
    KRV_LOG("GetNICPort Ret value = %d", a.result);
    return a.result;
}

int KRVUsbnicIPMIHelper::GetNICIpAddrLength(int *length)
{
    Answer a = send(0x30, 0xD6, {0x01, 0x00, 0x01, 0x00, 0x00, 0x00}, 9);
    // Here the high byte comes first, the reverse of GetNICPort: 0x00 followed by 0x0B gives 11.
    int value = a.result == 0 ? ((a.byte(4) << 8) | a.byte(5)) : 0;
    if (length != nullptr)
        *length = value;
    KRV_LOG("GetNICIpAddrLength u32DataLength = %d", value);
    KRV_LOG("GetNICIpAddrLength Ret value = %d", a.result);
    return a.result;
}

int KRVUsbnicIPMIHelper::GetNICIpAddr(std::string *address)
{
    int length = 0;
    // The length is asked first because it goes into the second request and sets the size of its
    // answer.
    int r = GetNICIpAddrLength(&length);
    if (r != 0)
        return r;
    Answer a = send(0x30, 0xD6, {0x01, 0x00, lo(length), hi(length), 0x00, 0x00}, static_cast<uint32_t>(length + 9));
    if (a.result == 0 && address != nullptr) {
        std::string text;
        // The text ends at the announced length, at the end of the data or at a zero byte,
        // whichever comes first.
        for (int i = 0; i < length && 7 + static_cast<size_t>(i) < a.data.size(); ++i) {
            char c = static_cast<char>(a.data[7 + i]);
            if (c == '\0')
                break;
            text += c;
        }
        *address = text;
    }
    KRV_LOG("GetNICIpAddr Ret value = %d", a.result);
    return a.result;
}

int KRVUsbnicIPMIHelper::GetNICIpAddr_Tarnex(std::string *address)
{
    // Sends nothing: it prints the stored address as eight groups of four digits, zeros not
    // shortened. That is 39 characters, which fit the buffer.
    char buffer[48];
    const uint8_t *b = m_address;
    std::snprintf(buffer, sizeof buffer, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    if (address != nullptr)
        *address = buffer;
    return 0;
}

int KRVUsbnicIPMIHelper::SetIPandPTMode(bool enable)
{
    Answer a =
        send(0x30, 0xCF, {0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x2A, 0x00, 0x00, uint8_t(enable ? 0x15 : 0x00)}, 8);
    KRV_LOG("SetIPandPTMode Ret value = %d", a.result);
    return a.result;
}

int KRVUsbnicIPMIHelper::SetIPandPTModeTarnex(bool enable)
{
    std::vector<uint8_t> data = {0x00, 0x02, 0x18, 0x00, 0x00, 0x00, 0x18, 0x00, 0x01, uint8_t(enable ? 0x01 : 0x00)};
    // The stored address and subnet bring the request to 30 bytes. They come from the last
    // successful GetNICStatusTarnex, so that call has to precede this one.
    data.insert(data.end(), m_address, m_address + 16);
    data.insert(data.end(), m_subnet, m_subnet + 4);
    Answer a = send(0x30, 0xCF, data, 8);
    KRV_LOG("SetIPandPTModeTarnex Ret value = %d", a.result);
    return a.result;
}

// The address-text commands: 16 text bytes from data byte 6 on, zero padded.
int KRVUsbnicIPMIHelper::sendText(uint8_t subfamily, uint8_t selector, const std::string &text, const char *logText)
{
    std::vector<uint8_t> data = {0x00, subfamily, 0x10, 0x00, selector, 0x00};
    data.resize(22, 0);
    // Longer text is cut silently, and one of exactly 16 characters goes out without a closing
    // zero.
    for (size_t i = 0; i < text.size() && i < 16; ++i)
        data[6 + i] = static_cast<uint8_t>(text[i]);
    Answer a = send(0x30, 0xCF, data, 8);
    KRV_LOG("%s Ret value = %d", logText, a.result);
    return a.result;
}

int KRVUsbnicIPMIHelper::SetKavloIPAddr(const std::string &text)
{
    // Empty text changes the selector as well as sending sixteen zero bytes.
    return sendText(0x00, text.empty() ? 0x10 : 0x04, text, "SetKavloIPAddr");
}

int KRVUsbnicIPMIHelper::SetKavloIPAddrTarnex(const std::string &text)
{
    return sendText(0x02, text.empty() ? 0x10 : 0x04, text, "SetKavloIPAddrTarnex");
}

int KRVUsbnicIPMIHelper::SetHostIPAddr(const std::string &text)
{
    return sendText(0x00, 0x14, text, "SetHostIPAddr");
}

int KRVUsbnicIPMIHelper::SetHostIPAddrTarnex(const std::string &text)
{
    return sendText(0x02, 0x14, text, "SetHostIPAddrTarnex");
}

int KRVUsbnicIPMIHelper::SetIPSubnetAddr()
{
    Answer a = send(0x30, 0xCF, {0x00, 0x00, 0x04, 0x00, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00}, 8);
    KRV_LOG("SetIPSubnetAddr Ret value = %d", a.result);
    return a.result;
}

int KRVUsbnicIPMIHelper::SetIPSubnetAddrTarnex()
{
    Answer a = send(0x30, 0xCF, {0x00, 0x02, 0x04, 0x00, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00}, 8);
    KRV_LOG("SetIPSubnetAddrTarnex Ret value = %d", a.result);
    return a.result;
}

int KRVUsbnicIPMIHelper::SetVLANId()
{
    Answer a = send(0x30, 0xCF, {0x00, 0x00, 0x02, 0x00, 0x28, 0x00, 0x00, 0x00}, 8);
    KRV_LOG("SetVLANId Ret value = %d", a.result);
    return a.result;
}

int KRVUsbnicIPMIHelper::setDataForOAuth()
{
    // readToken sends this ahead of each length query. The tag's characters follow the fixed
    // bytes, then the client value, low byte first.
    std::vector<uint8_t> data = {0x00, 0x06, 0x08, 0x00, 0x00, 0x00, 0x08, 0x00};
    for (char c : KRVConst::kOAuthClientTag)
        data.push_back(static_cast<uint8_t>(c));
    data.push_back(lo(KRVConst::kOAuthClientValue));
    data.push_back(hi(KRVConst::kOAuthClientValue));
    Answer a = send(0x30, 0xD6, data, 8);
    KRV_LOG("SetDataForOAuth Ret Value = %d", a.result);
    return a.result;
}

int KRVUsbnicIPMIHelper::GetOAuthTokenLength(unsigned short *length)
{
    Answer a = send(0x30, 0xD6, {0x01, 0x06, 0x02, 0x00, 0x00, 0x00}, 10);
    int result = a.result;
    unsigned value = 0;
    if (result == 0) {
        // The low byte comes first and the count includes two leading bytes that are not token:
        // 0x22 and 0x01 give 290, so the token has 288. A count of 2 or less means no token and
        // turns a successful command into result 1.
        value = a.byte(5) | (a.byte(6) << 8);
        if (value > 2) {
            value -= 2;
        } else {
            result = 1;
            if (length != nullptr)
                *length = 0;
        }
        if (result == 0 && length != nullptr)
            *length = static_cast<unsigned short>(value);
    }
    KRV_LOG("Payload Len = %d", static_cast<int>(value));
    KRV_LOG("GetOAuthTokenLength Ret Value = %d", result);
    return result;
}

std::string KRVUsbnicIPMIHelper::getOAuthPart(unsigned offset, unsigned length)
{
    // The 8 extra bytes cover the three up to the completion code and the five data bytes ahead of
    // the piece.
    Answer a = send(0x30, 0xD6, {0x01, 0x06, lo(length), hi(length), lo(offset), hi(offset)}, length + 8);
    std::string piece;
    if (a.result != 0)
        return piece;
    // A zero byte ends the piece early; readToken notices that by the total length, or at once
    // when the piece is empty.
    for (unsigned i = 0; i < length && 5 + static_cast<size_t>(i) < a.data.size(); ++i) {
        char c = static_cast<char>(a.data[5 + i]);
        if (c == '\0')
            break;
        piece += c;
    }
    return piece;
}

bool KRVUsbnicIPMIHelper::readToken(std::string &token)
{
    token.clear();
    unsigned short length = 0;
    if (setDataForOAuth() != 0 || GetOAuthTokenLength(&length) != 0)
        return false;
    // Offset 2 skips the two leading bytes that GetOAuthTokenLength subtracted. If the request
    // size were 100, a token of 250 would come as 100, 100 and 50 bytes from offsets 2, 102 and
    // 202.
    unsigned offset = 2;
    unsigned remaining = length;
    while (remaining > 0) {
        unsigned n = remaining < OAUTH_REQUEST_LEN ? remaining : OAUTH_REQUEST_LEN;
        std::string piece = getOAuthPart(offset, n);
        if (piece.empty()) {
            token.clear();
            return false;
        }
        token += piece;
        // Advances by what was asked, not by what arrived. A short piece therefore leaves a gap,
        // which the length test after the loop turns into a failed read.
        offset += n;
        remaining -= n;
    }
    if (!UsableBearerToken(token, length)) {
        token.clear();
        KRV_LOG("The bearer token the controller handed out is not usable; the token read failed");
        return false;
    }
    return true;
}

// A token goes into a header line as it is: only visible ASCII, and exactly
// as long as announced (a zero byte would have cut a piece short).
bool KRVUsbnicIPMIHelper::UsableBearerToken(const std::string &token, size_t announcedLength)
{
    if (token.size() != announcedLength)
        return false;
    // The range leaves out blank, CR and LF, which could split or end the header line. An empty
    // token would pass here, but readToken does not get this far with a length of 0.
    return std::all_of(token.begin(), token.end(), [](char c) {
        unsigned char u = static_cast<unsigned char>(c);
        return u >= 0x21 && u <= 0x7E;
    });
}

std::string KRVUsbnicIPMIHelper::GetOAuthToken()
{
    std::string token;
    int result = 1;
    // Up to five complete reads without a pause between them; each begins again with
    // setDataForOAuth, so no pieces are carried over from a failed try.
    for (int attempt = 0; attempt < 5 && result != 0; ++attempt)
        result = readToken(token) ? 0 : 1;
    KRV_LOG("GetOAuthToken Ret Value = %d", result);
    return result == 0 ? token : std::string();
}

int KRVUsbnicIPMIHelper::GetLockDownStatus(bool *locked)
{
    Answer a = send(0x30, 0xD0, {0x01, 0x29, 0x08, 0x00, 0x00, 0x00}, 32);
    // A failed query reports not locked, so the return value must be checked before *locked is
    // believed.
    if (locked != nullptr)
        *locked = a.result == 0 && a.byte(7) != 0;
    KRV_LOG("GetLockDownStatus Ret Value = %d", a.result);
    return a.result;
}

int KRVUsbnicIPMIHelper::GetConnectedBMC(KRV_BMC_TYPES &type)
{
    Answer a = send(0x30, 0xA2, {0x10, 0x00, 0x00, 0x00, 0x00, 0x00}, 32);
    // Without an answer neither type nor m_bmcType changes.
    if (!a.transported)
        return 1;
    // 0xC1 is IPMI's invalid command, by which OpenBMC is recognised. Any other code, even an
    // error, counts as Kavlo.
    if (a.result == 0xC1) {
        type = KRV_BMC_OPENBMC;
        KRV_LOG("Connected to OpenBMC.");
    } else {
        type = KRV_BMC_KAVLO;
        KRV_LOG("Connected to Kavlo.");
    }
    m_bmcType = type;
    return 0;
}

int KRVUsbnicIPMIHelper::GetSystemGeneration()
{
    KRV_LOG("Entering GetSystemGeneration");
    Answer a = send(0x30, 0xBD, {}, 32);
    // The returned value is then the answer's result and not a generation, and m_generation keeps
    // its last value. A controller that answers with an error gives 0 instead.
    if (!a.transported)
        return a.result;
    KRV_LOG("IPMI sys gen response value = 0x%x", a.result);
    if (a.result != 0) {
        KRV_LOG("Get System Generation Failed");
        m_generation = 0;
        return m_generation;
    }
    uint8_t g = a.byte(5);
    // The order matters: the named ranges are tested before the open-ended g <= 0x15. So 0x61
    // gives 6, 0x0F to 0x15 give 1, and what is left, such as 0x20 or 0x53, gives 2.
    if (g <= 0x0E) {
        m_generation = 0;
        KRV_LOG("It is a pre Anwick system");
    } else if (g >= 0x60 && g <= 0x62) {
        m_generation = 6;
        KRV_LOG("It is a Tarnex system");
    } else if (g >= 0x50 && g <= 0x52) {
        m_generation = 5;
        KRV_LOG("It is a Fernoth system");
    } else if (g >= 0x40 && g <= 0x42) {
        m_generation = 4;
        KRV_LOG("It is a Dimrow system");
    } else if (g >= 0x30 && g <= 0x32) {
        m_generation = 3;
        KRV_LOG("It is a Cashet system");
    } else if (g <= 0x15) {
        m_generation = 1;
    } else {
        m_generation = 2;
        KRV_LOG("Borlin or Borlin Plus System");
    }
    return m_generation;
}

// A controller that does not answer at all (transport failure) is not
// available: it is still resetting.
bool KRVUsbnicIPMIHelper::KavloAvailable()
{
    int generation = GetSystemGeneration();
    bool enabled = false;
    // The Tarnex status command is used only for a Kavlo controller above generation 5. It also
    // refreshes the stored address and subnet when it succeeds.
    int r = (m_bmcType == KRV_BMC_KAVLO && generation > 5) ? GetNICStatusTarnex(&enabled) : GetNICStatus(&enabled);
    // In IPMI 0xC0 means busy, 0xCE no response available, 0xD5 not possible in the present state
    // and 0xFF an unspecified error. Other error codes, 0xC1 for one, still show a controller that
    // is up.
    return !(r == 1 || r == 0xC0 || r == 0xCE || r == 0xD5 || r == 0xFF);
}

namespace {
std::string g_kernelNameForTest;
bool g_hostAsked = false;
} // namespace

KRVSingletonQueryHostOS *KRVSingletonQueryHostOS::GetInstance()
{
    static KRVSingletonQueryHostOS instance;
    return &instance;
}

bool KRVSingletonQueryHostOS::IsESXiKernel()
{
    // The answer is worked out once and then kept, even if uname fails, in which case the host
    // counts as not ESXi.
    if (g_hostAsked)
        return m_isVmkernel;
    g_hostAsked = true;
    std::string name = g_kernelNameForTest;
    struct utsname u {};
    // uname is asked only when no test name is set; the comparison that follows ignores case.
    if (name.empty() && ::uname(&u) == 0)
        name = u.sysname;
    if (strcasecmp(name.c_str(), "VMkernel") == 0)
        m_isVmkernel = true;
    return m_isVmkernel;
}

void KRVSingletonQueryHostOS::SetKernelNameForTest(const std::string &name)
{
    // The three values are reset together. IsESXiKernel only ever sets m_isVmkernel to true, so
    // without clearing it an earlier VMkernel answer would survive a new name. An empty name
    // brings uname back.
    g_kernelNameForTest = name;
    g_hostAsked = false;
    GetInstance()->m_isVmkernel = false;
}
