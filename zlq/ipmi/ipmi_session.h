// Sessions of the IPMI library: one per calling thread, each with its own
// settings and its own IPMI device descriptor.
#pragma once

#include "zlq/ipmi/ipmi_config.h"
#include "zlq/ipmi/ipmi_transport.h"
#include "zlq/zlq_lock.h"

#include <atomic>
#include <cstdint>
#include <map>

// One thread's connection to the controller. It owns its processor and its settings block. It has
// no lock of its own, so it belongs on the thread that got it from GetSession.
class ZLQIPMISession {
public:
    ZLQIPMISession();
    virtual ~ZLQIPMISession();

    bool Initialize(const _ZLQIPMIConfiguration* configuration);
    bool InitializeFromFile();
    void SetConfigurationFileName(ZLQString fileName);
    int ProcessCommand(CZLQIPMICommandData& command);
    bool Release();

    bool IsInitialized() const { return mInitialized; }
    bool IsFromFile() const { return mFromFile; }
    const _ZLQIPMIConfiguration* Configuration() const { return mConfiguration; }

    // The one settings-file reader of the process ("ZLQIPMIConfig.xml").
    static ZLQIPMIXMLConfig mIPMIXMLConfig;

    // A copy would delete the same processor and settings a second time.
    ZLQIPMISession(const ZLQIPMISession&) = delete;
    ZLQIPMISession& operator=(const ZLQIPMISession&) = delete;

private:
    // Null until Initialize has opened a device, and again after Release.
    IIPMICommandProcessor* mProcessor = nullptr;
    bool mInitialized = false;
    // True when the settings file was read; ProcessCommand then overrides the caller's settings.
    bool mFromFile = false;
    _ZLQIPMIConfiguration* mConfiguration = nullptr;
};

// Owner of the sessions, reached through GetInstance; the private constructor and destructor leave
// creation and deletion to its static methods.
class ZLQIPMISessionHandler {
public:
    static ZLQIPMISessionHandler* GetInstance();
    static void DestroyInstance();
    static ZLQLock& GetLockObject();

    uint64_t GetSessionID();
    ZLQIPMISession* GetSession();
    bool ReleaseSession();
    bool Cleanup();
    void SetApplicationDefaultConfiguration(const _ZLQIPMIConfiguration* configuration);
    const _ZLQIPMIConfiguration* GetApplicationDefaultConfiguration() const;

    size_t SessionCount();

    ZLQIPMISessionHandler(const ZLQIPMISessionHandler&) = delete;
    ZLQIPMISessionHandler& operator=(const ZLQIPMISessionHandler&) = delete;

private:
    ZLQIPMISessionHandler();
    ~ZLQIPMISessionHandler();

    // Keyed by GetSessionID and guarded by GetLockObject.
    std::map<uint64_t, ZLQIPMISession*> mSessions;
    _ZLQIPMIConfiguration mDefault;
    // Atomic so that GetInstance can skip the lock once the handler exists.
    static std::atomic<ZLQIPMISessionHandler*> mInstance;
};
