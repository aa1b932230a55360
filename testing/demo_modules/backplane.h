// The demo drive backplane: its installed firmware (version and image
// digest) lives in a small state file; a firmware image is a short text
// header followed by the image body. Shared by the inventory module
// (libfennick), the update module (libsorvik) and the rollback program
// (Rewindex); each builds its own copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace backplane {

// Where the backplane keeps its state on a real system.
inline constexpr const char *kStateDir = "/var/lib/corvane/demo-backplane";
inline constexpr const char *kStateFileName = "firmware.state";
inline constexpr const char *kRollbackDirName = "rollback";

// The backplane's identity (fictional component number of the demo).
inline constexpr const char *kComponentID = "104271";
inline constexpr const char *kComponentType = "FRMW";
inline constexpr const char *kDeviceName = "Corvane Demo Backplane";
// Its name for a selective update ("-qi" lists it, "-su=" selects it).
inline constexpr const char *kFQDD = "Backplane.Demo.1";

// What a backplane that never took an update reports.
inline constexpr const char *kFactoryVersion = "1.1.0";
inline constexpr const char *kFactoryDigest = "factory";

inline constexpr const char *kImageMagic = "CVBPFW01";
// The header is small; a longer one is not an image of ours.
inline constexpr std::size_t kMaxHeaderBytes = 4096;

struct State {
    std::string component;
    std::string version;
    std::string digest;  // "sha256:" + lower-case hex of the image body
};

// Reads the state file in state_dir. No file: the factory state. A file
// that cannot be read or is malformed: nullopt and a reason.
std::optional<State> read_state(const std::string &state_dir, std::string &error);

// Replaces the state file atomically: the new text goes to a new file that
// is flushed to disk before it is renamed over the old one, and the folder
// is flushed after the rename. Missing folders are created (0755).
bool write_state(const std::string &state_dir, const State &state, std::string &error);

// Creates dir and every missing folder above it (0755).
bool make_dirs(const std::string &dir, std::string &error);

struct ImageHeader {
    std::string component;
    std::string version;
    std::uint64_t length = 0;
    std::string sha256;           // lower-case hex of the body
    std::uint64_t body_offset = 0;
};

// Reads and checks the header of an image file (not the body).
std::optional<ImageHeader> read_image_header(const std::string &path, std::string &error);

// Reads the body and checks its length and SHA-256 against the header.
bool verify_image(const std::string &path, const ImageHeader &header, std::string &error);

// Image files in the folders below (non-recursive, sorted by name) whose
// header names the component. A folder that is not there is passed; one
// that is there but cannot be listed, or a file in it that cannot be
// opened, is no verdict that no image is there: error names it and the
// system's reason, and errno_out (when given) is the system's error number.
std::vector<std::string> find_images(const std::vector<std::string> &folders, const std::string &component,
                                     std::string &error, int *errno_out = nullptr);

// SHA-256 of a whole file as lower-case hex; empty on failure.
std::string file_sha256(const std::string &path);

} // namespace backplane
