#include "cm_selfextractable/model/temporary_folder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <system_error>
#include <vector>

#include "cm_CMBaseUtils/text/TextDecoder.h"
#include "cm_selfextractable/cm_common_utility/path_utils.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "cm_selfextractable/cm_logger/logger.h"

namespace {

std::vector<std::string> split_whitespace(const std::string &line)
{
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string field;
    while (in >> field)
        fields.push_back(field);
    return fields;
}

std::vector<std::string> split_commas(const std::string &text)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        pieces.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return pieces;
}

std::string list_form(const std::vector<std::string> &pieces)
{
    std::string out = "[";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i != 0)
            out += ", ";
        out += "\"";
        for (char c : pieces[i]) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        out += "\"";
    }
    return out + "]";
}

// Looks at the first mount line whose mount point is exactly "/tmp". False
// when the mount table cannot be read.
bool tmp_mounted_noexec(const std::string &mounts_file, bool &noexec)
{
    noexec = false;
    std::string content;
    if (!read_file_content(mounts_file, content))
        return false;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        std::string line = content.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!textcodec::is_valid_utf8(line))
            continue;
        const std::vector<std::string> fields = split_whitespace(line);
        if (fields.size() < 4 || fields[1] != "/tmp")
            continue;
        const std::vector<std::string> options = split_commas(fields[3]);
        for (const std::string &option : options)
            if (option == "noexec")
                noexec = true;
        if (noexec)
            log_debug("get_temporary_folder_path() - /tmp folder is a mount point: {}", list_form(options));
        break;
    }
    return true;
}

std::string error_text(const std::error_code &ec)
{
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

} // namespace

TemporaryFolder::TemporaryFolder() = default;

TemporaryFolder::TemporaryFolder(Roots roots) : roots_(std::move(roots)) {}

std::string TemporaryFolder::get_temporary_folder_path() const
{
    log_debug("get_temporary_folder_path() - Begin");
    std::string parent = roots_.tmp;
    bool noexec = false;
    const bool mounts_read = tmp_mounted_noexec(roots_.mounts_file, noexec);
    if (!mounts_read)
        log_debug("get_temporary_folder_path() - failed to read {}", roots_.mounts_file);
    struct stat st {};
    const bool examined = ::stat(roots_.tmp.c_str(), &st) == 0;
    if (!mounts_read || noexec || !examined || (st.st_mode & 0111) == 0)
        parent = roots_.fallback;
    log_debug("get_temporary_folder_path() - Tempory folder for extraction is: {}", parent);
    log_debug("get_temporary_folder_path() - End");
    return parent;
}

bool TemporaryFolder::create_temporary_folder(const std::string &path) const
{
    log_debug("create_temporary_folder() - Begin");
    bool created = false;
    const std::string parent = std::filesystem::path(path).parent_path().native();
    if (parent == roots_.fallback && path_not_exists(parent))
        safe_create_dir(parent, DIR_MODE_LOG);
    struct stat st {};
    if (parent.empty() || ::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        log_debug("create_temporary_folder() - Parent folder {} is not usable", parent);
    } else if (st.st_uid != roots_.parent_owner ||
               ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)) {
        // A folder whose programs root runs is never made where another user
        // could swap its content.
        log_debug("create_temporary_folder() - Parent folder {} is not owned by root or is writable by others",
                  parent);
    } else if (::mkdir(path.c_str(), 0700) != 0) {
        log_debug("create_temporary_folder() - mkdir {} failed: {}", path,
                  error_text(std::error_code(errno, std::generic_category())));
    } else {
        created = true;
    }
    log_debug("{}", created ? "create_temporary_folder() - Directory successfully created"
                            : "create_temporary_folder() - Directory creation failed");
    log_debug("create_temporary_folder() - End");
    return created;
}

std::uint8_t TemporaryFolder::compuate_space_and_extract(std::string &temp_dir) const
{
    log_debug("compuate_space_and_extract() - Begin");
    const std::string parent = get_temporary_folder_path();
    temp_dir = join_path(parent, random_uuid_v4());
    const bool created = create_temporary_folder(temp_dir);
    log_support(true, "Unique Temporary Folder Path << {}", temp_dir);
    log_debug("compuate_space_and_extract() - End");
    return created ? 0 : 114;
}

std::uint8_t compuate_space_and_extract(std::string &temp_dir)
{
    return TemporaryFolder().compuate_space_and_extract(temp_dir);
}

void delete_tmp_folder(const std::string &path)
{
    log_debug("delete_tmp_folder() - Begin");
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (!ec)
        log_debug("delete_tmp_folder() - Deleting the temp path is successful");
    else
        log_debug("delete_tmp_folder() - Failed to delete temp folder. Error type is: {}", error_text(ec));
    log_debug("delete_tmp_folder() - End");
}

std::string random_uuid_v4()
{
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // getrandom cannot fail on a supported kernel; never fall back to
            // a predictable name.
            std::abort();
        }
        got += static_cast<std::size_t>(n);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 0x0F];
    }
    return text;
}
