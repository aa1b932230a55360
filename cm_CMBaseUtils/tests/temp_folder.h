// Scratch folder and whole-file helpers for the tests of the engine and its
// base libraries.
#pragma once

#include <string>

#include "testing/support/scratch_folder.h"

namespace testsupport {

// A fresh folder that is the working directory while the object lives.
class TempFolder : public WorkingFolder {
public:
    TempFolder() : WorkingFolder("cmbase_test_") {}
    const std::string &path() const { return str(); }
};

inline std::string readFile(const std::string &name)
{
    return read_file(name);
}

inline void writeFile(const std::string &name, const std::string &bytes)
{
    write_file(name, bytes);
}

} // namespace testsupport
