/*
 * Gives each calling thread its own IPMI session and sends its commands through that session's
 * processor. The handler singleton keeps the sessions in a map keyed by thread id and supplies the
 * default settings. A session opens its device at the first Initialize or ProcessCommand, taking
 * the handler's defaults first and then the settings file or, without one, the caller's settings.
 * One lock guards the map and the creation and destruction of the handler.
 */
#include "zlq/ipmi/ipmi_session.h"

#include "zlq/ipmi/ipmi_log.h"

#include <pthread.h>

#include <cstring>

namespace {
// Copied into the handler when it is built, and in force until SetApplicationDefaultConfiguration
// replaces it.
constexpr _ZLQIPMIConfiguration kBuiltInDefault{60, 5, 5, 50, 0, 0};
}

ZLQIPMIXMLConfig ZLQIPMISession::mIPMIXMLConfig(ZLQString("ZLQIPMIConfig.xml", ZLQString::ZLQ_ENCODING_UTF8));
std::atomic<ZLQIPMISessionHandler*> ZLQIPMISessionHandler::mInstance{nullptr};

// ---- session ----

ZLQIPMISession::ZLQIPMISession() {
    ZLQIPMI_INFO("ZLQIPMISession::ZLQIPMISession() Entering");
    // Zero-filled, so Configuration() is not null even before Initialize.
    mConfiguration = new _ZLQIPMIConfiguration{};
    ZLQIPMI_INFO("ZLQIPMISession::ZLQIPMISession() Leaving");
}

ZLQIPMISession::~ZLQIPMISession() {
    ZLQIPMI_INFO("ZLQIPMISession::~ZLQIPMISession() Entering");
    // Deleting the processor closes its device. After Release both pointers are null and the
    // deletes do nothing.
    delete mProcessor;
    mProcessor = nullptr;
    delete mConfiguration;
    mConfiguration = nullptr;
    ZLQIPMI_INFO("ZLQIPMISession::~ZLQIPMISession() Leaving");
}

// Opens the device first and settles the configuration after that. If no device opens,
// mInitialized stays false and a later call tries again. The configuration argument counts only
// when the settings file cannot be read, and it may be null.
bool ZLQIPMISession::Initialize(const _ZLQIPMIConfiguration* configuration) {
    ZLQIPMI_INFO("ZLQIPMISession::Initialize() Entering");
    if (mInitialized) {
        ZLQIPMI_INFO("ZLQIPMISession::Initialize() Leaving");
        return true;
    }
    mProcessor = IPMICommandProcessorCreator::Create();
    if (!mProcessor) {
        ZLQIPMI_INFO("ZLQIPMISession::Initialize() Leaving");
        return false;
    }
    // Release deletes the settings, so a session that is used again needs a new block.
    if (!mConfiguration) mConfiguration = new _ZLQIPMIConfiguration{};
    const _ZLQIPMIConfiguration* defaults =
        ZLQIPMISessionHandler::GetInstance()->GetApplicationDefaultConfiguration();
    // Copied field by field, so a later change of the handler's defaults does not reach a session
    // that is already initialised.
    mConfiguration->PollingInterval = defaults->PollingInterval;
    mConfiguration->PollingCount = defaults->PollingCount;
    mConfiguration->RetryCount = defaults->RetryCount;
    mConfiguration->RetryInterval = defaults->RetryInterval;

    if (mIPMIXMLConfig.Initialize()) {
        InitializeFromFile();
    } else {
        ZLQIPMI_INFO("Config couldn't be initialized from configuration file");
        mFromFile = false;
        // Replaces the whole block, including the four defaults copied above.
        if (configuration) *mConfiguration = *configuration;
    }
    mInitialized = true;
    ZLQIPMI_INFO("ZLQIPMISession::Initialize() Leaving");
    return true;
}

bool ZLQIPMISession::InitializeFromFile() {
    struct Key {
        const char* name;
        // A pointer to member lets one loop fill four different fields.
        uint32_t _ZLQIPMIConfiguration::*field;
    } keys[] = {{"RetryCount", &_ZLQIPMIConfiguration::RetryCount},
                {"PollingInterval", &_ZLQIPMIConfiguration::PollingInterval},
                {"PollingCount", &_ZLQIPMIConfiguration::PollingCount},
                {"RetryInterval", &_ZLQIPMIConfiguration::RetryInterval}};
    for (const Key& k : keys) {
        int value = 0;
        // A key that is not found keeps its earlier value: with only RetryCount in the file, the
        // other three stay at the handler's defaults.
        if (mIPMIXMLConfig.GetConfigInt(ZLQString(k.name, ZLQString::ZLQ_ENCODING_UTF8), &value))
            mConfiguration->*k.field = static_cast<uint32_t>(value);
    }
    mFromFile = true;
    return true;
}

void ZLQIPMISession::SetConfigurationFileName(ZLQString fileName) {
    // The reader is static, so a name set through one session applies to the sessions of all
    // threads that initialise later.
    mIPMIXMLConfig.SetConfigurationFileName(fileName);
}

int ZLQIPMISession::ProcessCommand(CZLQIPMICommandData& command) {
    ZLQIPMI_INFO("ZLQIPMISession::ProcessCommand() Entering");
    // The result is not tested here, because a failed Initialize shows as a null mProcessor just
    // below.
    if (!mInitialized) Initialize(nullptr);
    if (!mProcessor) {
        // The session could not open the IPMI device.
        ZLQIPMI_INFO("ZLQIPMISession::ProcessCommand() Leaving");
        return ZLQIPMI_INVALID_PARAMETER;
    }
    // Settings from the file win over those the caller put in the record. Without a file the
    // caller's stay, and the session's fill in only where there are none. ExecuteCommand rejects a
    // record without a configuration.
    if (mFromFile || !command.GetConfigurationData()) command.SetConfigurationData(mConfiguration);
    int result = mProcessor->ExecuteCommand(command);
    ZLQIPMI_INFO("ZLQIPMISession::ProcessCommand() Leaving");
    return result;
}

// Closes the device and returns the session to its unopened state; the next ProcessCommand opens
// it again.
bool ZLQIPMISession::Release() {
    ZLQIPMI_INFO("ZLQIPMISession::Release() Entering");
    delete mProcessor;
    mProcessor = nullptr;
    delete mConfiguration;
    mConfiguration = nullptr;
    mInitialized = false;
    ZLQIPMI_INFO("ZLQIPMISession::Release() Leaving");
    return true;
}

// ---- handler ----

ZLQLock& ZLQIPMISessionHandler::GetLockObject() {
    // Kept on the heap so that code running during program exit can still take the lock.
    static ZLQLock* lock = new ZLQLock();  // never destroyed
    return *lock;
}

ZLQIPMISessionHandler* ZLQIPMISessionHandler::GetInstance() {
    ZLQIPMISessionHandler* instance = mInstance.load();
    if (instance) return instance;
    zlq::ScopedLock lock(GetLockObject());
    // Read again under the lock: another thread may have built the handler since the first load,
    // and a second one would replace it in mInstance.
    instance = mInstance.load();
    if (!instance) {
        instance = new ZLQIPMISessionHandler();
        mInstance.store(instance);
    }
    return instance;
}

void ZLQIPMISessionHandler::DestroyInstance() {
    zlq::ScopedLock lock(GetLockObject());
    // The pointer is cleared before the delete starts, so a concurrent GetInstance goes to the
    // lock and waits, then builds a new handler. Session pointers handed out earlier are invalid
    // afterwards.
    delete mInstance.exchange(nullptr);
}

ZLQIPMISessionHandler::ZLQIPMISessionHandler() : mDefault(kBuiltInDefault) {
    ZLQIPMI_INFO("ZLQIPMISessionHandler::ZLQIPMISessionHandler() Entering");
    ZLQIPMI_INFO("ZLQIPMISessionHandler::ZLQIPMISessionHandler() Leaving");
}

ZLQIPMISessionHandler::~ZLQIPMISessionHandler() {
    ZLQIPMI_INFO("ZLQIPMISessionHandler::~ZLQIPMISessionHandler() Entering");
    Cleanup();
    ZLQIPMI_INFO("ZLQIPMISessionHandler::~ZLQIPMISessionHandler() Leaving");
}

uint64_t ZLQIPMISessionHandler::GetSessionID() {
    ZLQIPMI_INFO("ZLQIPMISessionHandler::GetSessionID() Entering");
    // pthread ids are unique only among live threads, while an entry stays in the map until
    // ReleaseSession or Cleanup removes it.
    uint64_t id = static_cast<uint64_t>(pthread_self());
    ZLQIPMI_INFO("ZLQIPMISessionHandler::GetSessionID() Leaving");
    return id;
}

// Returns the calling thread's session, adding one on first use. It may not have a device yet. The
// handler keeps ownership, so callers must not delete it.
ZLQIPMISession* ZLQIPMISessionHandler::GetSession() {
    ZLQIPMI_INFO("ZLQIPMISessionHandler::GetSession() Entering");
    uint64_t id = GetSessionID();
    zlq::ScopedLock lock(GetLockObject());
    auto it = mSessions.find(id);
    if (it != mSessions.end()) return it->second;
    ZLQIPMI_INFO("Creating session object for session ID = %lu", static_cast<unsigned long>(id));
    auto* session = new ZLQIPMISession();
    mSessions[id] = session;
    return session;
}

// Affects only the calling thread's session; without one it does nothing and still returns true.
bool ZLQIPMISessionHandler::ReleaseSession() {
    uint64_t id = GetSessionID();
    zlq::ScopedLock lock(GetLockObject());
    auto it = mSessions.find(id);
    if (it != mSessions.end()) {
        ZLQIPMISession* session = it->second;
        mSessions.erase(it);
        session->Release();
        delete session;
    }
    return true;
}

// Called by the destructor, which runs under the handler lock.
bool ZLQIPMISessionHandler::Cleanup() {
    ZLQIPMI_INFO("ZLQIPMISessionHandler::Cleanup() Entering");
    // Takes no lock itself, as the destructor's caller already holds it. The deletes close the
    // devices.
    for (auto& entry : mSessions) delete entry.second;
    mSessions.clear();
    ZLQIPMI_INFO("ZLQIPMISessionHandler::Cleanup() Leaving");
    return true;
}

void ZLQIPMISessionHandler::SetApplicationDefaultConfiguration(const _ZLQIPMIConfiguration* configuration) {
    // Null leaves the defaults as they are.
    if (configuration) mDefault = *configuration;
}

const _ZLQIPMIConfiguration* ZLQIPMISessionHandler::GetApplicationDefaultConfiguration() const {
    // Points at the live member, so it is valid only while the handler exists.
    return &mDefault;
}

size_t ZLQIPMISessionHandler::SessionCount() {
    zlq::ScopedLock lock(GetLockObject());
    return mSessions.size();
}
