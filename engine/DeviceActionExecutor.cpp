// Module dispatch, command-type modules and their result documents.
#include "engine/DeviceActionExecutor.h"

#include "cm_CMBaseUtils/platform/SpawnChild.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <exception>
#include <fstream>
#include <optional>
#include <sstream>

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include "cm_CMBaseUtils/platform/Logger.h"
#include "cm_CMBaseUtils/platform/PlatformLayer.h"

namespace {

// A relative name, so the probe output lands in the working directory and each probe replaces the
// previous one.
const char kProbeFile[] = "res.txt";
const char kDefaultResultName[] = "inv.xml";

// Attribute text of an element through the reader, or nothing.
std::optional<std::string> attribute(CSoftwareComponentInfo &reader, xmlNode *node, const char *name)
{
    const char *value = reader.GetAttributeValue(node, name);
    // A std::string cannot be built from null. The empty optional lets callers tell a missing
    // attribute apart and leave the record's field untouched.
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

// Integer by formatted stream extraction: leading blanks, optional sign,
// decimal digits up to the first other character; 0 when no number starts.
int toInt(const std::string &text)
{
    std::istringstream in(text);
    // Blank or empty text ends the extraction before anything is stored, so this 0 is what the
    // caller gets. A number too large for int comes back as the nearest int limit.
    int value = 0;
    in >> value;
    return value;
}

// Shell-quotes a folder only when it holds a character a shell could read
// as something else, so the usual command line stays unchanged.
std::string quoteFolderForShell(const std::string &folder)
{
    for (char c : folder) {
        // One character outside this set quotes the whole folder: "/opt/tools/" passes unchanged,
        // while "/opt/my tools/" is quoted because of its space.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':' ||
                           c == '@' || c == '%';
        if (!plain)
            return ShellQuote(folder);
    }
    return folder;
}

// First blank-delimited word of a module text.
std::string firstWord(const std::string &text)
{
    // For "  tool -x" start is 2 and end is 6, giving "tool". Only spaces separate words here; a
    // tab stays part of the word.
    size_t start = text.find_first_not_of(' ');
    if (start == std::string::npos)
        return std::string();
    size_t end = text.find(' ', start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Fills the identity and application fields shared by both readers.
void readDeviceElement(CDeviceActionExecutor &executor, CSoftwareComponentInfo &reader, xmlNode *device,
                       CDeviceInfo &record)
{
    // Status 0 is the starting point; ReadUpdateXML raises it to 1 when the module reports a
    // failed update.
    record.setStatus(0);
    if (auto v = attribute(reader, device, "componentID"))
        record.setComponentID(*v);
    if (auto v = attribute(reader, device, "display"))
        record.setDisplay(*v);
    // IsPCIDevice answers true when an identifier is missing, so the negated test selects the PCI
    // case. The unchecked dereferences below depend on it having found all four attributes.
    if (!executor.IsPCIDevice(device, &reader)) {
        SPCIInfo pci;
        pci.deviceID = *attribute(reader, device, "deviceID");
        pci.subDeviceID = *attribute(reader, device, "subDeviceID");
        pci.vendorID = *attribute(reader, device, "vendorID");
        pci.subVendorID = *attribute(reader, device, "subVendorID");
        record.setPCIInfo(pci);
        record.setDeviceType(CDeviceInfo::DEVICE_TYPE_PCI);
    } else {
        record.setDeviceType(CDeviceInfo::DEVICE_TYPE_NON_PCI);
    }
    // Both elements can carry a "display" attribute: the one on Device goes to setDisplay, the one
    // on its first child becomes the device name.
    xmlNode *application = device->children;
    if (application != nullptr) {
        if (auto v = attribute(reader, application, "componentType"))
            record.setComponentType(*v);
        if (auto v = attribute(reader, application, "version"))
            record.setVersion(*v);
        if (auto v = attribute(reader, application, "display"))
            record.setDeviceName(*v);
    }
}

} // namespace

CDeviceActionExecutor::CDeviceActionExecutor() {}

CDeviceActionExecutor::~CDeviceActionExecutor() {}

int CDeviceActionExecutor::FileTypeFromProbeLine(const std::string &line)
{
    // The type starts after the colon and one blank: in "mod: text/x-shellscript" the colon is at
    // 3 and the type at 5.
    const size_t colon = line.find(':');
    const size_t start = colon == std::string::npos ? 1 : colon + 2;
    // A line too short to hold a type cannot be read: treat the module as a
    // library, as when the probe itself fails.
    if (start >= line.size())
        return MODULE_LIBRARY;
    const std::string type = line.substr(start);
    if (type == "application/x-sharedlib")
        return MODULE_COMMAND;
    if (type == "text/x-shellscript")
        return MODULE_SHELL_SCRIPT;
    return MODULE_LIBRARY;
}

// Runs "file --mime-type -- <word>" with its output in the probe file and
// returns the module kind it reports. No shell sees the word.
int CDeviceActionExecutor::probeMimeType(const std::string &word)
{
    ::unlink(kProbeFile);
    // The leftover file was unlinked first, so this creates a fresh one. O_NOFOLLOW makes the open
    // fail if a symbolic link has taken the name, and O_CLOEXEC keeps this descriptor from staying
    // open in executed programs.
    int fd = ::open(kProbeFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        CLOG("CDeviceActionExecutor::GetFileType - cannot create res.txt");
        return MODULE_LIBRARY;
    }
    cmbase::ChildLaunch launch;
    launch.output = cmbase::ChildStream::From(fd);
    // The "--" ends the options of "file", so a module name starting with "-" is still taken as a
    // name.
    const pid_t pid = cmbase::SpawnChild({"file", "--mime-type", "--", word}, launch);
    ::close(fd);
    // Waiting comes before reading, because the output is complete only once the child has ended.
    // A failed start or a nonzero exit falls back to the library kind.
    if (pid < 0 || cmbase::WaitForChild(pid) != 0)
        return MODULE_LIBRARY;

    std::ifstream in(kProbeFile);
    std::string line;
    if (!std::getline(in, line))
        return MODULE_LIBRARY;
    return FileTypeFromProbeLine(line);
}

// Decides by the name where it can and starts the probe process only for a word without a dot.
// "tool.bin -x" gives the word "tool.bin" and the extension "bin", hence a command; "mod.so" is a
// library. Blank text is a library too, without a probe.
int CDeviceActionExecutor::classify(const std::string &moduleText)
{
    const std::string word = firstWord(moduleText);
    int kind = MODULE_LIBRARY;
    const size_t dot = word.find('.');
    if (dot != std::string::npos) {
        const std::string extension = word.substr(dot + 1);
        kind = (extension == "exe" || extension == "bin") ? MODULE_COMMAND : MODULE_LIBRARY;
    } else if (!word.empty()) {
        kind = probeMimeType(word);
    }
    CLOG("CDeviceActionExecutor::GetFileType - File Type Is:" + std::to_string(kind));
    return kind;
}

int CDeviceActionExecutor::GetFileType(std::string moduleText)
{
    CLOG("CDeviceActionExecutor::GetFileType - Begin");
    int kind = classify(moduleText);
    CLOG("CDeviceActionExecutor::GetFileType - End");
    return kind;
}

// Sends the module to the way of running that fits its kind. ExecuteLIB is supplied by the derived
// class, while ExecuteBIN is shared by all executors and alone needs updateFlag, to choose which
// result document to read.
int CDeviceActionExecutor::IdentifyModuleTypeAndExecute(std::vector<CDeviceInfo *> &devices,
                                                        std::string moduleText, std::string interfaceText,
                                                        int updateFlag)
{
    CLOG("CDeviceActionExecutor::IdentifyModuleTypeAndExecute - Begin");
    int result = 1;
    switch (classify(moduleText)) {
    case MODULE_LIBRARY:
        result = ExecuteLIB(devices, moduleText, interfaceText);
        break;
    case MODULE_COMMAND:
        result = ExecuteBIN(devices, moduleText, interfaceText, updateFlag);
        break;
    // A shell script is recognised but not run; the caller gets 1, as for a failure.
    default:
        result = 1;
        break;
    }
    CLOG("CDeviceActionExecutor::IdentifyModuleTypeAndExecute - End");
    return result;
}

std::string CDeviceActionExecutor::GetXMLFileName(std::string commandText)
{
    CLOG("CDeviceActionExecutor::GetXMLFileName - Begin");
    std::string name = kDefaultResultName;
    // The upper-case spelling is looked for only when "-o" occurs nowhere in the text.
    size_t option = commandText.find("-o");
    if (option == std::string::npos)
        option = commandText.find("-O");
    if (option != std::string::npos) {
        // Skips the two option characters and one separator. In "tool -i -o out.xml" the option is
        // at 8, so the name starts at 11 and runs to the next space or the end.
        const size_t start = option + 3;
        if (start < commandText.size()) {
            const size_t end = commandText.find(' ', start);
            std::string found =
                commandText.substr(start, end == std::string::npos ? std::string::npos : end - start);
            // The cut above stops at spaces only, so a tab or line end after the name is still
            // attached and is removed here.
            const size_t last = found.find_last_not_of(" \t\r\n");
            if (last != std::string::npos)
                found.erase(last + 1);
            // An option with nothing after it keeps the default name.
            if (!found.empty() && last != std::string::npos)
                name = found;
        }
    }
    CLOG("CDeviceActionExecutor::GetXMLFileName - End");
    return name;
}

void *CDeviceActionExecutor::LoadModuleEntry(LIBHANDLE &handle, const std::string &moduleText,
                                             const std::string &interfaceText, const char *entryName)
{
    // The handle goes back through the reference even on failure, when it is null. The returned
    // entry points into the library, so it is valid only while that library stays loaded.
    handle = CPlatformLayer::Load_Library(moduleText);
    // The loader's own reason follows, so that a module author sees which
    // file, dependency or symbol was missing.
    if (handle == nullptr) {
        CLOG("Failed to load library " + moduleText + ": " + CPlatformLayer::GetLoadError());
        return nullptr;
    }
    void *symbol = CPlatformLayer::GetProcAddress(handle, interfaceText);
    if (symbol == nullptr)
        CLOG(std::string("Failed to locate ") + entryName + " function " + interfaceText + ": " +
             CPlatformLayer::GetLoadError());
    return symbol;
}

int CDeviceActionExecutor::ExecuteBIN(std::vector<CDeviceInfo *> &devices, std::string moduleText,
                                      std::string interfaceText, int updateFlag)
{
    CLOG("CDeviceActionExecutor::ExecuteBIN - Begin");
    const std::string folder = CPlatformLayer::getCurrentProcessDirectory();
    const std::string commandText = moduleText + " " + interfaceText;
    // No separator is inserted, so the folder has to end with one. Only the folder is quoted:
    // commandText carries arguments as well as the program, and quoting it would join them into
    // one word.
    const std::string commandLine = quoteFolderForShell(folder) + commandText;
    // Taken from the same text that is run, so the document read back is the one the command was
    // told to write.
    const std::string resultName = GetXMLFileName(commandText);
    CLOG("CDeviceActionExecutor::GetXMLFileName - XML file name =" + resultName);
    CLOG("CDeviceActionExecutor::ExecuteBIN - commandString is: " + commandLine);

    int result = 1;
    const long timeout = 300000;
    int status = CPlatformLayer::ExecuteCmd(commandLine, false, timeout);
    // The document is read only after status 0. Otherwise the list stays untouched and result
    // keeps its initial 1, so a document left by an earlier run is not taken for this one's.
    if (status == 0)
        result = updateFlag != 0 ? ReadUpdateXML(devices, resultName) : ReadInventoryXML(devices, resultName);
    else
        CLOG("CDeviceActionExecutor::ExecuteBIN - command failed with status " + std::to_string(status));
    CLOG("CDeviceActionExecutor::ExecuteBIN - End");
    return result;
}

bool CDeviceActionExecutor::IsPCIDevice(_xmlNode *node, CSoftwareComponentInfo *reader)
{
    CLOG("CDeviceActionExecutor::IsPCIDevice - Begin");
    // The returned flag means "not PCI". One missing identifier is enough to set it, so a device
    // with deviceID and vendorID but no subDeviceID counts as non-PCI.
    bool notPci = true;
    try {
        const char *names[] = {"deviceID", "subDeviceID", "vendorID", "subVendorID"};
        notPci = false;
        for (const char *name : names) {
            if (!attribute(*reader, node, name)) {
                notPci = true;
                break;
            }
        }
    } catch (...) {
        CLOG("DeviceActionExecutor::IsPCIDevice - Unexpected Exception caught ");
        // An element whose attributes could not be read is treated as lacking them, which keeps
        // readDeviceElement from dereferencing empty values.
        notPci = true;
    }
    CLOG("CDeviceActionExecutor::IsPCIDevice - End");
    return notPci;
}

// Works element by element, so a failure in one Device drops that record and the rest are still
// read. The result is 0 even when nothing was found: an empty inventory is not an error here,
// unlike in ReadUpdateXML.
int CDeviceActionExecutor::ReadInventoryXML(std::vector<CDeviceInfo *> &devices, std::string fileName)
{
    CLOG("CDeviceActionExecutor::ReadInventoryXML - Begin");
    CSoftwareComponentInfo reader(fileName.c_str());
    xmlXPathObjectPtr found = reader.ParseXmlUsingXpath("//SVMInventory/Device");
    if (found != nullptr && found->nodesetval != nullptr) {
        for (int i = 0; i < found->nodesetval->nodeNr; ++i) {
            CDeviceInfo *record = nullptr;
            try {
                record = new CDeviceInfo();
                readDeviceElement(*this, reader, found->nodesetval->nodeTab[i], *record);
                // From here the list owns the record. If the push itself throws, the record is not
                // in the list and the handler below frees it; when the allocation failed, record
                // is null and the delete does nothing.
                devices.push_back(record);
            } catch (...) {
                CLOG("DeviceActionExecutor::ReadInventoryXML() Unexpected Exception caught ");
                delete record;
            }
        }
    }
    if (found != nullptr)
        xmlXPathFreeObject(found);
    CLOG("CDeviceActionExecutor::ReadInventoryXML - End");
    return 0;
}

int CDeviceActionExecutor::ReadUpdateXML(std::vector<CDeviceInfo *> &devices, std::string fileName)
{
    CLOG("CDeviceActionExecutor::ReadUpdateXML - Begin");
    CSoftwareComponentInfo reader(fileName.c_str());
    xmlXPathObjectPtr found = reader.ParseXmlUsingXpath("//SVMExecution/Device");
    int result = 0;
    if (found == nullptr || found->nodesetval == nullptr || found->nodesetval->nodeNr == 0) {
        // No outcome came back: the devices' update is unknown, so the list
        // keeps its records and the context counts as not done.
        CLOG("CDeviceActionExecutor::ReadUpdateXML - no Device element in " + fileName);
        result = 1;
    } else {
        // New records are gathered apart from the caller's list, which must stay intact until at
        // least one element has been read.
        std::vector<CDeviceInfo *> read;
        for (int i = 0; i < found->nodesetval->nodeNr; ++i) {
            CDeviceInfo *record = nullptr;
            try {
                record = new CDeviceInfo();
                xmlNode *device = found->nodesetval->nodeTab[i];
                readDeviceElement(*this, reader, device, *record);
                xmlNode *application = device->children;
                xmlNode *spStatus = nullptr;
                // Searches the direct children of the Device's first child and stops at the first
                // match, ignoring letter case. Without such a child the loop does not run.
                for (xmlNode *c = application ? application->children : nullptr; c; c = c->next) {
                    if (c->name != nullptr && strcasecmp(reinterpret_cast<const char *>(c->name), "SPStatus") == 0) {
                        spStatus = c;
                        break;
                    }
                }
                if (spStatus != nullptr) {
                    // Without a "result" attribute the record keeps status 0 and no message is
                    // read.
                    if (auto outcome = attribute(reader, spStatus, "result")) {
                        // A device the module reports as not updated must not
                        // count as updated.
                        if (*outcome != "true") {
                            record->setStatus(1);
                            record->setUpdateStatus(1);
                        }
                        // Read for successful outcomes as well, since a module may send a message
                        // along with "true". The text is taken only when the message also has an
                        // id.
                        xmlNode *message = spStatus->children;
                        if (message != nullptr) {
                            if (auto id = attribute(reader, message, "id")) {
                                record->setMessageID(toInt(*id));
                                if (message->children != nullptr) {
                                    xmlNode *last = xmlGetLastChild(message);
                                    // The throw ends in the handler below, so this device is left
                                    // out of the new list instead of being stored with half a
                                    // message.
                                    if (last == nullptr || last->content == nullptr)
                                        throw std::runtime_error("message text missing");
                                    record->setErrorMsg(reinterpret_cast<const char *>(last->content));
                                }
                            }
                        }
                    }
                }
                read.push_back(record);
            } catch (...) {
                CLOG("DeviceActionExecutor::ReadUpdateXML - Unexpected Exception caught ");
                delete record;
            }
        }
        // Elements were found but each one failed, so the old records are kept and the update is
        // reported as not done. If only some failed, the list is replaced by those that could be
        // read.
        if (read.empty()) {
            CLOG("CDeviceActionExecutor::ReadUpdateXML - no Device element could be read from " + fileName);
            result = 1;
        } else {
            // The records the list held are replaced; nothing else refers to them.
            for (CDeviceInfo *old : devices)
                delete old;
            // Copies pointers only, so ownership of the new records passes to the caller's list
            // and nothing is freed when the local vector goes away.
            devices = read;
        }
    }
    // Must come after the loop, which walks the node table held by this object.
    if (found != nullptr)
        xmlXPathFreeObject(found);
    CLOG("CDeviceActionExecutor::ReadUpdateXML - End");
    return result;
}
