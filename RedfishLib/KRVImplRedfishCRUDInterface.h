// The four Redfish operation classes: one request description (URI, body,
// file path) turned into one call of the transport.
#pragma once

#include "RedfishLib/KRVCurlCommon.h"
#include "RedfishLib/KRVRedfishTypes.h"

// The virtual destructor lets a caller delete any of the operations through this type.
class IKRVRedfishCRUDInterface {
public:
    virtual ~IKRVRedfishCRUDInterface() = default;
    virtual int Execute(KRVRedfishConnection &connection, KRVCurlCommon::HttpResponse *response) = 0;
    // All three values are replaced together, so an object used again keeps nothing from its last
    // request. An operation ignores the values it has no use for.
    virtual void SetParams(std::string uri, std::string body, std::string filePath) = 0;
};

class KRVRedfishCRUDBase : public IKRVRedfishCRUDInterface {
public:
    void SetParams(std::string uri, std::string body, std::string filePath) override
    {
        m_uri = std::move(uri);
        m_body = std::move(body);
        m_filePath = std::move(filePath);
    }

protected:
    std::string m_uri;
    // Read by the POST and by the upload with post data; the GET and the plain file upload leave
    // it alone.
    std::string m_body;
    // Read by the two upload operations only.
    std::string m_filePath;
};

class KRVRedfishGETURI final : public KRVRedfishCRUDBase {
public:
    int Execute(KRVRedfishConnection &connection, KRVCurlCommon::HttpResponse *response) override;
};

class KRVRedfishPOSTURI final : public KRVRedfishCRUDBase {
public:
    int Execute(KRVRedfishConnection &connection, KRVCurlCommon::HttpResponse *response) override;
};

// Sends the file alone; a body given to SetParams has no effect here.
class KRVRedfishFileUpload final : public KRVRedfishCRUDBase {
public:
    int Execute(KRVRedfishConnection &connection, KRVCurlCommon::HttpResponse *response) override;
};

class KRVRedfishFileUploadForPostData final : public KRVRedfishCRUDBase {
public:
    int Execute(KRVRedfishConnection &connection, KRVCurlCommon::HttpResponse *response) override;
};
