#include "RedfishLib/KRVRedfishIFBuilder.h"

#include "RedfishLib/KRVAuthMethods.h"
#include "RedfishLib/KRVCurlCommon.h"
#include "RedfishLib/KRVImplUsbnicInterface.h"
#include "RedfishLib/KRVRedfishHelpers.h"
#include "RedfishLib/KRVUsbnicIPMIHelper.h"
#include "cm_CMBaseUtils/platform/Logger.h"

#include <netdb.h>
#include <sys/socket.h>

#include <mutex>

namespace API_KRV_REDFISH {

namespace {
std::mutex KRV_redfish_api_pthread_mutex;
bool libInitStatus = false;
UsbnicFactory g_usbnicFactory;

IKRVUsbnicInterface *makeUsbnic(KRVUsbnicIPMIHelper *helper)
{
    if (g_usbnicFactory)
        return g_usbnicFactory(helper);
    return new (std::nothrow) KRVImplUsbnicInterface(helper);
}
} // namespace

uint32_t Initialize(const KRVRedfishLibInitParam &param)
{
    std::lock_guard<std::mutex> lock(KRV_redfish_api_pthread_mutex);
    if (libInitStatus)
        return KRVCode::Generic;
    CLogger::GetInstance()->Initialize(param.logFileName);
    uint32_t r = KRVCurlCommon::LoadLibraryAPI();
    if (r == 0)
        libInitStatus = true;
    return r;
}

uint32_t Finalize()
{
    std::lock_guard<std::mutex> lock(KRV_redfish_api_pthread_mutex);
    KRVUsbnicIPMIHelper::Delete();
    libInitStatus = false;
    return 0;
}

bool validateKRVRedfishConnection(KRVRedfishConnection &connection)
{
    if (connection.socketInfo.host.empty())
        return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *found = nullptr;
    if (getaddrinfo(connection.socketInfo.host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    int family = found->ai_family;
    freeaddrinfo(found);
    if (family != AF_INET && family != AF_INET6)
        return false;
    connection.socketInfo.addressFamily = family;
    return connection.authentication.method != nullptr;
}

uint32_t CreateRedfishBasicAuthIF(const std::string &user, const std::string &password,
                                  IKRVRedfishBasicAuthMethod **out)
{
    std::lock_guard<std::mutex> lock(KRV_redfish_api_pthread_mutex);
    uint32_t r = 0;
    IKRVRedfishBasicAuthMethod *made = nullptr;
    if (!libInitStatus)
        r = KRVCode::NotInitialized;
    else if (out == nullptr)
        r = KRVCode::BadArgument;
    else if ((made = new (std::nothrow) KRVImplRedfishBasicAuthMethod(user, password)) == nullptr)
        r = KRVCode::NoMemory;
    else
        *out = made;
    KRV_LOG("CreateRedfishBasicAuthIF Ret Code = %d", r);
    return r;
}

uint32_t CreateRedfishOAuthAuthIF(IKRVRedfishOAuthMethod **out)
{
    std::lock_guard<std::mutex> lock(KRV_redfish_api_pthread_mutex);
    uint32_t r = 0;
    IKRVRedfishOAuthMethod *made = nullptr;
    unsigned short length = 0;
    if (!libInitStatus)
        r = KRVCode::NotInitialized;
    else if (out == nullptr)
        r = KRVCode::BadArgument;
    else if (!KRVUsbnicIPMIHelper::Create())
        r = KRVCode::NoIpmiHelper;
    else if (!KRVSingletonQueryHostOS::GetInstance()->IsESXiKernel() &&
             KRVUsbnicIPMIHelper::GetIf()->GetOAuthTokenLength(&length) == 0xC1)
        r = KRVCode::NoBearerToken;
    else if ((made = new (std::nothrow) KRVImplRedfishOAuthMethod(KRVUsbnicIPMIHelper::GetIf())) == nullptr)
        r = KRVCode::NoMemory;
    else
        *out = made;
    KRV_LOG("CreateRedfishOAuthAuthIF Ret Code = %d", r);
    return r;
}

uint32_t CreateUsbnicInterface(IKRVUsbnicInterface **out)
{
    std::lock_guard<std::mutex> lock(KRV_redfish_api_pthread_mutex);
    uint32_t r = 0;
    IKRVUsbnicInterface *made = nullptr;
    if (!libInitStatus)
        r = KRVCode::NotInitialized;
    else if (out == nullptr)
        r = KRVCode::BadArgument;
    else if (!KRVUsbnicIPMIHelper::Create())
        r = KRVCode::NoIpmiHelper;
    else if ((made = makeUsbnic(KRVUsbnicIPMIHelper::GetIf())) == nullptr)
        r = KRVCode::NoMemory;
    else
        *out = made;
    KRV_LOG("CreateUsbnicInterface Ret Code = %d", r);
    return r;
}

int GetSystemGeneration()
{
    if (!KRVUsbnicIPMIHelper::Create())
        return KRVCode::NoIpmiHelper;
    std::lock_guard<std::mutex> lock(KRV_redfish_api_pthread_mutex);
    KRVUsbnicIPMIHelper *helper = KRVUsbnicIPMIHelper::GetIf();
    if (helper == nullptr)
        return -1;
    int g = helper->GetSystemGeneration();
    KRV_LOG("Get Host SystemGeneration Ret Code = %d", g);
    return g;
}

void SetUsbnicFactory(UsbnicFactory factory)
{
    g_usbnicFactory = std::move(factory);
}

} // namespace API_KRV_REDFISH

std::string KRVImplRedfishOAuthMethod::GetOAuthToken()
{
    return m_helper != nullptr ? m_helper->GetOAuthToken() : std::string();
}
