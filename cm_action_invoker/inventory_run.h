// The inventory action: runs the configured inventory command (the engine
// with "-i -o inv.xml" in a shipped package) under its time limit, reads the
// inventory document it left in the extraction folder, copies it into the
// logs and completes it into the system inventory document sp_inv.xml.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "cm_action_invoker/action_invoker.h"
#include "cm_action_invoker/cm_cmd_execute.h"

inline constexpr const char *kSystemInventoryFile = "sp_inv.xml";
inline constexpr const char *kOutputFile = "Output.xml";

// The most bytes a result document of a plug-in command may have to be
// read (inv.xml, update.xml, Output.xml, and the standard output of a
// command that becomes one): a larger document is not read, and the run
// that needs it ends with the reason. Memory then stays bounded whatever a
// command writes.
inline constexpr std::uint64_t kResultDocumentBytes = kDocumentChildOutputBytes;

// The line that says why the result document name in folder is not read:
// "The result document <name> in <folder> <why>.", the names made one line
// each.
std::string unread_document_line(const std::string &folder, const std::string &name, const std::string &why);

// The line that says why the result document name in folder is not read:
// "The result document <name> in <folder> is <N> bytes, more than the
// <kResultDocumentBytes> bytes a result document may have; it is not
// read."; empty when it is not larger (or is missing: its reader says so).
std::string oversized_document_line(const std::string &folder, const std::string &name);

// The line that names a command's standard output that the run cut, which
// therefore never becomes the document name: "The output of <program> is
// <N> bytes, more than the <kResultDocumentBytes> bytes a result document
// may have; it was cut and does not become <name>."
std::string cut_output_line(const CommandOutcome &outcome, const std::string &name);

// What one inventory run gives back.
struct InventoryResult {
    std::string text;
    std::uint8_t code = 1;            // 0 or 1
    std::vector<std::string> reasons; // why the inventory was not read, for the front end to tell
};

// Runs one inventory action with the extraction folder as working folder
// (the process's current directory) and leaves the run's outcome kind in
// invoker.inventory.outcome_kind. A document the run cut, one too large to
// be read, and one that is there but cannot be read (empty, not well-formed
// XML, not UTF-8 or UTF-16 text), on every road, give 1 with the reason.
InventoryResult execute_inventory(ActionInvoker &invoker, const std::string &folder,
                                  const CommandOptions &child_options = {});

// Writes sp_inv.xml in the current directory: the text of source with the
// fragment inserted before its closing "</SVMInventory>", in UTF-8 (a source
// in UTF-16 decoded) with a declaration that names UTF-8.
std::error_code insert_inventory_fragment(const std::string &fragment, const std::string &source);

// Creates or truncates the file and writes text into it (with its log lines).
void write_output_file(const std::string &text, const std::string &name);

// The command cut before the first redirect token (in token order) that
// occurs in it; found tells whether one did.
std::string cut_at_redirect(const std::string &command, const std::vector<std::string> &tokens, bool &found);

// The host's operating system as the inventory reports it.
struct OsFacts {
    std::string type_name;  // osVendor, e.g. "Debian", "Red Hat Enterprise Linux"
    std::string version;    // osMajorVersion, e.g. "12.0.0", "Rolling Release", "Unknown"
    std::string bitness;    // osArch: "64-bit", "32-bit" or "unknown bitness"
};

// Identifies the distribution from the os-release file below root ("/" on
// a real system: /etc/os-release, then /usr/lib/os-release) and the machine
// word size.
OsFacts identify_operating_system(const std::string &root = "/");

// The OperatingSystem element inserted into sp_inv.xml (values escaped).
std::string operating_system_element(const OsFacts &facts);

// Captured output as the document it may become: the UTF-8 text the
// readers make of it (decode_result_document) with an XML declaration that
// names UTF-8; bytes they refuse (UTF-32, text not well formed in its
// encoding) as they came, so that the document is refused alike whether a
// command printed it or wrote it.
std::string output_document_text(const std::vector<std::uint8_t> &bytes);

// The status document standing in for a passthrough run's empty output:
// root element (SVMInventory, SVMExecution), the run's label (Inventory,
// Update) and its result line as the message.
std::string status_document(const char *root, const char *label, const std::string &result_line);

// The debug form of the run data: ("text", "file", code).
std::string temp_xml_data_text(const std::string &text, const std::string &file, std::uint8_t code);
