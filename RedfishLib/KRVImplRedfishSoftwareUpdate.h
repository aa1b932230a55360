// Installs a firmware image through the controller's Redfish update service
// and follows the controller's job or task to its end; also the rollback
// upload, the lockdown and generation queries and the wait for a controller
// reset.
#pragma once

#include "RedfishLib/KRVCurlCommon.h"
#include "RedfishLib/KRVRedfishServices.h"

class KRVRedfishUpdateJobMessage final : public IKRVRedfishUpdateJobMessage {
public:
    KRVRedfishUpdateJobMessage(std::string message, std::string id)
        : m_jobMessage(std::move(message)), m_jobMessageID(std::move(id))
    {
    }
    std::string GetJobMessage() const override { return m_jobMessage; }
    std::string GetJobMessageID() const override { return m_jobMessageID; }

    std::string m_jobMessage;
    std::string m_jobMessageID;
};

// The last job message any wait of the process found (never cleared).
extern KRVRedfishUpdateJobMessage krvredfishupdatejobmessage;

class KRVImplRedfishSoftwareUpdate : public IKRVRedfishSoftwareUpdate {
public:
    KRVImplRedfishSoftwareUpdate(const KRVRedfishConnection &connection, std::string inventoryURL,
                                 std::string installURL, std::string uploadURL, std::string rollbackURL);

    int InstallPackage(const char *filePath) override;
    int InstallPackage(const char *filePath, IKRVRedfishUpdateJobMessage **jobMessage) override;
    int WaitForKavloReset(bool host, int unused) override;
    int GetLockDownStatus(bool host, bool *lockedDown) override;
    int PopulateRollback(const char *filePath, IKRVRedfishUpdateJobMessage **jobMessage) override;
    int GetSystemGeneration(bool host) override;
    void PrintMemberVariable() override;

    // The job and task states read from the controller, turned into codes.
    static int validatejobstatus(const std::string &taskState, const std::string &jobState,
                                 const std::string &taskStatus, const std::string &messageId);
    static int validateJobUri(std::string jobState, std::string jobStatus);
    int validatejobstatusWendal(const std::string &taskState, const std::string &taskStatus) const;
    static int parseJobStatus(const std::string &body, std::string &taskState, std::string &jobState,
                              std::string &taskStatus, std::string &name, std::string &messageId);
    static int ParseJobURI(const std::string &body, std::string &jobState, std::string &jobStatus);
    static int parseJobStatusWendal(const std::string &body, std::string &taskState, std::string &taskStatus);

    // Test seam: the process-wide count of "scheduled" polls starts again.
    static void ResetScheduleWaitCountForTests();

protected:
    int InstallPackageWendal(const char *filePath);
    int setBMCType();
    int uploadFileToServer(const char *filePath, KRVCurlCommon::HttpResponse *response);
    int installFirmware(const std::string &body, KRVCurlCommon::HttpResponse *response);
    int uploadFileToServerWendal(const char *filePath, KRVCurlCommon::HttpResponse *response);
    int SetHttpPushApplyTime(bool apply);
    std::string readHttpPushApplyTime();
    void restoreHttpPushApplyTime(const std::string &value);
    int getInventory(KRVCurlCommon::HttpResponse *response);
    int getInventoryHeader(KRVCurlCommon::HeaderMap &map);
    static std::string getEtagFromInvHeader(const KRVCurlCommon::HeaderMap &map);
    std::string getJobIDLocationURI(const KRVCurlCommon::HttpResponse &response) const;
    static std::string createPostFieldsForUpdate(const std::string &headerBlock);
    static std::string createHttpPushApplyTime();
    int waitTillKavloReady();
    int waitTillVNReady();
    int waitTillWendalReady();
    int monitorHostKavlo(int unused);
    int monitorRemoteKavlo(int unused);
    int WaitForWendalReset(bool host, int unused);
    int EnableUsbNicReboot(std::string &host);
    static void localsleep(unsigned seconds);

    // Job waits.
    int getJobStatus(const std::string &jobURI);
    int getTaskMonitorStatusWendal(const std::string &uri);
    int getJobStatusWendal(const std::string &uri);

    // Rollback.
    int uploadRollbackFileToServerWendal(const char *filePath, KRVCurlCommon::HttpResponse *response);
    static std::string createPostFieldsForRollbackUpdate();
    int getRollbackTaskStatusWendal(const std::string &uri);
    int getRollbackTaskStatusTarnex(const std::string &uri);

    std::string m_inventoryURL;
    std::string m_installURL;
    std::string m_uploadURL;
    std::string m_rollbackURL;
    KRVRedfishConnection m_connection;
    KRV_BMC_TYPES m_eConnectedBMCType = KRV_BMC_KAVLO;
    int32_t m_genType = 0;
    bool m_kindFound = false; // an install or rollback of this object found the controller's kind

private:
    class DefaultReadiness;
    struct JobPoll;
    // The pause between the polls of a task wait and how many there are.
    struct TaskWait {
        unsigned interval;
        int polls;
    };
    TaskWait taskWait();
    KRVCurlCommon::HeaderMap jsonHeaders() const;
    KRVCurlCommon::ConnectionInfo connectionTo(const std::string &path) const;
    KRVRedfishUpdateJobMessage *handOutJobMessage(IKRVRedfishUpdateJobMessage **jobMessage) const;
    int controllerResetPath(JobPoll &poll, int startStatus);
    int waitForWendalReset(int &pollsLeft);
    void logUploadHeaders(const char *format, const KRVCurlCommon::HeaderMap &headers) const;
};
