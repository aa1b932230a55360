#include "testing/ipmisim/partition_service.h"
#include "testing/ipmisim/sim_digest.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ipmisim {
namespace {

constexpr uint8_t kOem = 0x30;
constexpr uint8_t kPartitionCommand = 0xA2;
constexpr uint8_t kGeneration = 0xBD;
constexpr uint8_t kServiceType = 0xAD;
constexpr uint8_t kAccessState = 0xAE;
constexpr uint8_t kCapabilityProbe = 0xBF;
constexpr uint8_t kUpdateService = 0xA9;
constexpr uint8_t kUpdateServiceState = 0x1E;
constexpr uint8_t kDeviceFull = 0x13;
constexpr uint8_t kAnwickGeneration = 0x10; // answer byte 8 of 30 BD
// Partition-service statuses the service answers with.
constexpr uint8_t kFailure = 0x01;
constexpr uint8_t kInvalidIndex = 0x0C;
constexpr uint8_t kDynamicKind = 0x80;
constexpr uint8_t kChecksumMismatch = 38;
constexpr uint8_t kDigestHandOver = 0x10;
const char *const kManifestName = "input_secupd.xml";

std::string ReadWhole(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The drop box's position as attach and detach requests carry it (the
// bitmap bit with its two bytes exchanged); 0 when there is no drop box.
uint16_t DropBoxWireBit(const PartitionServiceState &state)
{
    for (unsigned position = 0; position < state.dynamicNames.size(); ++position)
        if (state.dynamicNames[position] == "SECUPD") {
            uint16_t bit = uint16_t(1u << position);
            return uint16_t((bit << 8) | (bit >> 8));
        }
    return 0;
}

std::string Sha256Text(const std::string &bytes)
{
    return HexDigest(bytes, "sha256");
}

Step Answer(std::vector<uint8_t> data)
{
    Step s;
    s.data = std::move(data);
    return s;
}

Step Status(uint8_t cc)
{
    Step s;
    s.cc = cc;
    return s;
}

uint16_t Bitmap(const std::array<std::string, 8> &names)
{
    uint16_t bits = 0;
    for (size_t i = 0; i < names.size(); ++i)
        if (!names[i].empty())
            bits = uint16_t(bits | (1u << i));
    return bits;
}

[[maybe_unused]] const bool kRegistered = RegisterHandlerSet(
    "partition", [](Controller &c) { InstallPartitionService(c, std::make_shared<PartitionService>()); });

// An older controller (Anwick) without the single-request staging service;
// the faulty one flips a byte of every file it copies.
std::shared_ptr<PartitionService> OlderController(bool faultyCopies)
{
    auto service = std::make_shared<PartitionService>();
    service->state.generation = kAnwickGeneration;
    service->state.singleRequestOffered = false;
    service->state.volumes.corruptCopies = faultyCopies;
    return service;
}

[[maybe_unused]] const bool kOlderRegistered = RegisterHandlerSet(
    "partition-older", [](Controller &c) { InstallPartitionService(c, OlderController(false)); });
[[maybe_unused]] const bool kFaultyRegistered = RegisterHandlerSet(
    "partition-older-faulty-copies", [](Controller &c) { InstallPartitionService(c, OlderController(true)); });

} // namespace

void InstallPartitionService(Controller &controller, std::shared_ptr<PartitionService> service)
{
    // Each virtual USB disk of the scenario is a partition the host mounts
    // (the drop box unless its line names another): its folder holds the
    // partition's contents.
    for (const UsbDisk &disk : controller.UsbDisks())
        if (disk.controller)
            service->state.volumes.folders.emplace(disk.label, disk.folder);
    for (uint8_t cmd : {kPartitionCommand, kGeneration, kServiceType, kAccessState, kCapabilityProbe, kUpdateService})
        controller.AddHandler(kOem, cmd, service);
}

Step PartitionService::Handle(const Request &request)
{
    switch (request.cmd) {
    case kGeneration:
        return Answer({0x00, 0x00, 0x00, 0x00, 0x00, state.generation});
    case kServiceType:
        return Answer({state.serviceType, 0x00, 0x00});
    case kAccessState:
        return Answer({state.accessState, 0x00, 0x00});
    case kCapabilityProbe:
        return Answer(std::vector<uint8_t>(20, 0x00));
    case kUpdateService:
        if (request.data.empty() || request.data[0] != kUpdateServiceState)
            return Status(0xC1);
        return Answer({0x00, state.updateServiceState, 0x00});
    default:
        return PartitionCommand(request);
    }
}

Step PartitionService::PartitionCommand(const Request &request)
{
    if (request.data.empty())
        return Status(kFailure);
    switch (request.data[0]) {
    case 0x00:
    case 0x12:
        return Begin();
    case 0x01:
        return End(request);
    case 0x03:
        return HoldsSession(request) ? IndexInfo() : Status(kFailure);
    case 0x04:
        return HoldsSession(request) ? PartitionInfo(request) : Status(kFailure);
    case 0x0A: { // status of a command: nothing is ever left pending here
        std::vector<uint8_t> data = HandleBytes();
        data.insert(data.end(), {0x00, 0x00});
        return HoldsSession(request) ? Answer(data) : Status(kFailure);
    }
    case 0x11:
        if (!HoldsSession(request) || request.data.size() < 5)
            return Status(kFailure);
        state.stateFlag = request.data[4];
        return Answer({HandleBytes()[0], HandleBytes()[1], 0x00, 0x00});
    case 0x07:
        return HoldsSession(request) ? CreateDynamic(request) : Status(kFailure);
    case 0x08:
        return HoldsSession(request) ? DeleteDynamic(request) : Status(kFailure);
    case 0x26:
        return HoldsSession(request) ? SingleRequest(request) : Status(kFailure);
    case 0x05:
    case 0x06:
        return HoldsSession(request) ? Attach(request, request.data[0] == 0x05) : Status(kFailure);
    case 0x09:
        return HoldsSession(request) ? HandOver(request) : Status(kFailure);
    case 0x20: // secure update: begin, process (digest), end
    case 0x22:
    case 0x23: {
        std::vector<uint8_t> data = HandleBytes();
        data.insert(data.end(), {0x00, 0x00, 0x00});
        return HoldsSession(request) ? Answer(data) : Status(kFailure);
    }
    default:
        return Status(kFailure);
    }
}

// A new dynamic partition at the lowest free position, named by request
// bytes 7 to 12.
Step PartitionService::CreateDynamic(const Request &request)
{
    if (request.data.size() < 11)
        return Status(kFailure);
    for (size_t position = 0; position < state.dynamicNames.size(); ++position) {
        if (!state.dynamicNames[position].empty())
            continue;
        state.dynamicNames[position].assign(request.data.begin() + 5, request.data.begin() + 11);
        state.dynamicBlocks[position] = uint16_t(request.data[3] | (request.data[4] << 8));
        std::vector<uint8_t> data = HandleBytes();
        data.insert(data.end(), 4, 0x00);
        return Answer(data);
    }
    return Status(kDeviceFull);
}

// Deletes the dynamic partitions named by the bitmap in request bytes 5
// and 6 (most significant byte first).
Step PartitionService::DeleteDynamic(const Request &request)
{
    if (request.data.size() < 5)
        return Status(kFailure);
    uint16_t bits = uint16_t((request.data[3] << 8) | request.data[4]);
    bool deleted = false;
    for (size_t position = 0; position < state.dynamicNames.size(); ++position) {
        if ((bits & (1u << position)) == 0 || state.dynamicNames[position].empty())
            continue;
        state.dynamicNames[position].clear();
        state.dynamicBlocks[position] = 0;
        deleted = true;
    }
    if (!deleted)
        return Status(kInvalidIndex);
    std::vector<uint8_t> data = HandleBytes();
    data.insert(data.end(), 6, 0x00);
    return Answer(data);
}

// Operations of subcommand 0x26 (request byte 5); the answer's data 2 is
// the status, data 3 the security flags.
Step PartitionService::SingleRequest(const Request &request)
{
    if (request.data.size() < 4)
        return Status(kFailure);
    uint8_t status = 0x00;
    switch (request.data[3]) {
    case 0x01:
        status = state.singleRequestOffered ? 0x00 : 0x01;
        break;
    case 0x02:
    case 0x04:
        status = state.stageAnswer;
        break;
    case 0x08:
        status = StagingStatus();
        break;
    case kDigestHandOver:
        DigestPart(request);
        break;
    case 0x40:
        status = 0x09;
        break;
    default:
        break;
    }
    std::vector<uint8_t> data = HandleBytes();
    data.insert(data.end(), {status, state.securityFlags, 0x00});
    return Answer(data);
}

// Attach or detach the partitions of request bytes 5-6 (static) and 9-10
// (dynamic), each set least significant byte first.
Step PartitionService::Attach(const Request &request, bool attach)
{
    if (request.data.size() < 9)
        return Status(kFailure);
    uint16_t staticSet = uint16_t(request.data[3] | (request.data[4] << 8));
    uint16_t dynamicSet = uint16_t(request.data[7] | (request.data[8] << 8));
    state.attachedStatic =
        attach ? uint16_t(state.attachedStatic | staticSet) : uint16_t(state.attachedStatic & ~staticSet);
    // Detaching the attached drop box hands its files to the controller.
    if (!attach && (dynamicSet & state.attachedDynamic & DropBoxWireBit(state)) != 0)
        CaptureDropBox();
    state.attachedDynamic =
        attach ? uint16_t(state.attachedDynamic | dynamicSet) : uint16_t(state.attachedDynamic & ~dynamicSet);
    std::vector<uint8_t> data = HandleBytes();
    data.insert(data.end(), {0x00, 0x00});
    return Answer(data);
}

// SecureMASERUpdate: a header (byte 5 = 0) starts a digest, parts (byte 5 =
// 1) carry up to ten of its characters. With all 32 the drop box's manifest
// is checked against it and carried out.
Step PartitionService::HandOver(const Request &request)
{
    if (request.data.size() < 4)
        return Status(kFailure);
    if (request.data[3] == 0x00) {
        state.handOverDigest.clear();
    } else {
        for (size_t i = 4; i < request.data.size() && i < 14 && request.data[i] != 0; ++i)
            state.handOverDigest.push_back(char(request.data[i]));
    }
    if (state.handOverDigest.size() == 32) {
        auto dropBox = state.volumes.folders.find("SECUPD");
        std::string error;
        if (dropBox == state.volumes.folders.end() ||
            Md5OfFile(dropBox->second + "/update.xml") != state.handOverDigest ||
            !ExecuteManifest(state.volumes, error))
            return Status(kFailure);
    }
    std::vector<uint8_t> data = HandleBytes();
    data.insert(data.end(), {0x00, 0x00});
    return Answer(data);
}

// The drop box's files as the controller holds them once it is detached.
void PartitionService::CaptureDropBox()
{
    ++state.detachesOfDropBox;
    state.capturedDropBox.clear();
    auto folder = state.volumes.folders.find("SECUPD");
    std::error_code error;
    if (folder == state.volumes.folders.end() || !std::filesystem::is_directory(folder->second, error))
        return;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(folder->second, error))
        if (entry.is_regular_file() &&
            (state.captureAllFiles || entry.path().filename() == kManifestName))
            state.capturedDropBox[std::filesystem::relative(entry.path(), folder->second).string()] =
                ReadWhole(entry.path());
}

// A header (request byte 6 = 0) starts a new digest text; every part adds
// its characters up to the first NUL.
void PartitionService::DigestPart(const Request &request)
{
    if (request.data.size() < 5)
        return;
    if (request.data[4] == 0x00) {
        state.digestHeaderSeen = true;
        state.digestSignatureFlag = request.data.size() > 5 ? request.data[5] : 0;
        state.receivedDigest.clear();
        return;
    }
    for (size_t i = 5; i < request.data.size() && i < 15 && request.data[i] != 0; ++i)
        state.receivedDigest += char(request.data[i]);
}

// After a digest hand-over the staging status says whether the digest
// matches the manifest the drop box held; otherwise it is the scripted one.
uint8_t PartitionService::StagingStatus() const
{
    if (state.digestHeaderSeen && state.receivedDigest != CapturedManifestDigest(state))
        return kChecksumMismatch;
    return state.stagingStatus;
}

std::string CapturedManifestDigest(const PartitionServiceState &state)
{
    auto manifest = state.capturedDropBox.find(kManifestName);
    return manifest == state.capturedDropBox.end() ? std::string() : Sha256Text(manifest->second);
}

Step PartitionService::Begin()
{
    // The partition service grants one session at a time.
    if (state.sessionHeld)
        return Status(0x07);
    state.sessionHeld = true;
    state.handle = state.grantedHandle;
    std::vector<uint8_t> data = HandleBytes();
    data.insert(data.end(), {0x00, 0x00, 0x00, 0x00});
    return Answer(data);
}

Step PartitionService::End(const Request &request)
{
    if (!HoldsSession(request))
        return Status(kFailure);
    std::vector<uint8_t> data = HandleBytes();
    state.sessionHeld = false;
    state.handle = 0;
    return Answer(data);
}

Step PartitionService::IndexInfo()
{
    uint16_t s = Bitmap(state.staticNames);
    uint16_t d = Bitmap(state.dynamicNames);
    std::vector<uint8_t> data = HandleBytes();
    data.insert(data.end(),
                {uint8_t(s >> 8), uint8_t(s & 0xFF), 0x00, 0x00, uint8_t(d >> 8), uint8_t(d & 0xFF), 0x00, 0x00});
    return Answer(data);
}

Step PartitionService::PartitionInfo(const Request &request)
{
    if (request.data.size() < 5)
        return Status(kFailure);
    const auto &names = request.data[3] == kDynamicKind ? state.dynamicNames : state.staticNames;
    uint8_t position = request.data[4];
    if (position >= names.size() || names[position].empty())
        return Status(kInvalidIndex);
    std::vector<uint8_t> data = HandleBytes();
    data.insert(data.end(), {0x00, 0x00});
    std::string name = names[position].substr(0, 6);
    name.resize(6, '\0');
    data.insert(data.end(), name.begin(), name.end());
    data.push_back(0x00);
    return Answer(data);
}

bool PartitionService::HoldsSession(const Request &request) const
{
    return state.sessionHeld && request.data.size() >= 3 &&
           uint16_t(request.data[1] | (request.data[2] << 8)) == state.handle;
}

std::vector<uint8_t> PartitionService::HandleBytes() const
{
    return {uint8_t(state.handle & 0xFF), uint8_t(state.handle >> 8)};
}

} // namespace ipmisim
