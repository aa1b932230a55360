// The controller queries behind the brand record: personality-module (brand)
// status, lockdown state, branded and default product names, system ID and
// server generation over OEM IPMI, and the controller's cold reset.
//
// A caller opens the shared IPMI interface with InitIPMILibrary, uses the
// queries only when that returned true, and closes it with
// ReleaseIPMILibrary. Texts are allocated with malloc and belong to the
// caller. No entry throws.
#pragma once

#include <cstdint>

// Lockdown state as the controller last reported it: locked is 0 or 1; error
// is 0 or the completion code that left the state unknown.
struct LockdownStatus {
    std::uint64_t locked;
    std::int64_t error;
};

bool InitIPMILibrary() noexcept;
int ReleaseIPMILibrary() noexcept; // always 1

bool send_kavlo_reset_cmd() noexcept;
// The process keeps the last answer; a failed or unexplained query returns
// it unchanged ({0, 0} before the first answer).
LockdownStatus getlockdownstatus() noexcept;
// 0 default, 1 debrand, 2 string rebrand, 3 complete rebrand, 4 maker brand;
// -1 for an unexpected completion code.
int GetPMStatus() noexcept;
char *GetProductName() noexcept;
char *GetDefaultProductName() noexcept;
char *GetDefaultSystemID() noexcept; // four upper-case hexadecimal digits
bool check_is_system_Tarnex() noexcept;

// The controller's secure-update session around the branding-information
// path. No flow uses them; the handle's two bytes are sent low byte first.
int EndSecureUpdate(const std::uint16_t *handle) noexcept;
int CloseMaserSession(const std::uint16_t *handle) noexcept;
int GetBrandInformationPath() noexcept; // always 0
