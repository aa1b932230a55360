// One multipart firmware upload through the Redfish library's push upload
// (the "UpdateParameters" and "UpdateFile" parts), as the HttpPushUri
// install path sends it:
//   redfish_upload_bench HOST PORT TRUST_ANCHOR FILE [PATH]
// Prints the HTTP status; exits 0 when the controller took the file.
#include "RedfishLib/KRVAuthMethods.h"
#include "RedfishLib/KRVCurlCommon.h"
#include "RedfishLib/KRVRedfishIFBuilder.h"

#include <cstdio>
#include <string>

int main(int argc, char **argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s HOST PORT TRUST_ANCHOR FILE [PATH]\n", argv[0]);
        return 2;
    }
    KRVCurlCommon::SetTrustAnchorPath(argv[3]);
    if (API_KRV_REDFISH::Initialize(KRVRedfishLibInitParam{"debug_status.log"}) != 0) {
        std::fprintf(stderr, "libcurl could not be loaded\n");
        return 1;
    }
    KRVImplRedfishBasicAuthMethod basic("bench", "bench");
    KRVRedfishConnection connection;
    connection.socketInfo.host = argv[1];
    connection.socketInfo.port = std::stoi(argv[2]);
    connection.authentication.authenticationType = 1;
    connection.authentication.method = &basic;
    if (!API_KRV_REDFISH::validateKRVRedfishConnection(connection)) {
        std::fprintf(stderr, "bad controller address\n");
        return 1;
    }
    const std::string path = argc > 5 ? argv[5] : "/redfish/v1/UpdateService/update-multipart";
    KRVCurlCommon::isMultipartHttpPushUri = true;
    auto info = KRVCurlCommon::CreateConnectionInfo(connection.socketInfo, path, connection.authentication);
    KRVCurlCommon::HttpResponse response;
    uint32_t r = KRVCurlCommon::FileUploadForPostData(info, KRVCurlCommon::CreateHttpHeader(connection.authentication),
                                                      &response, argv[4], KRV_BMC_OPENBMC);
    std::printf("%d\n", static_cast<int>(response.httpStatus));
    API_KRV_REDFISH::Finalize();
    return r == 0 ? 0 : 1;
}
