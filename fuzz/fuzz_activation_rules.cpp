// The activation-rule readers: package.xml (any encoding) from which the
// rules element is taken by the document's structure, and validation.xml,
// both read as the entry function reads them, then the engine built and
// evaluated. The input is the package file's bytes, optionally followed by
// the line "=====" and the validation file's bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "activationrule/rule_elements.h"
#include "activationrule/rule_engine.h"
#include "activationrule/sp_string.h"
#include "activationrule/sp_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    constexpr std::string_view kSeparator = "\n=====\n";
    const std::size_t at = input.find(kSeparator);
    const std::string_view package = input.substr(0, at);
    const std::string_view validation =
        at == std::string_view::npos ? std::string_view() : input.substr(at + kSeparator.size());
    try {
        const RuleXMLDocument manifest(narrow_chars(SPDecodeFileText(package)));
        xmlNode *rules = manifest.FindFirstElement("ActivationRules");
        if (rules == nullptr)
            return 0;
        std::unique_ptr<IKRVActivationRuleEngine> engine;
        if (CreateActivationRuleEngine(manifest.DumpNode(rules), narrow_chars(SPDecodeFileText(validation)), engine) !=
            0)
            return 0;
        std::unique_ptr<IKRVActivationRuleResult> result;
        if (engine->Evaluate(result) && result)
            (void)result->GetMessage();
    } catch (...) {
        // The entry function catches every exception the same way.
    }
    return 0;
}
