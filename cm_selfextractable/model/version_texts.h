// Fixed version texts of the package program and the release-notes member
// of the payload archive.
#pragma once

#include <string>

class PayloadArchive;
struct PayloadMember;

inline constexpr const char *kVersionFileName = "Version.txt";

// "Update Package version : 25.05.00.764"
std::string framework_version_text();

// "Zelp Installer version : Not Available"
std::string installer_version_text();

// Moves the archive to its member "Version.txt" (exact, case-sensitive name
// at the top level). Returns 1 when found, 0 when the archive has no such
// member (error holds the archive's "not found" text), -1 on a read error.
int read_version_file(PayloadArchive &archive, PayloadMember &member, std::string &error);
