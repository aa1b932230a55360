/*
 * Turns package.xml into a PackageInfo record, read from the program's own archive in a release
 * build and from the current directory otherwise. Both roads end in record_from_bytes, so the
 * bytes are decoded and completed the same way whatever their source. A failure on either road
 * leaves a default PackageInfo, so a caller can only tell it from the record's content.
 */
#include "cm_selfextractable/controller/package_manifest.h"

#include "cm_CMBaseUtils/text/TextDecoder.h"
#include "cm_selfextractable/cm_common_utility/console.h"
#include "cm_selfextractable/cm_common_utility/path_utils.h"
#include "cm_selfextractable/cm_common_utility/self_executable.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "cm_selfextractable/cm_logger/logger.h"
#include "cm_selfextractable/cm_pkg_extractor/payload_archive.h"

namespace {

constexpr const char *kManifestName = "package.xml";

// The order is fixed: append_validation_xml works on decoded text, and update_brand_details builds
// the record from the text it leaves behind.
PackageInfo record_from_bytes(const std::string &bytes)
{
    std::string text = textcodec::decode_document(bytes);
    append_validation_xml(text);
    return update_brand_details(text);
}

} // namespace

PackageInfo read_package_xml_from_archive(int fd, const std::string &self_path)
{
    if (fd < 0)
        return PackageInfo{};
    log_debug("parse_package_xml() - File open success. File Path: {}", self_path);
    std::string error;
    std::unique_ptr<PayloadArchive> archive = PayloadArchive::open(fd, error);
    if (!archive) {
        print_text("Result is: " + error + "\n");
        log_debug("parse_package_xml() - Buffered Reader failed to open file");
        return PackageInfo{};
    }
    // Only an answer of 1 from find counts as found, and read_all is not reached without it.
    PayloadMember member;
    std::string bytes;
    // A member that cannot be read whole (CRC mismatch, unsupported method,
    // encryption) is treated like a missing one: nothing half-read is parsed.
    if (archive->find(kManifestName, member, error) != 1 || !archive->read_all(bytes, error)) {
        log_debug("parse_package_xml() - Filed to read package.xml from ziparchive");
        return PackageInfo{};
    }
    return record_from_bytes(bytes);
}

PackageContext parse_package_xml()
{
    log_debug("parse_package_xml() - Begin");
    PackageContext context;
    if (is_release_build()) {
        log_debug("parse_package_xml() - Build mode is release.");
        {
            // The inner block keeps the lock for as long as the descriptor and path are in use and
            // releases it before the last log line.
            SelfExecutable::Lock self = SelfExecutable::instance().lock();
            context.packageInfo = read_package_xml_from_archive(self.descriptor(), self.path());
        }
        log_debug("parse_package_xml() - End");
        return context;
    }

    log_debug("parse_package_xml() - Build mode is not release");
    std::string cwd = current_directory_text();
    // Without an extraction the current directory doubles as the temporary folder; in a release
    // build pre_install_check sets it later.
    set_temp_dir(cwd);
    std::string path = join_path(cwd, kManifestName);
    log_debug("parse_package_xml() - Package.xml path is: {}", path);
    const UniqueFd fd(open_read(path));
    std::string bytes;
    if (!fd.valid() || !read_descriptor(fd.get(), bytes)) {
        log_debug("parse_package_xml() - Failed to open package.xml");
        log_debug("parse_package_xml() - End");
        return context;
    }
    context.packageInfo = record_from_bytes(bytes);
    log_debug("parse_package_xml() - Successully read package.xml");
    log_debug("parse_package_xml() - End");
    return context;
}
