// Rollback staging trigger of the engine controller: after an update run it
// hands the payload folder to the rollback staging when config.xml asks for
// it and at least one device was updated successfully.
#include "engine/RVXController.h"

#include <new>
#include <sstream>

#include "cm_CMBaseUtils/platform/Logger.h"
#include "cm_CMBaseUtils/platform/PlatformLayer.h"
#include "cm_CMBaseUtils/records/SoftwareComponentInfo.h"
#include "staging/RewindexWrapper.h"

// Raises m_bCmpStagedForRollback at the first device whose update status is 0 or 2 and looks no
// further: statuses 1, 2, 0 stop at the second. The flag is not lowered here, so an empty list, or
// one without such a status, leaves it as it was.
void CIEController::setCmpRollback(std::vector<CDeviceInfo *> devices)
{
    CLOG("CIEController::setCmpRollback - Begin");
    for (CDeviceInfo *device : devices) {
        if (device == nullptr)
            continue;
        const int status = device->getUpdateStatus();
        if (status == 0 || status == 2) {
            m_bCmpStagedForRollback = true;
            CLOG("CIEController::setCmpRollback - Component to be staged for Rollback");
            break;
        }
    }
    CLOG("CIEController::setCmpRollback - End");
}

// Only the first matched node is read. No match and a node without the attribute both give an
// empty string, so the caller cannot tell them apart. The reader must not be null.
std::string CIEController::GetRollbackTagValue(CSoftwareComponentInfo *reader)
{
    CLOG("CIEController::GetRollbackTagValue - Begin");
    std::string value;
    xmlXPathObjectPtr found = reader->ParseXmlUsingXpath("//CONTEXT/ROLLBACK_REQUIRED_INBAND");
    if (found != nullptr) {
        if (found->nodesetval != nullptr && found->nodesetval->nodeNr > 0) {
            const char *text = reader->GetAttributeValue(found->nodesetval->nodeTab[0], "value");
            if (text != nullptr)
                value = text;
        }
        // Frees the result and its node set, not the document's nodes; value already holds its own
        // copy of the text.
        xmlXPathFreeObject(found);
    }
    CLOG("CIEController::GetRollbackTagValue - End");
    return value;
}

bool CIEController::isCmpRollbackSupported()
{
    CLOG("Entering CIEController::isCmpRollbackSupported()");
    bool supported = false;
    try {
        CSoftwareComponentInfo reader("config.xml");
        // The match is exact: "True", "1" or an empty value count as not supported, as does an
        // exception while reading.
        if (GetRollbackTagValue(&reader) == "true") {
            CLOG("isCmpRollbackSupported : TRUE");
            supported = true;
        } else {
            CLOG("isCmpRollbackSupported : FALSE");
        }
    } catch (...) {
        CLOG("CIEController::isCmpRollbackSupported() : Unkown exception caught");
        supported = false;
    }
    CLOG("Leaving CIEController::isCmpRollbackSupported()");
    return supported;
}

int CIEController::IntializeTORQWrapper()
{
    CLOG("Entering CIEController::IntializeTORQWrapper");
    int result = 0;
    try {
        // nothrow covers only a failed allocation; the constructor can still throw, and then
        // m_pRewindexWrapper keeps its earlier value.
        RewindexWrapper *wrapper = new (std::nothrow) RewindexWrapper();
        if (wrapper == nullptr) {
            m_pRewindexWrapper = nullptr;
            CLOG("ZelpWrapper::UpdateRollBackRepository: RewindexWrapper creation failed without TORQ error.  "
                 "pRewindexWrapper == null");
        } else {
            m_pRewindexWrapper = wrapper;
            if (!wrapper->initialized) {
                result = wrapper->getTORQError();
                CLOG("CBIOSUpdate::IntializeTORQWrapper RewindexWrapper creation failed rc:" + std::to_string(result) +
                     "\n");
            }
        }
    } catch (unsigned char error) {
        std::ostringstream text;
        // Without the cast the stream would write the byte as a character. An error of 0x1f is
        // logged as 1f and returned as 31.
        text << "Caught Exception and error code receivied from TORQ is " << std::hex
             << static_cast<unsigned>(error);
        CLOG(text.str());
        result = error;
    } catch (...) {
        CLOG("Caught an unknown exception from TORQ Library during creation of Updaterollbackwrapper object");
        result = -1;
    }
    CLOG("Leaving CIEController::IntializeTORQWrapper");
    return result;
}

// Hands the files listed in the payload folder to the rollback wrapper and returns its code; -1
// also stands for an empty list and for no wrapper.
int CIEController::stageCmpRollBack()
{
    CLOG("Entering CIEController::StageCmpRollBack");
    std::string errorText;
    if (IntializeTORQWrapper() != 0)
        CLOG(" CBIOSRBUUpdate::Update IntializeTORQWrapper failed  ");

    // No separator is added, so the directory text has to end in one for the path to name its
    // payload folder.
    std::string payloadFolder = CPlatformLayer::getCurrentProcessDirectory() + "payload";
    std::vector<std::string> files = CPlatformLayer::GetFileList(payloadFolder);
    if (files.empty()) {
        CLOG("No files in Current Directory: Payload Not Found");
        return -1;
    }

    int result = -1;
    // Checked apart from the return code above: when the allocation fails, IntializeTORQWrapper
    // gives 0 with the pointer null.
    if (m_pRewindexWrapper != nullptr) {
        result = m_pRewindexWrapper->doRollbackAndUpdate(files, nullptr, nullptr, true, errorText, false, false,
                                                         std::string());
        if (result == 0)
            CLOG("Rollback done succesfully using Wrapper function Update_Using_VN");
        else
            CLOG("Return value for Update_Using_VN method is " + std::to_string(result) +
                 " and error message is " + errorText);
    }
    CLOG("Leaving CIEController::populateRollBack");
    return result;
}
