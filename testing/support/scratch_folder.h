// Scratch folders and whole-file helpers shared by every unit-test program.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// A fresh folder below the system's temporary folder ("<prefix>XXXXXX"),
// removed with everything in it when the object goes, also when a test
// left parts of it without access rights.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string &prefix = "corvane-ut-");
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;

    const std::string &str() const { return path_; }
    // The path of a name inside the folder.
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A scratch folder that is the working directory while the object lives.
class WorkingFolder : public ScratchFolder {
public:
    explicit WorkingFolder(const std::string &prefix = "corvane-ut-");
    ~WorkingFolder();

private:
    std::filesystem::path previous_;
};

// The whole file ("" when it cannot be read).
std::string read_file(const std::string &path);

// Creates or truncates the file with the bytes.
void write_file(const std::string &path, const std::string &bytes);

} // namespace testsupport
