// The Redfish client's only HTTP speaker: libcurl bound at run time, one
// request per easy handle, every outcome reduced to one result code.
#pragma once

#include "RedfishLib/KRVRedfishTypes.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

class KRVCurlCommon {
public:
    struct HttpResponse {
        std::unique_ptr<std::ostringstream> header;
        std::unique_ptr<std::ostringstream> body;
        int64_t httpStatus = -1;
        // The last transfer ran out of its time limit after some of the
        // answer had arrived: the controller is live but slow, not
        // resetting (a refused, reset or unanswered request leaves it
        // false).
        bool cutWhileAnswering = false;

        std::string BodyText() const { return body ? body->str() : std::string(); }
        std::string HeaderText() const { return header ? header->str() : std::string(); }
        void Release()
        {
            header.reset();
            body.reset();
        }
    };

    struct ConnectionInfo {
        std::string url; // empty when the port is out of range
        int64_t port = 0;
        std::string spare;
        bool basicAuth = false;
        std::string user;
        std::string password;
    };

    using HeaderMap = std::map<std::string, std::string>;

    static uint32_t LoadLibraryAPI();
    static ConnectionInfo CreateConnectionInfo(const KRVRedfishSocketInfo &socket, const std::string &path,
                                               const KRVRedfishAuthentication &auth);
    static HeaderMap CreateHttpHeader(const KRVRedfishAuthentication &auth);
    static uint32_t GetURL(const KRVRedfishSocketInfo &socket, const std::string &path,
                           const KRVRedfishAuthentication &auth, HttpResponse *response, bool retry);
    static uint32_t ConvertHTTPStatus(int64_t status);
    static uint32_t ConvertCURLErrorCode(uint32_t code);

    static uint32_t PostURL(const ConnectionInfo &info, const HeaderMap &headers, HttpResponse *response,
                            const std::string &body);
    static uint32_t PatchURL(const ConnectionInfo &info, const HeaderMap &headers, HttpResponse *response,
                             const std::string &body);
    static uint32_t DeleteURL(const ConnectionInfo &info, const HeaderMap &headers, HttpResponse *response);
    static uint32_t FileUpload(const ConnectionInfo &info, const HeaderMap &headers, HttpResponse *response,
                               const std::string &path);
    static uint32_t FileUploadForRollback(const ConnectionInfo &info, const HeaderMap &headers, HttpResponse *response,
                                          const std::string &path, const std::string &parameters);
    static uint32_t FileUploadWithPostData(const ConnectionInfo &info, const HeaderMap &headers, HttpResponse *response,
                                           const std::string &path, const std::string &parameters);
    static uint32_t FileUploadForPostData(const ConnectionInfo &info, const HeaderMap &headers, HttpResponse *response,
                                          const std::string &path, int bmcType);

    // A header map as it may be logged: the Authorization value is hidden.
    static std::string RedactedHeaderValue(const std::string &name, const std::string &value);

    // Set by the service-information reader when the controller offers a
    // multipart push URI.
    static bool isMultipartHttpPushUri;

    // Bounds of every transfer: whatever the service sends, a request ends
    // within its deadline and holds at most the answer bounds in memory.
    struct TransferLimits {
        long connectTimeoutMs;
        long lowSpeedLimitBytes;
        long lowSpeedTimeSeconds;
        long requestDeadlineMs;    // every request
        long uploadBytesPerSecond; // an upload gets one second more per this many bytes of its file
        size_t maxAnswerBytes;
        size_t maxHeaderBytes;
        long operationDeadlineMs; // one client operation (KRVOperationDeadline)
        long promptTransferMs;    // a transfer that ends within this is prompt
    };
    static TransferLimits DefaultTransferLimits();
    static TransferLimits CurrentTransferLimits();

    // Seams. The library names tried in order (empty: the production order);
    // the trust anchor of the controller's certificate; shorter transfer
    // bounds for tests.
    static void SetLibraryCandidates(std::vector<std::string> names);
    static void SetTrustAnchorPath(std::string path);
    static void SetTransferLimits(const TransferLimits &limits);
};
