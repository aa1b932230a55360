#include "staging/SecureMaser.h"

#include <sstream>

#include "staging/IPMIRequest.h"
#include "staging/ZLQIPMIUtil.h"

int GenerationType = -1;

namespace {

constexpr uint8_t kGenerationCommand = 0xBD;
// The generation byte is answer byte 8 (the sixth data byte).
constexpr unsigned kGenerationByte = 8;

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

int generationOf(unsigned value)
{
    for (const GenerationBand &band : kGenerationBands) {
        if (value < band.low || value > band.high)
            continue;
        if (band.text != nullptr)
            MASER_LOG(band.text);
        return band.code;
    }
    return 1;
}

} // namespace

// Opening the debug log is the first step of making the staging object;
// the rest of the host preparation belongs to the initialisation.
secureMaser::secureMaser()
{
    openMaserDebugLog();
}

secureMaser::~secureMaser()
{
    closeMaserDebugLog();
}

void secureMaser::storeErrorInfo(unsigned char error)
{
    errorCode = error;
}

int secureMaser::getTORQError()
{
    return errorCode;
}

int secureMaser::GetSystemGeneration()
{
    MASER_LOG("Entering GetSystemGeneration");
    if (GenerationType != -1) {
        MASER_LOG("GetSystemGeneration : Returning Cached Value:" + std::to_string(GenerationType));
        return GenerationType;
    }
    clearRecord(IPMIReqBuf);
    IPMIReqBuf.RequestLength = 2;
    IPMIReqBuf.ResponseLength = 9;
    IPMIReqBuf.Request[0] = kOEMNetFn;
    IPMIReqBuf.Request[1] = kGenerationCommand;
    // No answer, or an answer without the generation byte, reads as a
    // failed query rather than as a cleared answer.
    bool answered = ProcessIPMIReuestResponseUsingZLQIPMI(&IPMIReqBuf);
    if (!answered || IPMIReqBuf.Response[2] != 0 || !answerHolds(IPMIReqBuf, kGenerationByte + 1)) {
        MASER_LOG("Get System Generation Failed");
        return 0;
    }
    MASER_LOG("Get System Generation Succesfull"); // spelling as in the existing logs
    return generationOf(IPMIReqBuf.Response[kGenerationByte]);
}

bool secureMaser::IsSessionActive()
{
    if (!session.active)
        storeErrorInfo(torq::kSessionNotStarted);
    return session.active;
}

void secureMaser::setRestart()
{
    restartRequested = 1;
}

uint16_t secureMaser::swapBytes(uint16_t value)
{
    return static_cast<uint16_t>((value << 8) | (value >> 8));
}

int Ascii2Hex(std::string text)
{
    std::istringstream in(text);
    int value = 0;
    in >> std::hex >> value;
    return in.fail() ? 0 : value;
}
