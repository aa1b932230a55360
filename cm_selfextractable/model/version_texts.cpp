/*
 * Joins the package version from its parts, gives a constant installer text and leaves the member
 * lookup to the archive.
 */
#include "cm_selfextractable/model/version_texts.h"

#include "cm_selfextractable/cm_pkg_extractor/payload_archive.h"

namespace {

// Strings, so that "05" and "00" keep their leading zeros in the joined text.
constexpr const char *kFrameworkVersionParts[] = {"25", "05", "00", "764"};

} // namespace

std::string framework_version_text()
{
    std::string text = "Update Package version : ";
    bool first = true;
    for (const char *part : kFrameworkVersionParts) {
        if (!first)
            text += ".";
        text += part;
        first = false;
    }
    return text;
}

std::string installer_version_text()
{
    return std::string("Zelp Installer version : ") + "Not Available";
}

int read_version_file(PayloadArchive &archive, PayloadMember &member, std::string &error)
{
    // The archive's result goes back unchanged, so its return codes are this function's own.
    return archive.find(kVersionFileName, member, error);
}
