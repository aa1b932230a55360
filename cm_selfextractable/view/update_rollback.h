// Update rollback on request ("--urb"): the payload is unpacked into a fresh
// temporary folder, the rollback program and its files are brought up into
// it and the rollback program is run there.
#pragma once

#include <cstdint>

#include "cm_selfextractable/controller/package_manifest.h"

// Creates the temporary folder (release build) or takes the current folder
// (debug build) and stores it as the context's extraction folder. Returns 0
// or the failure code of the folder creation.
std::uint8_t pre_temp_folder_check(PackageContext &context);

// Returns 0 when the rollback program succeeded, 12 when it failed or the
// package does not declare update rollback (then nothing is unpacked and
// the reason is printed), 114 when the temporary folder could not be made,
// 1 when the payload could not be unpacked or brought up, 11 when the
// payload folder holds no file.
std::uint8_t factory_update_rollback();
