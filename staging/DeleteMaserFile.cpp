#include "staging/MaserOperation.h"
#include "staging/MaserPartInfo.h"
#include "staging/SecureMaser.h"

// Queues the deletion of a file on a static partition into the copy list.
bool secureMaser::DeleteMaserFile(std::string path)
{
    return runMaserOperation(*this, false, nullptr, kTorqInternalError, [&] {
        cfgEntry entry;
        entry.order = ++nextOrder;
        entry.mode = EXML_FILEDELETE;
        entry.digest = DIGEST_MD5;
        entry.destination = path;
        // A first component that names no row of the table leaves 0.
        uint16_t row = getPartIndex(path.substr(0, path.find('/')));
        if (isStaticRow(row))
            entry.partIndex = row;
        copyList.push_back(entry);
        return true;
    });
}
