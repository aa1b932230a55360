/*
 * Controls the library's life cycle and builds its objects under one mutex. Initialize has to
 * succeed before the factories give anything but NotInitialized. Service factories work on a
 * validated copy of the connection; those for inventory and update first ask the update service
 * for the URLs their object is built with. The IPMI helper is shared and created on demand, and
 * Finalize deletes it, so an authentication method that reads its token through the helper must
 * not be used after that.
 */
#include "RedfishLib/KRVRedfishIFBuilder.h"

#include "RedfishLib/KRVAuthMethods.h"
#include "RedfishLib/KRVCurlCommon.h"
#include "RedfishLib/KRVImplRedfishServiceInfo.h"
#include "RedfishLib/KRVImplRedfishSoftwareInventory.h"
#include "RedfishLib/KRVImplRedfishSoftwareUpdate.h"
#include "RedfishLib/KRVImplRedfishSystemAction.h"
#include "RedfishLib/KRVImplRedfishSystemInfo.h"
#include "RedfishLib/KRVImplUsbnicInterface.h"
#include "RedfishLib/KRVOperationDeadline.h"
#include "RedfishLib/KRVRedfishHelpers.h"
#include "RedfishLib/KRVUsbnicIPMIHelper.h"
#include "cm_CMBaseUtils/platform/Logger.h"

#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>

namespace API_KRV_REDFISH {

namespace {
// Held for a whole factory call, network queries included, so factories run one after another. It
// is not recursive: code running inside a factory must not call another function that locks it.
std::mutex KRV_redfish_api_pthread_mutex;
bool libInitStatus = false;
UsbnicFactory g_usbnicFactory;

IKRVUsbnicInterface *makeUsbnic(KRVUsbnicIPMIHelper *helper)
{
    // An installed factory takes precedence; when it gives null, CreateUsbnicInterface reports
    // NoMemory.
    if (g_usbnicFactory)
        return g_usbnicFactory(helper);
    return new (std::nothrow) KRVImplUsbnicInterface(helper);
}
} // namespace

uint32_t Initialize(const KRVRedfishLibInitParam &param)
{
    std::lock_guard<std::mutex> lock(KRV_redfish_api_pthread_mutex);
    // A second call without Finalize in between is refused before the logger is touched, so the
    // log file stays the one first chosen.
    if (libInitStatus)
        return KRVCode::Generic;
    CLogger::GetInstance()->Initialize(param.logFileName);
    uint32_t r = KRVCurlCommon::LoadLibraryAPI();
    // Set only when the load gave 0; after a failure the factories keep refusing and Initialize
    // can be called again.
    if (r == 0)
        libInitStatus = true;
    return r;
}

uint32_t Finalize()
{
    std::lock_guard<std::mutex> lock(KRV_redfish_api_pthread_mutex);
    // Deleting is harmless when no helper was ever made; a later factory call creates a new one.
    KRVUsbnicIPMIHelper::Delete();
    libInitStatus = false;
    return 0;
}

bool validateKRVRedfishConnection(KRVRedfishConnection &connection)
{
    if (connection.socketInfo.host.empty())
        return false;
    addrinfo hints{};
    // Either address family will do; the first result of the lookup decides which one is recorded.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *found = nullptr;
    if (getaddrinfo(connection.socketInfo.host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    // The family has to be read before freeaddrinfo releases the list.
    int family = found->ai_family;
    freeaddrinfo(found);
    if (family != AF_INET && family != AF_INET6)
        return false;
    // Stored even when the missing method then makes the check fail, so a rejected record may
    // already have been changed.
    connection.socketInfo.addressFamily = family;
    return connection.authentication.method != nullptr;
}

uint32_t CreateRedfishBasicAuthIF(const std::string &user, const std::string &password,
                                  IKRVRedfishBasicAuthMethod **out)
{
    std::lock_guard<std::mutex> lock(KRV_redfish_api_pthread_mutex);
    uint32_t r = 0;
    IKRVRedfishBasicAuthMethod *made = nullptr;
    // The order of the tests picks the code: a library that is not initialised is reported ahead
    // of a null out. On failure *out is not written.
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
    // The helper must exist before GetIf() is used, hence the order. 0xC1 is IPMI's invalid
    // command, so the controller has no token command; other query failures still give a method
    // object, since the token is read only on GetOAuthToken. On an ESXi kernel the query is
    // skipped.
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
    // Create() returns at once when the helper exists, so repeated calls share one helper among
    // all interfaces.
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
    // Needs no Initialize, as the helper is made on demand. NoIpmiHelper comes back as 0xE00F in
    // the same int that carries a generation, so callers have to tell the two apart.
    if (!KRVUsbnicIPMIHelper::Create())
        return KRVCode::NoIpmiHelper;
    std::lock_guard<std::mutex> lock(KRV_redfish_api_pthread_mutex);
    KRVUsbnicIPMIHelper *helper = KRVUsbnicIPMIHelper::GetIf();
    // Create() ran before the lock was taken, so a Finalize on another thread may have deleted the
    // helper in between.
    if (helper == nullptr)
        return -1;
    int g = helper->GetSystemGeneration();
    KRV_LOG("Get Host SystemGeneration Ret Code = %d", g);
    return g;
}

namespace {

// The tests every service factory starts with; gives the validated copy.
uint32_t checkedCopy(const KRVRedfishConnection &connection, const void *out, KRVRedfishConnection &copy)
{
    // The caller holds the library mutex, which guards this flag.
    if (!libInitStatus)
        return KRVCode::NotInitialized;
    if (out == nullptr)
        return KRVCode::BadArgument;
    // Validation writes the address family, so it runs on the copy and leaves the caller's record
    // alone. The method and readiness pointers in the copy still refer to the caller's objects.
    copy = connection;
    return validateKRVRedfishConnection(copy) ? 0 : KRVCode::BadArgument;
}

std::unique_ptr<KRVImplRedfishServiceInfo> createRedfishServiceInfoIF(const KRVRedfishConnection &connection)
{
    std::unique_ptr<KRVImplRedfishServiceInfo> made(
        new (std::nothrow) KRVImplRedfishServiceInfo(REDFISH_V1_UPDATESERVICE_ROOT_URL, connection));
    if (!made)
        KRV_LOG("createRedfishServiceInfoIF Failed");
    return made;
}

} // namespace

uint32_t CreateRedfishSystemInfoIF(const KRVRedfishConnection &connection, IKRVRedfishSystemInfo **out)
{
    std::lock_guard<std::mutex> lock(KRV_redfish_api_pthread_mutex);
    KRVRedfishConnection copy;
    uint32_t r = checkedCopy(connection, out, copy);
    // The new pointer goes straight into *out, so running out of memory leaves null there; the
    // factories that use a local pointer leave *out untouched instead.
    if (r == 0) {
        *out = new (std::nothrow) KRVImplRedfishSystemInfo(copy);
        if (*out == nullptr)
            r = KRVCode::NoMemory;
    }
    KRV_LOG("CreateRedfishSystemInfoIF Ret Code = %d", r);
    return r;
}

uint32_t CreateRedfishInventoryIF(const KRVRedfishConnection &connection, IKRVRedfishSoftwareInventory **out)
{
    std::lock_guard<std::mutex> lock(KRV_redfish_api_pthread_mutex);
    KRVOperationDeadline deadline; // the service query, one operation with the factory
    KRVRedfishConnection copy;
    uint32_t r = checkedCopy(connection, out, copy);
    std::string inventory;
    if (r == 0) {
        // The service object lives only for this block; the URL is copied out of it, and an empty
        // one ends in MissingUrl.
        auto service = createRedfishServiceInfoIF(copy);
        if (!service)
            r = KRVCode::NoMemory;
        else if ((inventory = service->GetInventoryURL()).empty())
            r = KRVCode::MissingUrl;
    }
    if (r == 0) {
        IKRVRedfishSoftwareInventory *made = new (std::nothrow) KRVImplRedfishSoftwareInventory(copy, inventory);
        if (made == nullptr)
            r = KRVCode::NoMemory;
        else
            *out = made;
    }
    KRV_LOG("CreateRedfishInventoryIF Ret Code = %d", r);
    return r;
}

uint32_t CreateRedfishUpdateIF(const KRVRedfishConnection &connection, IKRVRedfishSoftwareUpdate **out)
{
    std::lock_guard<std::mutex> lock(KRV_redfish_api_pthread_mutex);
    KRV_LOG("localCreateRedfishUpdateIF start");
    KRVOperationDeadline deadline; // the four service queries are one operation
    KRVRedfishConnection copy;
    uint32_t r = checkedCopy(connection, out, copy);
    std::string inventory, install, upload, rollback;
    if (r == 0) {
        auto service = createRedfishServiceInfoIF(copy);
        if (!service) {
            r = KRVCode::NoMemory;
        } else {
            inventory = service->GetInventoryURL();
            install = service->GetInstallURL();
            upload = service->GetUploadURL();
            rollback = service->GetRollbackKavloTarnexURL();
            // The rollback URL may be empty: the update object is built all the same, while any of
            // the other three missing ends the call.
            if (inventory.empty() || install.empty() || upload.empty())
                r = KRVCode::MissingUrl;
        }
    }
    if (r == 0) {
        auto *made = new (std::nothrow) KRVImplRedfishSoftwareUpdate(copy, inventory, install, upload, rollback);
        if (made == nullptr) {
            r = KRVCode::NoMemory;
        } else {
            made->PrintMemberVariable();
            KRV_LOG("localCreateRedfishUpdateIF  \n inventoryURL= %s \n installURL=%s \n uploadURL=%s",
                    inventory.c_str(), install.c_str(), upload.c_str());
            if (!rollback.empty())
                KRV_LOG("localCreateRedfishUpdateIF  \n RollbackURL= %s \n ", rollback.c_str());
            *out = made;
        }
    }
    KRV_LOG("CreateRedfishUpdateIF Ret Code = %d", r);
    return r;
}

uint32_t CreateRedfishSystemActionIF(const KRVRedfishConnection &connection, IKRVRedfishSystemAction **out)
{
    std::lock_guard<std::mutex> lock(KRV_redfish_api_pthread_mutex);
    KRVRedfishConnection copy;
    uint32_t r = checkedCopy(connection, out, copy);
    // No URL is asked from the update service here, so this factory opens no operation deadline.
    if (r == 0) {
        IKRVRedfishSystemAction *made = new (std::nothrow) KRVImplRedfishSystemAction(copy);
        if (made == nullptr)
            r = KRVCode::NoMemory;
        else
            *out = made;
    }
    return r;
}

IKRVUsbnicInterface *NewUsbnicInterface(KRVUsbnicIPMIHelper *helper)
{
    return makeUsbnic(helper);
}

void SetUsbnicFactory(UsbnicFactory factory)
{
    // Takes no lock, so a factory has to be installed before other threads start creating
    // interfaces.
    g_usbnicFactory = std::move(factory);
}

} // namespace API_KRV_REDFISH

// Nothing is cached here: each call has the helper read the token from the controller again. An
// empty text means that there is no helper or that the read failed.
std::string KRVImplRedfishOAuthMethod::GetOAuthToken()
{
    return m_helper != nullptr ? m_helper->GetOAuthToken() : std::string();
}
