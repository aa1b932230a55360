// Scripted fake of the identity services for unit tests: every answer is a
// field the test sets, every call is counted, and the brand rewrite is a
// function the test supplies. Install it with ScopedIdentityServices.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "identity/identity_services.h"

class FakeIdentityServices : public IdentityServices {
public:
    // Scripted answers.
    std::function<void(std::string &)> rewrite;  // brand rewrite; none leaves the text
    bool tarnex = false;
    std::int32_t smbios_result = 1;
    // When set, ensure_smbios_inventory writes smbios_inv.xml with these six
    // values (BiosVersion, SystemId, ServiceTag, ProductName, VendorName,
    // OEMName) into the working directory.
    bool write_smbios = false;
    std::vector<std::string> smbios_values = std::vector<std::string>(6);
    std::int32_t pm_flags = 15;
    std::int32_t idmodule_flags = 63;
    std::uint32_t activation_bits = 0;
    std::string activation_message;  // empty: no message held

    // What was called, in order.
    std::vector<std::string> calls;
    int bmc_resets = 0;

    void apply_sebrand_details(std::string &text) override
    {
        calls.push_back("apply_sebrand_details");
        if (rewrite)
            rewrite(text);
    }
    bool get_is_system_tarnex() override
    {
        calls.push_back("get_is_system_tarnex");
        return tarnex;
    }
    std::int32_t ensure_smbios_inventory() override
    {
        calls.push_back("ensure_smbios_inventory");
        if (write_smbios)
            write_smbios_inventory_file(smbios_values[0], smbios_values[1], smbios_values[2], smbios_values[3],
                                        smbios_values[4], smbios_values[5]);
        return smbios_result;
    }
    std::int32_t GetPMUpdateControlFlags() override
    {
        calls.push_back("GetPMUpdateControlFlags");
        return pm_flags;
    }
    std::int32_t GetIDModuleUpdateFlags() override
    {
        calls.push_back("GetIDModuleUpdateFlags");
        return idmodule_flags;
    }
    std::uint32_t get_activation_rule_details() override
    {
        calls.push_back("get_activation_rule_details");
        return activation_bits;
    }
    void get_activation_rule_msg(std::string &message) override
    {
        calls.push_back("get_activation_rule_msg");
        if (!activation_message.empty())
            message = activation_message;
    }
    void send_bmc_reset_cmd() override
    {
        calls.push_back("send_bmc_reset_cmd");
        ++bmc_resets;
    }
};

// Installs a fake for the lifetime of the object and resets the brand record
// to its defaults before and after.
class ScopedIdentityServices {
public:
    explicit ScopedIdentityServices(IdentityServices &services) : previous_(set_identity_services(&services))
    {
        *sebrand_info() = SEBrandInfo{};
    }
    ~ScopedIdentityServices()
    {
        set_identity_services(previous_);
        *sebrand_info() = SEBrandInfo{};
    }
    ScopedIdentityServices(const ScopedIdentityServices &) = delete;
    ScopedIdentityServices &operator=(const ScopedIdentityServices &) = delete;

private:
    IdentityServices *previous_;
};
