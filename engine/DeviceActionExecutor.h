// Abstract executor through which the controller runs one action. The order
// of the virtual operations is fixed.
#pragma once

#include <libxml/tree.h>

#include <string>
#include <vector>

#include "cm_CMBaseUtils/records/DeviceInfo.h"
#include "cm_CMBaseUtils/records/SoftwareComponentInfo.h"

class CDeviceActionExecutor {
public:
    // Runs one context's module: a library through ExecuteLIB, a command
    // through ExecuteBIN; a shell script is not run (result 1).
    virtual int IdentifyModuleTypeAndExecute(std::vector<CDeviceInfo *> &devices, std::string moduleText,
                                             std::string interfaceText, int updateFlag);
    // Loads a library module and calls its entry: 0 when the entry was
    // called, 1 when the module or its entry is missing.
    virtual int ExecuteLIB(std::vector<CDeviceInfo *> &devices, std::string moduleText,
                           std::string interfaceText) = 0;
    virtual ~CDeviceActionExecutor() {}
    virtual void SetContextList(ContextMap contexts) = 0;
    // Writes the result document.
    virtual void OutputResult(std::vector<CDeviceInfo *> devices) = 0;
    // Walks the contexts in ascending priority.
    virtual bool ExecuteAction(std::vector<CDeviceInfo *> &devices) = 0;

    int GetFileType(std::string moduleText);
    std::string GetXMLFileName(std::string commandText);
    int ExecuteBIN(std::vector<CDeviceInfo *> &devices, std::string moduleText, std::string interfaceText,
                   int updateFlag);
    bool IsPCIDevice(xmlNodePtr node, CSoftwareComponentInfo *reader);
    int ReadInventoryXML(std::vector<CDeviceInfo *> &devices, std::string fileName);
    int ReadUpdateXML(std::vector<CDeviceInfo *> &devices, std::string fileName);

protected:
    ContextMap m_mapContexts;
};
