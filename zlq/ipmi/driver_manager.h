// Makes sure the three OpenIPMI kernel modules are loaded before the first
// session opens the device, and unloads again the ones it loaded. Its owner
// keeps it until the session has opened the device: a module unloaded before
// that takes the device node with it.
#pragma once

#include "zlq/zlq_string.h"

#include <optional>
#include <string>

class IZLQIPMIDriverManager {
public:
    virtual unsigned int IsIPMIDriverAvailable() = 0;
    virtual int ReleaseIPMIDriver() = 0;
    virtual ~IZLQIPMIDriverManager() = default;
};

class DriverManager : public IZLQIPMIDriverManager {
public:
    DriverManager();
    ~DriverManager() override;

    // 1 when none of the modules was loaded and all three loads failed, or
    // when a stop request ended the loads (zlqipmi::StopRequested).
    unsigned int IsIPMIDriverAvailable() override;
    int ReleaseIPMIDriver() override;

    // Raw statuses of the shell commands (0 = success). The module check
    // runs lsmod once by argument vector and answers as its command line
    // "lsmod  | grep <name>" would.
    int IsDriverAvailable(const ZLQString& name);
    int LoadDriver(const ZLQString& name);
    int ReleaseDriver(const ZLQString& name);
    unsigned int LoadIPMIDriver();

    DriverManager(const DriverManager&) = delete;
    DriverManager& operator=(const DriverManager&) = delete;

private:
    std::string ListModules();

    bool mDevintfPresent = false;
    bool mMsghandlerPresent = false;
    bool mSiPresent = false;
    bool mAvailable = false;
    bool mLoaded = false;
    // Modules whose modprobe by this manager succeeded: the only ones it
    // unloads (and pauses for) again.
    bool mDevintfLoadedHere = false;
    bool mMsghandlerLoadedHere = false;
    bool mSiLoadedHere = false;
    // lsmod's listing while one availability check runs.
    std::optional<std::string> mModuleListing;
};
