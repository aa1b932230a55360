// The activation-rule engine: reads the devices of the validation document
// and the Rules of the package's ActivationRules element, and finds the
// Rule of lowest index that applies (equal indexes in document order).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "activationrule/rule_elements.h"

// Engine result codes.
inline constexpr int KRV_RULE_ENGINE_OK = 0;
inline constexpr int KRV_RULE_ENGINE_BAD_INPUT = 0xE002;  // documents or rules unreadable
inline constexpr int KRV_RULE_ENGINE_NO_MEMORY = 0xE005;

class IKRVActivationRuleResult {
public:
    virtual ~IKRVActivationRuleResult() = default;
    virtual std::string GetMessage() const = 0;
    virtual bool IsContainerPowerCycleRequired() const = 0;
    virtual bool IsRebootRequired() const = 0;
    virtual bool IsBMCResetRequired() const = 0;
};

class KRVImplActivationRuleResult : public IKRVActivationRuleResult {
public:
    KRVImplActivationRuleResult(std::string message, std::int32_t actionType);
    std::string GetMessage() const override { return m_message; }
    bool IsContainerPowerCycleRequired() const override { return m_containerPowerCycle; }
    bool IsRebootRequired() const override { return m_reboot; }
    bool IsBMCResetRequired() const override { return m_bmcReset; }

private:
    bool m_reboot = false;
    bool m_containerPowerCycle = false;
    bool m_bmcReset = false;
    std::string m_message;
};

class IKRVActivationRuleEngine {
public:
    virtual ~IKRVActivationRuleEngine() = default;
    // True when a Rule applies; the result (reset first) then holds its
    // message and action.
    virtual bool Evaluate(std::unique_ptr<IKRVActivationRuleResult> &result) const = 0;
};

using RuleList = std::vector<std::unique_ptr<KRVRuleRootElement>>;

class KRVImplActivationRuleEngine : public IKRVActivationRuleEngine {
public:
    int Initialize(std::string_view rules, std::string_view validation);
    bool ParseRules(std::string_view rules);
    bool Evaluate(std::unique_ptr<IKRVActivationRuleResult> &result) const override;

    const RuleList *GetRules() const { return m_pRuleElements.get(); }
    const DeviceList *GetDevices() const { return m_pInputDataSet ? &m_pInputDataSet->Devices() : nullptr; }

private:
    bool ReadInputDataSet(std::string_view validation);

    std::unique_ptr<RuleList> m_pRuleElements;
    SharedDeviceList m_pInputDataSet;
};

// 0 with the engine, or 0xE002 / 0xE005 with none.
int CreateActivationRuleEngine(std::string_view rules, std::string_view validation,
                               std::unique_ptr<IKRVActivationRuleEngine> &engine);

// The Rules of an ActivationRules text, sorted by index; null when the root
// is not ActivationRules or no Rule could be built.
std::unique_ptr<RuleList> ParseActivationRules(std::string_view rules, const SharedDeviceList &devices);
// Inserts after every Rule of lower or equal index.
void AddRuleSorted(RuleList &rules, std::unique_ptr<KRVRuleRootElement> rule);
// Every Rule's description, one per line, and a closing line feed.
std::string DescribeRuleList(const RuleList &rules);
