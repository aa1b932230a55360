// Shared helpers of the package program's unit tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/support/scratch_folder.h"

// A fresh folder below the system's temporary folder, removed afterwards.
class ScratchDir : public testsupport::ScratchFolder {
public:
    ScratchDir() : ScratchFolder("corvane-ut-"), path_(str()) {}
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string read_text(const std::string &path)
{
    return testsupport::read_file(path);
}

inline void write_text(const std::string &path, const std::string &text)
{
    testsupport::write_file(path, text);
}
