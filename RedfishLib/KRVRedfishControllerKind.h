// Which controller a service class talks to, and which of the controller's
// texts may serve as request paths.
#pragma once

#include "RedfishLib/KRVRedfishTypes.h"

#include <string>

namespace API_KRV_REDFISH {

// Controller type and server generation for a connection: over IPMI for a
// bearer-token connection (in band), from the controller's Redfish service
// for basic authentication (type left as it is), untouched otherwise.
// Gives 0, or 0xE000 when an IPMI query failed; with stopOnFailure false a
// failed type query does not keep the generation from being asked.
int FindControllerKind(const KRVRedfishConnection &connection, KRV_BMC_TYPES &type, int &generation,
                       bool stopOnFailure);

// A path taken from the controller (an "@odata.id", a "Location", a push
// URI) is used for a request only when it starts with "/" and holds no
// control characters; anything else counts as missing ("").
std::string UsablePath(const std::string &text);

// The request path of a "Location" the controller sent: a path as
// UsablePath takes it, or an absolute https URL of this controller (the same
// address and port) taken as its path; anything else counts as missing ("").
std::string LocationPath(const std::string &location, const KRVRedfishSocketInfo &controller);

// Lower-case copy, byte by byte in the C locale.
std::string LowerCase(std::string text);

// The task states of the Redfish Task schema (lower-case text): those of a
// task still under way, and the ends other than "completed".
bool TaskUnderWay(const std::string &lowerState);
bool TaskEndedUnfinished(const std::string &lowerState);

} // namespace API_KRV_REDFISH
