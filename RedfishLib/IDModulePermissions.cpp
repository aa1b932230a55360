/*
 * Keeps six process-wide update flags and hands them out as a bit mask. GetIDModuleUpdateFlags
 * reads attributes from a connected controller of one type and lets ParseIDModuleAttributes clear
 * flags by them. Parsing clears flags but sets none, so a flag cleared there lasts into later
 * calls until ResetFlagsForTests.
 */
#include "RedfishLib/redfish_client.h"

#include "RedfishLib/KRVRedfishCRUDWrapper.h"
#include "RedfishLib/KRVRedfishHelpers.h"

namespace KRVIDModule {

namespace {

// Flag N is bit N of the mask.
unsigned char g_flags[6] = {1, 1, 1, 1, 1, 1};

// All six flags set give 63; with flags 4 and 5 cleared the mask is 15.
int mask()
{
    int m = 0;
    for (int bit = 0; bit < 6; ++bit)
        m |= (g_flags[bit] ? 1 : 0) << bit;
    return m;
}

bool enabled(cJSON *attributes, const char *name)
{
    return API_KRV_REDFISH::extractJSONStrValue(attributes, name) == "Enabled";
}

} // namespace

void ResetFlagsForTests()
{
    for (unsigned char &flag : g_flags)
        flag = 1;
}

void ParseIDModuleAttributes(const std::string &body)
{
    KRVJson doc = KRVParseJson(body);
    if (!doc)
        return;
    cJSON *attributes = cJSON_GetObjectItem(doc.get(), "Attributes");
    if (attributes == nullptr)
        return;
    cJSON *brand = cJSON_GetObjectItem(attributes, "IDModule.1.BrandStatus");
    // A missing, non-numeric or non-positive brand status leaves all flags untouched.
    if (brand == nullptr || !cJSON_IsNumber(brand) || brand->valueint <= 0)
        return;
    if (!enabled(attributes, "IDModule.1.AllowBIOSUpdate"))
        g_flags[1] = 0;
    if (!enabled(attributes, "IDModule.1.AllowUpdate"))
        g_flags[0] = 0;
    if (!enabled(attributes, "IDModule.1.AllowKAVLOUpdate")) {
        g_flags[2] = 0;
        g_flags[3] = 0;
    }
}

int GetIDModuleUpdateFlags() noexcept
{
    // The function is noexcept, so a throw must end here; the mask then reflects the flags changed
    // so far.
    try {
        KRVRedfishCRUDOperation operation;
        if (operation.GetConnectedBMCType() != KRV_BMC_KAVLO) {
            g_flags[4] = 0;
            g_flags[5] = 0;
            return mask();
        }
        std::string response;
        int status = operation.ExecuteRedfishCall(KRV_REDFISH_GET, kIDModuleAttributesUri, response, "", "");
        if (status >= 200 && status <= 299) {
            ParseIDModuleAttributes(response);
        } else if (status == -1) {
            g_flags[4] = 1;
            g_flags[5] = 0;
        }
    } catch (...) {
    }
    return mask();
}

} // namespace KRVIDModule
