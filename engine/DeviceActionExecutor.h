// Base of the engine's executors: decides for one context how its module is
// run (a shared library loaded into the engine, or a command whose result
// document is read back), and reads those result documents.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cm_CMBaseUtils/platform/PlatformLayer.h"
#include "cm_CMBaseUtils/records/DeviceInfo.h"
#include "cm_CMBaseUtils/records/SoftwareComponentInfo.h"

struct _xmlNode;

class CDeviceActionExecutor {
public:
    // Module kinds as GetFileType reports them.
    enum { MODULE_LIBRARY = 0, MODULE_COMMAND = 1, MODULE_SHELL_SCRIPT = 2 };

    CDeviceActionExecutor();

    // Runs the module of one context; updateFlag 0 for inventory, 1 for update.
    virtual int IdentifyModuleTypeAndExecute(std::vector<CDeviceInfo *> &devices, std::string moduleText,
                                             std::string interfaceText, int updateFlag);
    // Loads a library module and calls its entry: 0 when the entry was
    // called, 1 when the module or its entry is missing.
    virtual int ExecuteLIB(std::vector<CDeviceInfo *> &devices, std::string moduleText,
                           std::string interfaceText) = 0;
    virtual ~CDeviceActionExecutor();
    virtual void SetContextList(ContextMap contexts) = 0;
    virtual void OutputResult(std::vector<CDeviceInfo *> devices) = 0;
    virtual bool ExecuteAction(std::vector<CDeviceInfo *> &devices) = 0;

    // Module kind of the first word of the module text.
    int GetFileType(std::string moduleText);
    // Name of the result document a command text names ("inv.xml" by default).
    std::string GetXMLFileName(std::string commandText);
    // Runs a command-type module and reads its result document.
    int ExecuteBIN(std::vector<CDeviceInfo *> &devices, std::string moduleText, std::string interfaceText,
                   int updateFlag);
    // True when the element lacks any of the four PCI identifier attributes.
    bool IsPCIDevice(_xmlNode *node, CSoftwareComponentInfo *reader);

    // Appends one record per Device element of an inventory document.
    int ReadInventoryXML(std::vector<CDeviceInfo *> &devices, std::string fileName);
    // Replaces the list with one record per Device element of an execution
    // document. Returns 1, and leaves the list as it was, when the document
    // holds no Device element (missing, unreadable or of the other kind).
    int ReadUpdateXML(std::vector<CDeviceInfo *> &devices, std::string fileName);

    // Module kind from the first line that "file --mime-type" printed.
    static int FileTypeFromProbeLine(const std::string &line);

protected:
    // Loads a library module into handle (it stays loaded for the rest of the
    // run) and finds its entry: null, with the failure logged, when the module
    // or the entry (entryName in the log) is missing.
    void *LoadModuleEntry(LIBHANDLE &handle, const std::string &moduleText, const std::string &interfaceText,
                          const char *entryName);

    ContextMap m_mapContexts;

private:
    int classify(const std::string &moduleText);
    int probeMimeType(const std::string &word);
};
