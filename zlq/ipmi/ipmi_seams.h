// The operating-system edge of the IPMI library: the device calls, the
// sleeper and the shell-command runner. Production uses the real system
// calls; tests install their own implementations (a simulated controller, a
// virtual clock, a recording command runner) for the whole process.
#pragma once

#include "zlq/ipmi/ipmi_abi.h"

#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zlqipmi {

// The OpenIPMI character device. Each call behaves like the system call it
// stands for: -1 with errno set on failure.
class IIPMIDevice {
public:
    virtual ~IIPMIDevice() = default;
    virtual int Open(const char* path) = 0;                          // descriptor
    virtual int Close(int fd) = 0;
    virtual int Send(int fd, IPMIRequestBlock* request) = 0;         // 0 when sent
    // >0 readable, 0 time-out, <0 failure.
    virtual int WaitReadable(int fd, const timespec& timeout) = 0;
    virtual int Receive(int fd, IPMIReceiveBlock* receive) = 0;      // 0 when received
};

// Every pause of the library goes through this one sleeper.
class IIPMISleeper {
public:
    virtual ~IIPMISleeper() = default;
    virtual void SleepMs(uint64_t ms) = 0;
};

// Runs the kernel-module tools.
class IIPMICommandRunner {
public:
    virtual ~IIPMICommandRunner() = default;
    // A shell command line; the raw wait status of system().
    virtual int Run(const std::string& commandLine) = 0;
    // A program by argument vector, searched on the program search path,
    // without a shell, its standard input and standard error on /dev/null:
    // its wait status (-1 when it could not be started), and its standard
    // output in output.
    virtual int Capture(const std::vector<std::string>& argv, std::string& output) = 0;
};

// Identity of the host for the ESX/ESXi test: the operating-system name code
// (0 ordinary host, 18 VMware ESX, 19 VMware ESXi).
class IIPMIHostIdentity {
public:
    virtual ~IIPMIHostIdentity() = default;
    virtual unsigned int OSNameCode() = 0;
};

// Process-wide access. A null argument restores the production default.
IIPMIDevice& Device();
IIPMISleeper& Sleeper();
IIPMICommandRunner& CommandRunner();
IIPMIHostIdentity& HostIdentity();
void SetDevice(IIPMIDevice* device);
void SetSleeper(IIPMISleeper* sleeper);
void SetCommandRunner(IIPMICommandRunner* runner);
void SetHostIdentity(IIPMIHostIdentity* host);

// One nanosleep of ms milliseconds through the installed sleeper.
void SleepInMs(unsigned long long ms);

// The process remembers that the OpenIPMI kernel modules could not be
// loaded, so that a server without a controller pays for the module checks
// once per run. A test that installs another command runner starts afresh.
bool DriversKnownUnavailable();
void RememberDriversUnavailable();
void ForgetDriversVerdict();

// Likewise for a server whose IPMI device could not be opened in all the
// open rounds of an initialisation (no controller): later initialisations
// of the process fail at once instead of waiting through the rounds again.
// A test that installs another device starts afresh.
bool DeviceKnownUnavailable();
void RememberDeviceUnavailable();
void ForgetDeviceVerdict();

}  // namespace zlqipmi

// The transport's pause helper, kept under its historical name.
void sleep_in_ms(unsigned long long ms);
