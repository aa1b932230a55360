#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "activationrule/activation_rules.h"
#include "activationrule/rule_elements.h"
#include "activationrule/rule_engine.h"
#include "activationrule/sp_module.h"
#include "activationrule/sp_xml_object.h"
#include "cm_CMBaseUtils/platform/Logger.h"

namespace {

constexpr const char *kActivationRulesTag = "ActivationRules";
const SPString kPackageFile("package.xml");
const SPString kValidationFile("validation.xml");
const std::string kDebugLogFile = "activationre.log";
const std::string kFailureLine = "get_activation_rule_details() failed";

// The message of the last deciding rule; owned here (strdup / free).
char *g_message = nullptr;

void log_entry(unsigned line, const std::string &text)
{
    CLogger::GetInstance()->log("KRVActivationRuleEntry", line, text);
}

void hold_message(const std::string &message)
{
    if (message.empty())
        return;
    const std::string text = message + "\n\n";
    char *copy = ::strdup(text.c_str());
    if (copy == nullptr)
        throw std::bad_alloc();
    std::free(g_message);
    g_message = copy;
    log_entry(__LINE__, g_message);
}

int result_bits(const IKRVActivationRuleResult &result)
{
    return (result.IsBMCResetRequired() ? ACTIVATION_RULE_BMC_RESET : 0) +
           (result.IsContainerPowerCycleRequired() ? ACTIVATION_RULE_CONTAINER_POWER_CYCLE : 0) +
           (result.IsRebootRequired() ? ACTIVATION_RULE_REBOOT : 0);
}

// Builds the engine from the two texts and evaluates it.
int evaluate_rules(const std::string &rules, const std::string &validation)
{
    std::unique_ptr<IKRVActivationRuleEngine> engine;
    if (CreateActivationRuleEngine(rules, validation, engine) != KRV_RULE_ENGINE_OK)
        return 0;
    std::unique_ptr<IKRVActivationRuleResult> result;
    if (!engine->Evaluate(result) || !result)
        return 0;
    hold_message(result->GetMessage());
    return result_bits(*result);
}

int activation_rule_details()
{
    // The rules are the first ActivationRules element of the document's
    // structure: one inside a comment, a CDATA section or a processing
    // instruction is no element. Both documents are read straight as UTF-8
    // (SPModuleFile::ReadText), without the wide copies.
    const RuleXMLDocument manifest(SPModuleFile::ReadText(kPackageFile));
    xmlNode *rules_node = manifest.FindFirstElement(kActivationRulesTag);
    if (rules_node == nullptr)
        return 0;
    const std::string rules_bytes = manifest.DumpNode(rules_node);

    const std::string validation_bytes = SPModuleFile::ReadText(kValidationFile);

    CLogger::GetInstance()->Initialize(kDebugLogFile);
    const int bits = evaluate_rules(rules_bytes, validation_bytes);
    CLogger::GetInstance()->CloseHandle();
    return bits;
}

}  // namespace

namespace activation_rules {

extern "C" int get_activation_rule_details(void)
{
    try {
        return activation_rule_details();
    } catch (...) {
        log_entry(__LINE__, kFailureLine);
        return 0;
    }
}

extern "C" const char *get_activation_rule_message(void) { return g_message; }

extern "C" void free_activation_rule_message(void)
{
    std::free(g_message);
    g_message = nullptr;
}

}  // namespace activation_rules
