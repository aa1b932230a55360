/*
 * Carries out a stored request as one call into KRVCurlCommon, with the connection data taken from
 * the KRVRedfishConnection at each call. SetParams has to come before Execute, since the URI, body
 * and file path are read from the fields it fills. Execute returns the transport's result, while
 * the HTTP status stays in the response, so a caller has to look at both: an answer of 404 is not
 * turned into an error code here.
 */
#include "RedfishLib/KRVImplRedfishCRUDInterface.h"

#include "RedfishLib/KRVRedfishHelpers.h"

int KRVRedfishGETURI::Execute(KRVRedfishConnection &connection, KRVCurlCommon::HttpResponse *response)
{
    uint32_t r = KRVCurlCommon::GetURL(connection.socketInfo, m_uri, connection.authentication, response, true);
    // Without a response object the status is -1 and the failure text is logged; the return value
    // still comes from GetURL.
    int status = response != nullptr ? static_cast<int>(response->httpStatus) : -1;
    if (status >= 200 && status <= 299)
        KRV_LOG(" GET URI Success HTTP Status: %d", status);
    else
        KRV_LOG(" GET URI Failed Status: %d", status);
    return static_cast<int>(r);
}

int KRVRedfishPOSTURI::Execute(KRVRedfishConnection &connection, KRVCurlCommon::HttpResponse *response)
{
    auto headers = KRVCurlCommon::CreateHttpHeader(connection.authentication);
    // Added to the headers made from the authentication, because the body is sent as JSON.
    headers["Content-Type"] = "application/json";
    auto info = KRVCurlCommon::CreateConnectionInfo(connection.socketInfo, m_uri, connection.authentication);
    uint32_t r = KRVCurlCommon::PostURL(info, headers, response, m_body);
    KRV_LOG("PostData : %s", m_body.c_str());
    KRV_LOG("installFirmware retCode = %d, HttpStatus : %d, response = %s", static_cast<int>(r),
            response != nullptr ? static_cast<int>(response->httpStatus) : -1,
            response != nullptr ? response->BodyText().c_str() : "");
    return static_cast<int>(r);
}

int KRVRedfishFileUpload::Execute(KRVRedfishConnection &connection, KRVCurlCommon::HttpResponse *response)
{
    auto headers = KRVCurlCommon::CreateHttpHeader(connection.authentication);
    auto info = KRVCurlCommon::CreateConnectionInfo(connection.socketInfo, m_uri, connection.authentication);
    uint32_t r = KRVCurlCommon::FileUpload(info, headers, response, m_filePath);
    KRV_LOG("uploadFileToServer retCode = %d, HttpStatus : %d", static_cast<int>(r),
            response != nullptr ? static_cast<int>(response->httpStatus) : -1);
    return static_cast<int>(r);
}

int KRVRedfishFileUploadForPostData::Execute(KRVRedfishConnection &connection, KRVCurlCommon::HttpResponse *response)
{
    // Refused up front because the log lines after the upload read the response without a further
    // test.
    if (response == nullptr)
        return KRVCode::Generic;
    auto headers = KRVCurlCommon::CreateHttpHeader(connection.authentication);
    // The headers are built from the connection's authentication, so their values are logged
    // through RedactedHeaderValue.
    for (const auto &[name, value] : headers)
        KRV_LOG("KRVRedfishFileUploadForPost header : %s = %s", name.c_str(),
                KRVCurlCommon::RedactedHeaderValue(name, value).c_str());
    auto info = KRVCurlCommon::CreateConnectionInfo(connection.socketInfo, m_uri, connection.authentication);
    // An empty body selects the plain upload; otherwise the body travels along with the file.
    uint32_t r = m_body.empty() ? KRVCurlCommon::FileUploadForPostData(info, headers, response, m_filePath, 1)
                                : KRVCurlCommon::FileUploadWithPostData(info, headers, response, m_filePath, m_body);
    KRV_LOG("KRVRedfishFileUploadForPost Response : %s", response->BodyText().c_str());
    KRV_LOG("KRVRedfishFileUploadForPost Header Response : %s", response->HeaderText().c_str());
    return static_cast<int>(r);
}
