#include "cm_selfextractable/view/interactive_prompts.h"

#include <algorithm>
#include <istream>
#include <ostream>
#include <set>
#include <vector>

#include "cm_selfextractable/cm_common_utility/termination.h"
#include "cm_selfextractable/cm_common_utility/text_utils.h"
#include "cm_selfextractable/view/one_shot_options.h"

namespace {

// The text of the first display of a list; empty when the list is.
const std::string &first_display(const std::vector<DisplayText> &displays)
{
    static const std::string empty;
    return displays.empty() ? empty : displays.front().text;
}

std::string supported_systems_lines(const PackageInfo &package)
{
    std::set<std::string> lines;  // distinct, ascending byte order
    for (const BrandInfo &brand : package.supportedSystems) {
        if (brand.displays.empty())
            continue;
        for (const ModelInfo &model : brand.models) {
            if (model.displays.empty())
                continue;
            lines.insert(one_line_text(brand.displays.front().text + " " + model.displays.front().text) + "\n");
        }
    }
    std::string joined;
    for (const std::string &line : lines)
        joined += line;
    return joined;
}

} // namespace

Answer read_yes_no(std::istream &in, std::ostream &out, int in_fd)
{
    static const char *const yes[] = {"Y", "Yes", "y", "yes"};
    static const char *const no[] = {"N", "No", "n", "no"};
    std::string line;
    // A program asked to stop (SIGTERM, SIGHUP) asks nothing more; a signal
    // that arrives while the read waits ends the read.
    while (!termination_requested() && std::getline(in, line)) {
        // getline has taken the line feed; one carriage return may remain.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (std::find(std::begin(yes), std::end(yes), line) != std::end(yes))
            return {AnswerKind::Yes, line};
        if (std::find(std::begin(no), std::end(no), line) != std::end(no))
            return {AnswerKind::No, line};
        out << "Invalid input.\n" << std::flush;
    }
    // The end of input of a terminal that hung up comes with the hang-up's
    // SIGHUP, which may arrive after it: it is that stop request.
    if (!termination_requested() && in_fd >= 0)
        record_hang_up_of_terminal(in_fd);
    return {termination_requested() ? AnswerKind::Stopped : AnswerKind::EndOfInput, ""};
}

std::string release_notes_text(const PackageInfo &package)
{
    std::string text = kVersionNoticeLine;
    // The title, the date, the device, system and operating-system names and
    // the link are one line each, whatever line feeds or tabs package.xml
    // gives them; only the description and the two notes at the end run
    // over lines.
    text += "\n\nRelease Title\n" + one_line_text(package.name);
    text += "\n\nRelease Date\n" + one_line_text(package.releaseDate);
    text += std::string("\n\nReboot Required\n") + (package.rebootRequired ? "YES" : "NO");
    text += "\n\nDescription\n" + package.description;

    text += "\n\nSupported Device(s)\n";
    for (const PackageDevice &device : package.supportedDevices)
        text += one_line_text(first_display(device.displays)) + "\n";
    const InfoLink &more = package.externalAdditionalInfo;
    if (!more.URL.empty()) {
        text += "\n";
        if (!more.displays.empty())
            text += one_line_text(more.displays.front().text) + "\n";
        text += one_line_text(more.URL);
    }

    const std::string systems = supported_systems_lines(package);
    if (!systems.empty())
        text += "\n\nSupported Systems\n" + systems;

    if (!package.supportedOperatingSystems.empty()) {
        text += "\n\nSupported Operating System(s)\n";
        for (const OsInfo &os : package.supportedOperatingSystems)
            text += one_line_text(first_display(os.displays)) + "\n";
    }
    if (!package.revisionHistoryDisplays.empty())
        text += "\n\nFixes / Enhancements\n" + package.revisionHistoryDisplays.front().text;
    if (!package.installInstructionDisplays.empty())
        text += "\n\nImportant Device Information\n" + package.installInstructionDisplays.front().text;
    return text;
}
