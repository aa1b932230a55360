// Process-wide facilities of the staging code: the debug log "TORQ_DBG.log"
// (written only while the debug marker exists when the staging object is
// made), the TORQ error numbers and the one IPMI library object through
// which every staging request reaches the controller.
#pragma once

#include <fstream>
#include <functional>
#include <string>

#include "zlq/ipmi/zlq_ipmi.h"

// TORQ error numbers used by the staging code (0 to 70 in all).
namespace torq {
inline constexpr unsigned char kSuccess = 0;
inline constexpr unsigned char kSessionNotStarted = 2;
inline constexpr unsigned char kSessionBusy = 5;
inline constexpr unsigned char kNoPartitionService = 20;
inline constexpr unsigned char kSessionAlreadyPresent = 29;
inline constexpr unsigned char kEndSessionFailed = 30;
inline constexpr unsigned char kInternalError = 31;
inline constexpr unsigned char kAccessStateQueryFailed = 45;
inline constexpr unsigned char kLibraryInitFailed = 46;
inline constexpr unsigned char kStateFlagSetFailed = 49;
inline constexpr unsigned char kComponentIdNotFound = 53;
inline constexpr unsigned char kSessionBusyNewer = 63;
// "Payload Staging Failed.": also the number of a staging that a stop
// request (SIGTERM, SIGHUP) ended.
inline constexpr unsigned char kStagingFailed = 66;
} // namespace torq

extern bool bMaserDebugLog;
extern std::ofstream LogFile;
extern const char *LogFilePath;
extern ZLQIPMIInterfaceImpl *pZLQIPMILibHandle;

// Writes one line to the debug log while it is open; never fails outward.
void logMaserMsg(const char *sourcePath, unsigned sourceLine, std::string message);
#define MASER_LOG(message) logMaserMsg(__FILE__, __LINE__, (message))

// The part of a path after its last "/".
std::string getFileName(const std::string &path);

// Opens the debug log for appending when the debug marker exists and the
// log is not open yet; closes it again.
void openMaserDebugLog();
void closeMaserDebugLog();

// Two lower-case hexadecimal digits of a byte.
std::string hexByte(unsigned value);

int InitZLQIPMILibrary();
int ReleaseZLQIPMILibrary();
bool ProcessIPMIReuestResponseUsingZLQIPMI(_ZLQIPMICommandData *command); // name as the library users know it

// Seam: makes the library object InitZLQIPMILibrary creates. An empty
// function restores the production library.
using IPMILibraryFactory = std::function<ZLQIPMIInterfaceImpl *()>;
void SetIPMILibraryFactory(IPMILibraryFactory factory);
