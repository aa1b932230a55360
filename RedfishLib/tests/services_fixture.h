// A library initialised against one simulated controller kind: the IPMI
// simulator tells the client the controller's type and generation, the
// HTTPS simulator plays its update service.
#pragma once

#include "RedfishLib/KRVImplRedfishSoftwareUpdate.h"
#include "RedfishLib/KRVRedfishIFBuilder.h"
#include "RedfishLib/KRVRedfishServices.h"
#include "RedfishLib/tests/redfish_fixture.h"

#include <cjson/cJSON.h>

#include <stdexcept>

namespace redfishtest {

enum class Kind { Kavlo5, Tarnex, OpenBmc };

inline const char *KindName(Kind k)
{
    return k == Kind::Kavlo5 ? "kavlo5" : k == Kind::Tarnex ? "tarnex" : "openbmc";
}

class ServiceTest : public RedfishTest {
protected:
    void SetUp() override
    {
        RedfishTest::SetUp();
        KRVImplRedfishSoftwareUpdate::ResetScheduleWaitCountForTests();
        krvredfishupdatejobmessage = KRVRedfishUpdateJobMessage("", "");
    }
    void TearDown() override
    {
        delete oauth;
        sim.reset();
        RedfishTest::TearDown();
    }
    // Starts the controller of the kind; scenario keys (without braces) are
    // added to its scenario, e.g. R"("routes": {...})".
    void Open(Kind kind, const std::string &more = "")
    {
        std::string scenario =
            std::string(R"({"controller": ")") + KindName(kind) + "\"" + (more.empty() ? "" : ", " + more) + "}";
        sim = std::make_unique<RedfishSim>(dir / "sim", scenario);
        ASSERT_GT(sim->port, 0);
        const char *rules = kind == Kind::Kavlo5    ? "on 30 bd -> data 00 00 00 00 00 50\n"
                            : kind == Kind::OpenBmc ? "on 30 a2 10 -> cc c1\non 30 bd -> data 00 00 00 00 00 50\n"
                                                    : "";
        StartIpmi(sim->port, rules);
        UseFakeNic(sim->port);
        ASSERT_EQ(API_KRV_REDFISH::Initialize(KRVRedfishLibInitParam{"debug_status.log"}), 0u);
        ASSERT_EQ(API_KRV_REDFISH::CreateRedfishOAuthAuthIF(&oauth), 0u);
        connection.socketInfo.host = "::1";
        connection.socketInfo.addressFamily = 10; // as the factories' validation sets it
        connection.socketInfo.port = sim->port;
        connection.authentication.authenticationType = 0;
        connection.authentication.method = oauth;
        connection.readiness = &readiness;
    }
    // The update interface. A factory that makes none ends the test before
    // anything uses the object: the exception is reported as the test's
    // failure, and the other tests of the program still run.
    std::unique_ptr<IKRVRedfishSoftwareUpdate> Update()
    {
        IKRVRedfishSoftwareUpdate *made = nullptr;
        EXPECT_EQ(API_KRV_REDFISH::CreateRedfishUpdateIF(connection, &made), 0u);
        if (made == nullptr)
            throw std::runtime_error("the update factory made no update interface");
        return std::unique_ptr<IKRVRedfishSoftwareUpdate>(made);
    }
    // A small firmware image in the working folder.
    std::string Image(const std::string &content = "FIRMWARE-IMAGE-0123456789")
    {
        fs::path p = dir / "image.bin";
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    // The recorded requests as parsed JSON, in order.
    struct Request {
        std::string method, path, body, headers;
    };
    std::vector<Request> Requests() const
    {
        std::vector<Request> out;
        for (const std::string &line : sim->Requests()) {
            cJSON *j = cJSON_Parse(line.c_str());
            Request r;
            r.method = cJSON_GetObjectItem(j, "method")->valuestring;
            r.path = cJSON_GetObjectItem(j, "path")->valuestring;
            r.body = cJSON_GetObjectItem(j, "body")->valuestring;
            char *h = cJSON_PrintUnformatted(cJSON_GetObjectItem(j, "headers"));
            r.headers = h;
            cJSON_free(h);
            cJSON_Delete(j);
            out.push_back(r);
        }
        return out;
    }
    std::vector<Request> Requests(const std::string &method, const std::string &path) const
    {
        std::vector<Request> out;
        for (auto &r : Requests())
            if (r.method == method && r.path == path)
                out.push_back(r);
        return out;
    }
    // One GET without the retries: its code and the answer's body.
    std::pair<uint32_t, std::string> GetOnce(const std::string &path)
    {
        KRVCurlCommon::HttpResponse r;
        uint32_t code = KRVCurlCommon::GetURL(connection.socketInfo, path, bearer, &r, false);
        return {code, r.BodyText()};
    }
    size_t Sleeps(unsigned seconds) const
    {
        return static_cast<size_t>(std::count(sleeper.sleeps.begin(), sleeper.sleeps.end(), seconds));
    }

    std::unique_ptr<RedfishSim> sim;
    IKRVRedfishOAuthMethod *oauth = nullptr;
    KRVRedfishReadinessSettings readiness{0, 300, 30, 1800, 10, 1, 0};
    KRVRedfishConnection connection;
};

} // namespace redfishtest
