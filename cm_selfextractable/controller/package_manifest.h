// Loading the package manifest (package.xml) for the controller: straight
// from the payload archive in a release build, from the current folder in a
// debug build.
#pragma once

#include <string>
#include <vector>

#include "cm_action_invoker/evaluation.h"

// The controller's record of the package being run.
struct PackageContext {
    std::vector<std::string> payload_files;
    PackageInfo packageInfo;
    std::string extraction_folder;
    bool extracted = false;
};

// Reads package.xml and returns a fresh context holding its record. Never
// fails: whatever goes wrong, the record is the empty package record.
[[nodiscard]] PackageContext parse_package_xml();

// The release-build road over an explicit own-file descriptor and path, for
// callers that already hold the own-file lock (and for tests).
[[nodiscard]] PackageInfo read_package_xml_from_archive(int fd, const std::string &self_path);
