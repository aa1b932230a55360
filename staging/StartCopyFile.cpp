/*
 * Starts an empty copy list with order numbers from 1, and throws 12 when l_state shows that one
 * was already started.
 */
#include "staging/MaserOperation.h"
#include "staging/SecureMaser.h"

namespace {
constexpr unsigned char kOutOfOrder = 12;
}

int secureMaser::StartCopyFile()
{
    return runMaserOperation(*this, 0, nullptr, kTorqInternalError, [&] {
        if (l_state != 0) {
            MASER_LOG("l_state != 0");
            throw kOutOfOrder;
        }
        copyList.clear();
        l_state = 1;
        nextOrder = 1;
        nFileStarted = 0;
        return 1;
    });
}
