// Layout of the unpacked payload folder: moving a sub-folder's content up,
// making everything executable, and the engine's debug marker file.
#pragma once

#include <string>

// Name of the empty marker file that switches on the engine's debug logs.
inline constexpr const char *kDebugMarkerName = "zelpdebuglog";

// Moves every entry of folder/sub into folder (replacing same-named files,
// merging same-named folders). Failures are only logged; the sub-folder is
// left in place.
void correct_dir_structure(std::string folder, std::string sub);

// Adds the execute bits to every folder and regular file below path (path
// included). Symbolic links are not followed. Returns true when the walk
// could not start, false otherwise.
bool add_execute_permission(std::string path);

// Creates (or empties) folder/name; failures are ignored.
void create_debug_marker(std::string folder, const std::string &name);

// Deletes folder/name; a missing marker is not an error.
void remove_debug_marker(std::string folder, const std::string &name);
