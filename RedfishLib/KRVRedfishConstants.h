// Values that the controller and the host define for the Redfish client.
// All of them are fictional stand-ins; none is a secret and none is ever
// logged together with a token.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KRVConst {
// The maker's enterprise number, sent least significant byte first in the
// port query (three bytes).
inline constexpr uint32_t kEnterpriseNumber = 0x00C0A5;
// Client identification the controller's token service expects.
inline constexpr char kOAuthClientTag[4] = {'C', 'V', 'U', 'P'};
inline constexpr uint16_t kOAuthClientValue = 0x1A2B;
// USB identifiers of the controller's USB NIC.
inline constexpr uint16_t kUsbnicVendorId = 0x1d5c;
inline constexpr uint16_t kUsbnicProductId = 0x7a01;
// Trust anchor for the controller's certificate.
inline constexpr const char *kTrustAnchorPath = "/etc/corvane/redfish-ca.pem";
// libcurl, loaded at run time.
inline constexpr const char *kCurlSoname = "libcurl.so.4";
inline constexpr const char *kCurlVmkernelPath = "/lib64/libcurl.so.4";
// Bounds of the transfers: connect time-out, and the low-speed limit that
// ends a stalled transfer (bytes per second over that many seconds).
inline constexpr long kConnectTimeoutSeconds = 30;
inline constexpr long kLowSpeedLimitBytes = 1;
inline constexpr long kLowSpeedTimeSeconds = 120;
// The largest answer body the client takes: far above the largest document
// it reads (the controller's software inventory list, some hundred KiB), so
// that a service cannot make it hold more. The header block has its own,
// smaller bound.
inline constexpr size_t kMaxAnswerBytes = size_t{4} << 20;
inline constexpr size_t kMaxHeaderBytes = size_t{256} << 10;
// Overall deadline of one request besides the stall limit, so that an
// answer trickled just above the low-speed limit still ends. An upload gets
// the same time plus one second for every kUploadBytesPerSecond of its file.
inline constexpr long kRequestDeadlineSeconds = 120;
inline constexpr long kUploadBytesPerSecond = 64L * 1024;
// Deadline of one client operation (a GET with its retries, a service
// query, a CRUD call, a call of the update or inventory interface, one of
// their factories): against a controller that trickles its answers the
// operation ends after it, with room below ten minutes for the USB NIC's own
// pauses. Only the part of a transfer beyond kPromptTransferSeconds (plus
// an upload's allowance) counts, and the client's pause after a slow
// transfer that ended without an answer; kPromptTransferSeconds is also the
// own bound of a request that puts back a setting once the deadline has
// passed.
inline constexpr long kOperationDeadlineSeconds = 480;
inline constexpr long kPromptTransferSeconds = 10;
// Upper bound of the wait for the ESXi host daemon, in seconds.
inline constexpr int kEsxiDaemonWaitSeconds = 600;
} // namespace KRVConst
