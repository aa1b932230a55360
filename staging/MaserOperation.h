// The error convention of the staging operations: a step that fails throws
// its TORQ error number as an unsigned char; the operation that owns the
// failure stores it and returns its failure result. Any other exception is
// TORQ error 31 with "TORQ internal error" in the debug log.
#pragma once

#include "staging/SecureMaser.h"
#include "staging/ZLQIPMIUtil.h"

template <typename Result, typename Body>
Result runMaserOperation(secureMaser &maser, Result failure, const char *failureText, const char *internalText,
                         Body body)
{
    try {
        return body();
    } catch (unsigned char error) {
        maser.storeErrorInfo(error);
    } catch (...) {
        if (failureText != nullptr)
            MASER_LOG(failureText);
        MASER_LOG(internalText);
        maser.storeErrorInfo(torq::kInternalError);
    }
    return failure;
}

inline constexpr const char *kTorqInternalError = "TORQ internal error";

// The same convention for operations that log one failure text on every
// failure: a TORQ error is stored after that text; any other exception
// adds "TORQ internal error" and is error 31.
template <typename Result, typename Body>
Result runLoggedOperation(secureMaser &maser, Result failure, const char *failureText, Body body)
{
    try {
        return body();
    } catch (unsigned char error) {
        maser.storeErrorInfo(error);
        MASER_LOG(failureText);
    } catch (...) {
        MASER_LOG(failureText);
        MASER_LOG(kTorqInternalError);
        maser.storeErrorInfo(torq::kInternalError);
    }
    return failure;
}

// The convention of the copy completions: a numbered error is stored,
// "copyPayload failed" logged and the error handed to cleanUp; any other
// exception is error 31. The copy list is closed in every outcome.
template <typename Body, typename CleanUp>
bool runCopyCompletion(secureMaser &maser, Body body, CleanUp cleanUp)
{
    bool done = false;
    try {
        done = body();
    } catch (unsigned char error) {
        maser.storeErrorInfo(error);
        MASER_LOG("copyPayload failed");
        cleanUp(error);
    } catch (...) {
        maser.storeErrorInfo(torq::kInternalError);
        MASER_LOG("copyPayload failed");
        MASER_LOG(kTorqInternalError);
    }
    maser.l_state = 0;
    return done;
}
