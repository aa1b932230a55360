// The two authentication methods a connection record can point to.
#pragma once

#include "RedfishLib/KRVRedfishTypes.h"

class KRVUsbnicIPMIHelper;

class KRVImplRedfishBasicAuthMethod final : public IKRVRedfishBasicAuthMethod {
public:
    KRVImplRedfishBasicAuthMethod(std::string user, std::string password)
        : m_user(std::move(user)), m_password(std::move(password))
    {
    }
    std::string GetUsername() override { return m_user; }
    std::string GetPassword() override { return m_password; }

private:
    std::string m_user;
    std::string m_password;
};

// Every call fetches a fresh bearer token from the controller over IPMI; the
// token is neither kept nor logged here.
class KRVImplRedfishOAuthMethod final : public IKRVRedfishOAuthMethod {
public:
    explicit KRVImplRedfishOAuthMethod(KRVUsbnicIPMIHelper *helper) : m_helper(helper) {}
    std::string GetOAuthToken() override;

private:
    KRVUsbnicIPMIHelper *m_helper;
};
