// Simulated partition service of the management controller, with the OEM
// probes that go with it: generation (30 BD), service type (30 AD), access
// state (30 AE), capability probe (30 BF), update-service state (30 A9 1E)
// and the partition-service subcommands of 30 A2 (plain and extended
// session begin, end, index and partition information, dynamic partitions
// created and deleted, status query, state flag, single-request staging
// operations of subcommand 0x26). Scenario rules come
// first, so a test scripts completion codes and statuses with "on 30 a2 ..."
// rules and hands a request back to this service with the step "pass".
// The scenario directive "use partition" installs it with the defaults
// below; "use partition-older" as an older controller (Anwick generation,
// no single-request staging service), and "use partition-older-faulty-copies"
// as one that also flips the first byte of every file it copies.
#pragma once

#include "testing/ipmisim/partition_volumes.h"
#include "testing/ipmisim/sim_core.h"

#include <array>
#include <map>
#include <memory>
#include <string>

namespace ipmisim {

struct PartitionServiceState {
    uint8_t generation = 0x16;  // answer byte 8 of 30 BD (Borlin)
    uint8_t serviceType = 0x01; // first data byte of 30 AD
    uint8_t accessState = 0x00; // first data byte of 30 AE (0: enabled)
    uint16_t grantedHandle = 0x1234;
    // Partition names by bit position (empty: no partition there).
    std::array<std::string, 8> staticNames{"MAS001", "", "MAS022"};
    std::array<std::string, 8> dynamicNames{};
    std::array<uint16_t, 8> dynamicBlocks{}; // 32 KiB blocks of each dynamic partition

    // Single-request staging (0x26): whether the probe is answered with
    // status 0, the security flags (bit 0 SHA-256, bit 1 signature), the
    // status a stage request gets (2: accepted, poll the status) and the
    // status of the staging poll.
    bool singleRequestOffered = true;
    uint8_t securityFlags = 0x01;
    uint8_t stageAnswer = 0x02;
    uint8_t stagingStatus = 0x00;
    uint8_t updateServiceState = 0x00; // data 1 of 30 A9 1E (0: ready)

    // Partition contents, and the hand-over of a drop-box manifest
    // (subcommand 9): its digest as received so far.
    PartitionVolumes volumes;
    std::string handOverDigest;
    uint16_t attachedStatic = 0; // attach (5) and detach (6), as sent
    uint16_t attachedDynamic = 0;

    // When the drop box (folder volumes.folders["SECUPD"]) is detached, its
    // files are taken as the controller's copy.
    std::map<std::string, std::string> capturedDropBox; // relative path -> bytes
    bool captureAllFiles = true; // false: only the manifest (large payloads)
    int detachesOfDropBox = 0;

    // The manifest digest handed over in parts (0x26 operation 0x10): the
    // text received since the last header, and the header's signature flag.
    bool digestHeaderSeen = false;
    uint8_t digestSignatureFlag = 0;
    std::string receivedDigest;

    // What the service holds now.
    bool sessionHeld = false;
    uint16_t handle = 0;
    uint8_t stateFlag = 0;
};

// SHA-256 of the captured manifest "input_secupd.xml" as lower-case text,
// empty when the drop box held none.
std::string CapturedManifestDigest(const PartitionServiceState &state);

class PartitionService final : public ICommandHandler {
public:
    PartitionServiceState state;
    Step Handle(const Request &request) override;

private:
    Step PartitionCommand(const Request &request);
    Step Begin();
    Step End(const Request &request);
    Step IndexInfo();
    Step PartitionInfo(const Request &request);
    Step CreateDynamic(const Request &request);
    Step DeleteDynamic(const Request &request);
    Step SingleRequest(const Request &request);
    Step Attach(const Request &request, bool attach);
    Step HandOver(const Request &request);
    void DigestPart(const Request &request);
    uint8_t StagingStatus() const;
    void CaptureDropBox();
    bool HoldsSession(const Request &request) const;
    std::vector<uint8_t> HandleBytes() const;
};

// Answers the partition-service commands of a controller with the given
// service (shared, so that a test can read and change its state).
void InstallPartitionService(Controller &controller, std::shared_ptr<PartitionService> service);

} // namespace ipmisim
