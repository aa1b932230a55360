/*
 * Sets up and tears down the IPMI partition-service session that the staging uses, and finds the
 * server's generation. The constructor loads the IPMI library; secureMaserInit must follow to read
 * the generation, open the session and remove a left-over drop box. Failures are noted in
 * errorCode for getTORQError, while initialized tells whether the object is ready. The destructor
 * ends the session, waits for a requested controller reset and then releases the library.
 */
#include "staging/SecureMaser.h"

#include <new>
#include <sstream>

#include "cm_CMBaseUtils/platform/DriverEnvironment.h"
#include "cm_CMBaseUtils/platform/PlatformLayer.h"
#include "staging/IPMIRequest.h"
#include "staging/ZLQIPMIUtil.h"

// -1 means not asked yet. Once secureMaserInit has stored an answer, GetSystemGeneration returns
// it without a new query, for every object in the process; that includes the 0 of a failed query.
int GenerationType = -1;

namespace {

constexpr uint8_t kGenerationCommand = 0xBD;
// The generation byte is answer byte 8 (the sixth data byte).
constexpr unsigned kGenerationByte = 8;

// Both bounds belong to the band; a null text means that nothing is logged.
struct GenerationBand {
    unsigned low;
    unsigned high;
    int code;
    const char *text;
};

// Tested in this order; the first match decides. Values between the bands
// count as Borlin.
const GenerationBand kGenerationBands[] = {
    {0x00, 0x0E, 0, "It is a pre Anwick system"},
    {0x60, 0x62, 6, "It is a Tarnex system"},
    {0x50, 0x52, 5, "It is a Fernoth system"},
    {0x40, 0x42, 4, "It is a Dimrow system"},
    {0x30, 0x32, 3, "It is a Cashet system"},
    {0x16, 0xFF, 2, "Borlin or Borlin Plus System"},
    {0x0F, 0x15, 1, nullptr},
};

// 0x31 gives 3, although it also lies in the wide band 0x16 to 0xFF, because the narrow band is
// tested earlier. 0x35 misses the narrow ones and gives 2; 0x10 gives 1.
int generationOf(unsigned value)
{
    for (const GenerationBand &band : kGenerationBands) {
        if (value < band.low || value > band.high)
            continue;
        if (band.text != nullptr)
            MASER_LOG(band.text);
        return band.code;
    }
    // The bands cover 0x00 to 0xFF without a gap, so only a value above one byte gets here.
    return 1;
}

} // namespace

namespace {

// Operating-system codes that select the USB-arbitrator checks.
constexpr int kEsx = 6;
constexpr int kEsx4 = 8;
constexpr int kEsx4_1 = 11;
constexpr int kEsxi = 14;
// 36 rounds with a pause of 2 seconds give up after about 72 seconds, plus the time of the
// attempts.
constexpr int kSessionRounds = 36;
constexpr unsigned kSessionTimeout = 1200;
constexpr int kSessionPauseSeconds = 2;
constexpr int kResetPauseSeconds = 60;
constexpr int kResetRetrySeconds = 10;
// 24 rounds 10 seconds apart add about 240 seconds to the first pause of 60.
constexpr int kResetRounds = 24;
constexpr unsigned kResetSessionTimeout = 60;
// The two library results that secureMaserInitIPMI turns into driver error codes of its own.
constexpr int kLibraryDriverMissing = 274;
constexpr int kLibraryDriverUnusable = 273;
// These end up in errorCode, which the RewindexWrapper constructor throws as an unsigned char, so
// they have to stay below 256.
constexpr unsigned char kDriverNotInstalled = 15;
constexpr unsigned char kDriverDisabled = 16;
constexpr unsigned char kServiceDisabled = 55;
constexpr unsigned char kArbitratorRunning = 56;
constexpr uint32_t kSmallDropBox = 0x1D00000; // 29 MiB, before Anwick
constexpr uint32_t kLargeDropBox = 0x12400000; // 292 MiB

} // namespace

secureMaser::secureMaser()
{
    openMaserDebugLog();
    halWasRunning = IsHalDaemonRunning();
    CSignalHandler signals;
    signals.setupSignalHandlers();
    if (!secureMaserInitIPMI()) {
        MASER_LOG("TORQ Library initialization failed");
        return;
    }
    // Cleared only after the library has loaded; on the failure path above, the code stored by
    // secureMaserInitIPMI must survive.
    errorCode = 0;
    getLinuxOSVer();
    // Only logged at this point; secureMaserInit tests the system again and refuses to go on.
    if (osType == -1)
        MASER_LOG("Unsupported OS");
    if (usbArbitratorRunning()) {
        MASER_LOG("usbarbitrator serice is running.. please stop it"); // spelling as in the existing logs
        errorCode = kArbitratorRunning;
        // Takes back the true that secureMaserInitIPMI has just set.
        initialized = false;
        return;
    }
    if (!udevhalInstall())
        MASER_LOG("Udev and Hal Installation failed");
}

// The ESX USB arbitration service would take the controller's volumes away
// from the host; the check runs only on VMware hosts.
bool secureMaser::usbArbitratorRunning()
{
    // grep -q ends with 0 when it finds a line, so 0 means the service is running. The "grep -v
    // grep" drops the search's own process, whose command line contains the same name.
    if (osType == kEsx || osType == kEsx4 || osType == kEsx4_1)
        return cmbase::DriverEnvironment().RunShell("ps aux | grep -v grep | grep -q vmware-usbarbitrator > /dev/null") ==
               0;
    if (osType == kEsxi)
        return cmbase::DriverEnvironment().RunShell("ps | grep -i -q vmware-usbarbitrator  > /dev/null") == 0;
    return false;
}

bool secureMaser::secureMaserInitIPMI()
{
    initialized = false;
    int result = InitZLQIPMILibrary();
    if (result == kLibraryDriverMissing) {
        MASER_LOG("IPMI Driver is not installed");
        errorCode = kDriverNotInstalled;
        return false;
    }
    if (result != 0) {
        MASER_LOG("Loading or Intialization of ZLQ IPMI Library Failed"); // spelling as in the existing logs
        // Result 273 becomes code 16; any other failure except 274, handled above, becomes the
        // general library error.
        errorCode = result == kLibraryDriverUnusable ? kDriverDisabled : torq::kLibraryInitFailed;
        return false;
    }
    initialized = true;
    maserType = GetMaserType();
    return true;
}

// Returns true when a session is open or the generation needs none. The failure of an unsupported
// system is visible only in the return value and in initialized, as no error code is stored for
// it.
bool secureMaser::secureMaserInit()
{
    initialized = false;
    getLinuxOSVer();
    if (osType == -1) {
        MASER_LOG("Unsupported OS");
        return false;
    }
    GenerationType = GetSystemGeneration();
    // Generation 6 is the only code in the table above 5. The object then counts as initialised
    // without a session, so callers must look at the generation before using partition calls.
    if (GenerationType > 5) {
        initialized = true;
        MASER_LOG("INFO - This is >Tarnex server. SecureMaser IPMI calls are not supported.");
        MASER_LOG("Exiting secureMaserInit()");
        return true;
    }
    bool result = false;
    maserType = GetMaserType();
    if (maserType != 0) {
        if (!IsMaserEnabled()) {
            MASER_LOG("Maser is disabled.");
            errorCode = kServiceDisabled;
        } else if (maserType >= 1 && maserType <= 3) {
            result = openSessionRounds();
        }
    }
    // Set whether or not a session was opened. A failed generation query gives 0 and so selects
    // the small size.
    maxDropBoxSize = GenerationType < 1 ? kSmallDropBox : kLargeDropBox;
    return result;
}

// Opens the partition-service session (extended form first, then the plain
// one), learns the partition table, detaches everything and removes a drop
// box an earlier run left behind.
bool secureMaser::openSessionRounds()
{
    for (int round = 1;; ++round) {
        // Non-zero is success here, and the plain form is tried only after this one has failed.
        if (BeginMaserSessionExtended(kSessionTimeout) != 0)
            break;
        MASER_LOG("BeginMASERSessionExt Session failed trying with BeginMaserSession");
        if (BeginMaserSession(kSessionTimeout))
            break;
        CPlatformLayer::Sleep(kSessionPauseSeconds);
        // Tested after the pause, so a stop request made during the pause ends the loop before
        // another attempt.
        if (round == kSessionRounds || stopRequested()) {
            MASER_LOG("Begin Maser Session Failed.");
            return false;
        }
    }
    // Logged as low byte, then high part: a handle of 0x0102 appears as (2, 1).
    MASER_LOG("Maser Session Handle(" + std::to_string(session.handle & 0xFF) + ", " +
              std::to_string(session.handle >> 8) + ")");
    getPartInfo(getPartIndexInfo());
    DetachAll();
    forgetStaleDropBox();
    initialized = true;
    return true;
}

void secureMaser::forgetStaleDropBox()
{
    // An index of 0 stands for no dynamic partition.
    uint16_t existing = getDynPartIndexInfo();
    if (existing == 0) {
        MASER_LOG("secureMaserInit dynamic parition doesn't exists."); // spelling as in the existing logs
        return;
    }
    MASER_LOG("secureMaserInit some dynamic paritions exists.");
    deleteDynPartWithName(existing, dynDriveName);
}

// After a requested reset the controller is given time to come back: a
// session that can be opened again shows it is up.
void secureMaser::waitForControllerReset()
{
    // These two types get no reset request from here, just the fixed pause.
    if (maserType == 2 || maserType == 3) {
        CPlatformLayer::Sleep(kResetPauseSeconds);
        MASER_LOG("MASER Lite/Liter NOT resetting Kavlo");
        return;
    }
    rstKavlo();
    CPlatformLayer::Sleep(kResetPauseSeconds);
    for (int round = 0; round < kResetRounds; ++round) {
        // The session serves only as a sign of life and is ended at once. A further pause follows
        // before the destructor goes on.
        if (BeginMaserSessionExtended(kResetSessionTimeout) != 0 || BeginMaserSession(kResetSessionTimeout)) {
            EndMaserSession();
            CPlatformLayer::Sleep(kResetPauseSeconds);
            return;
        }
        CPlatformLayer::Sleep(kResetRetrySeconds);
    }
    MASER_LOG("Reboot wait timeout reached");
}

secureMaser::~secureMaser()
{
    copyList.clear();
    // An exception leaving a destructor would end the program, so everything that may throw stays
    // inside this block.
    try {
        if (session.handle != 0 && !EndMaserSession())
            MASER_LOG("EndMaserSession failed");
        // The old handle is forgotten before the reset wait, which opens and ends sessions of its
        // own. Those need the library, so it is released only after the wait.
        session = sessionHandle{};
        if (restartRequested != 0)
            waitForControllerReset();
        if (ReleaseZLQIPMILibrary() != 0)
            MASER_LOG("Release of ZLQIPMI Library failed");
        bool removed = udevhalUninstall();
        MASER_LOG("Udev and Hal udevhalUninstall ");
        if (!removed)
            MASER_LOG("Udev and Hal Uninstallation failed");
        CPlatformLayer::unloadUSB();
        MASER_LOG("secureMaser::~secureMaser() after delete m_pNotificationThread ");
        logStopAfterStaging();
        closeMaserDebugLog();
    } catch (const std::bad_alloc &) {
        MASER_LOG("secureMaser::~secureMaser() caught bad allocation excepton occured "); // spelling as in the logs
    } catch (...) {
        MASER_LOG("secureMaser::~secureMaser() caught excepton occured ");
    }
    // Stands outside the block so that it also runs after a caught exception.
    endStopHandling();
}

void secureMaser::storeErrorInfo(unsigned char error)
{
    errorCode = error;
}

int secureMaser::getTORQError()
{
    return errorCode;
}

// Does not store a fresh answer itself; secureMaserInit does that. A failed query returns 0, the
// same code as a pre-Anwick system.
int secureMaser::GetSystemGeneration()
{
    MASER_LOG("Entering GetSystemGeneration");
    if (GenerationType != -1) {
        MASER_LOG("GetSystemGeneration : Returning Cached Value:" + std::to_string(GenerationType));
        return GenerationType;
    }
    clearRecord(IPMIReqBuf);
    IPMIReqBuf.RequestLength = 2;
    // Nine bytes are just enough for indexes 0 to 8, with the generation in the last one.
    IPMIReqBuf.ResponseLength = 9;
    IPMIReqBuf.Request[0] = kOEMNetFn;
    IPMIReqBuf.Request[1] = kGenerationCommand;
    // No answer, or an answer without the generation byte, reads as a
    // failed query rather than as a cleared answer.
    bool answered = ProcessIPMIReuestResponseUsingZLQIPMI(&IPMIReqBuf);
    // Byte 2 is the IPMI completion code, where anything but 0 is a refusal.
    if (!answered || IPMIReqBuf.Response[2] != 0 || !answerHolds(IPMIReqBuf, kGenerationByte + 1)) {
        MASER_LOG("Get System Generation Failed");
        return 0;
    }
    MASER_LOG("Get System Generation Succesfull"); // spelling as in the existing logs
    return generationOf(IPMIReqBuf.Response[kGenerationByte]);
}

bool secureMaser::IsSessionActive()
{
    // Asking has a side effect: without an active session the error code is overwritten.
    if (!session.active)
        storeErrorInfo(torq::kSessionNotStarted);
    return session.active;
}

void secureMaser::setRestart()
{
    // Only a mark; the reset itself is handled in the destructor, after the session has ended.
    restartRequested = 1;
}

uint16_t secureMaser::swapBytes(uint16_t value)
{
    // 0x1234 becomes 0x3412: the shift is done in int and gives 0x123412, and the cast drops the
    // upper bits.
    return static_cast<uint16_t>((value << 8) | (value >> 8));
}

// Reads hexadecimal digits up to the first other character: "1F" and "1Fzz" both give 31. Empty
// text, text without a leading digit and values too large for an int give 0, which cannot be told
// from a real "0".
int Ascii2Hex(std::string text)
{
    std::istringstream in(text);
    int value = 0;
    in >> std::hex >> value;
    return in.fail() ? 0 : value;
}
