// Path helpers and the build-kind test of the package program.
#pragma once

#include <filesystem>
#include <string>

// The path as text; the empty text when it is not valid UTF-8.
std::string path_into_text(std::filesystem::path path);

// The path as text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_path_text_lossy(const std::filesystem::path &path);

// base with component appended (one "/" between them, none added when base
// already ends with one; an absolute component replaces base), as text
// through path_into_text.
std::string join_path(std::string base, std::string component);

// The last component of the resolved /proc/self/exe; empty when the link
// cannot be read or the name is not valid UTF-8.
std::string executable_file_name();

// The current working directory as text; empty when it cannot be read.
std::string current_directory_text();

// True when the path's metadata (following symbolic links) cannot be read.
// A path the mount table names as a mount point exists and is not examined
// (where the table cannot be read, the path is examined as before).
bool path_not_exists(const std::string &path);

// Removes one trailing line feed and, only then, one carriage return before it.
void trim_line_end(std::string &text);

// True for a release build: built without CORVANE_DEBUG_PACKAGE, and the
// program file is not named "SelfExtractable_deb".
bool is_release_build();
