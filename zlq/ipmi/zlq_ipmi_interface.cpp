#include "zlq/ipmi/zlq_ipmi.h"

#include "zlq/ipmi/driver_manager.h"
#include "zlq/ipmi/ipmi_log.h"
#include "zlq/ipmi/ipmi_platform.h"
#include "zlq/ipmi/ipmi_seams.h"
#include "zlq/ipmi/ipmi_session.h"
#include "zlq/zlq_logger.h"

#include <atomic>

namespace {

// Live facade objects. The session handler and the library log belong to all
// of them: only the last one to go ends them, so that releasing one owner
// never pulls the session from under another.
std::atomic<int> gLiveFacades{0};

ZLQString Utf8(const char* text) { return ZLQString(text, ZLQString::ZLQ_ENCODING_UTF8); }

int InitializeCommon(ZLQIPMIInterfaceImpl& facade, const _ZLQIPMIConfiguration* configuration) {
    facade.InitializeZLQLogger();
    ZLQIPMI_INFO("Started Logging for ZLQIPMI Library");
    if (zlqipmi::DriversKnownUnavailable()) {
        ZLQIPMI_INFO("IPMI drivers were found unavailable earlier in this process");
        return ZLQIPMI_DRIVER_NOT_LOADABLE;
    }
    if (zlqipmi::DeviceKnownUnavailable()) {
        ZLQIPMI_INFO("The IPMI device could not be opened earlier in this process");
        return ZLQIPMI_INVALID_PARAMETER;
    }
    // A session is no clean-up: after a stop request none starts, and no
    // module is loaded for one.
    if (zlqipmi::StopRequested()) {
        ZLQIPMI_INFO("The program is stopping: no IPMI session is started");
        return ZLQIPMI_DRIVER_NOT_LOADABLE;
    }
    // The driver manager lives until this call returns, after the session
    // has opened the device: the modules it had to load are unloaded only
    // then (a kernel keeps a module whose device is open).
    DriverManager drivers;
    if (drivers.IsIPMIDriverAvailable() != 0) {
        // A load a stop request cut short says nothing of the host.
        if (!zlqipmi::StopRequested()) zlqipmi::RememberDriversUnavailable();
        return ZLQIPMI_DRIVER_NOT_LOADABLE;
    }
    ZLQIPMISessionHandler* handler = ZLQIPMISessionHandler::GetInstance();
    if (configuration) handler->SetApplicationDefaultConfiguration(configuration);
    ZLQIPMISession* session = handler->GetSession();
    if (session->Initialize(nullptr)) return ZLQIPMI_SUCCESS;
    zlqipmi::RememberDeviceUnavailable();
    return ZLQIPMI_INVALID_PARAMETER;
}

}  // namespace

ZLQIPMIInterfaceImpl::ZLQIPMIInterfaceImpl() { ++gLiveFacades; }

ZLQIPMIInterfaceImpl::~ZLQIPMIInterfaceImpl() {
    if (--gLiveFacades > 0) return;
    ZLQIPMI_INFO("ZLQIPMIInterfaceImpl::~ZLQIPMIInterfaceImpl() Entering");
    ZLQIPMISessionHandler::DestroyInstance();
    ZLQIPMI_INFO("ZLQIPMIInterfaceImpl::~ZLQIPMIInterfaceImpl() Leaving");
    ZLQLogger::Terminate();
}

void ZLQIPMIInterfaceImpl::InitializeZLQLogger() {
    if (!zlqipmi::DebugMarkerExists()) return;
    ZLQLoggingOptions options;
    options.SetApplicationName(Utf8("ZLQIPMILibrary"));
    options.SetNumberOfSupportedLevels(5);
    options.SetNumberOfLevelsToShowInUserLog(5);
    options.SetUserLogFile(ZLQFile(Utf8("zlqipmi.log")));
    options.SetInternalLogFile(ZLQFile(Utf8("zlqipmi_internal.log")));
    ZLQLogger::Initialize(options);
}

int ZLQIPMIInterfaceImpl::Initialize(const _ZLQIPMIConfiguration* configuration) {
    return InitializeCommon(*this, configuration);
}

int ZLQIPMIInterfaceImpl::Initialize(ZLQString configurationFileName) {
    ZLQIPMISessionHandler::GetInstance()->GetSession()->SetConfigurationFileName(configurationFileName);
    return InitializeCommon(*this, nullptr);
}

int ZLQIPMIInterfaceImpl::IPMIRequest(_ZLQIPMICommandData* command) {
    ZLQIPMI_INFO("ZLQIPMIInterfaceImpl::IPMIRequest() Entering");
    // A request must hold at least the network function and the command and
    // fit its array.
    if (!command || command->RequestLength < 2 || command->RequestLength > ZLQIPMI_MAX_REQUEST_LENGTH) {
        ZLQIPMI_INFO("Invalid parameter passed");
        return ZLQIPMI_INVALID_PARAMETER;
    }
    CZLQIPMICommandData wrapper(command);
    int result = ZLQIPMISessionHandler::GetInstance()->GetSession()->ProcessCommand(wrapper);
    ZLQIPMI_INFO("ZLQIPMIInterfaceImpl::IPMIRequest() Leaving");
    return result;
}

int ZLQIPMIInterfaceImpl::Release() {
    ZLQIPMI_INFO("ZLQIPMIInterfaceImpl::Release() Entering");
    ZLQIPMISessionHandler::GetInstance()->ReleaseSession();
    return 1;
}
