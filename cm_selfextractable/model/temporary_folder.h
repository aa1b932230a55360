// The temporary extraction folder: its parent is chosen by what the
// kernel says of /tmp, its name is a random version-4 UUID, and it is
// removed at the end of the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

#include "cm_selfextractable/cm_file_manager/folder_content.h"

class TemporaryFolder {
public:
    struct Roots {
        // The mount table the folders' removal and the record of the
        // overlays mounted before a folder was made are read from.
        std::string mount_info = "/proc/self/mountinfo";
        std::string tmp = "/tmp";
        std::string fallback = "/opt/corvane";
        // The owner a parent folder must have before a folder is made in it
        // (or one of an ended run is removed from it), and that folder's
        // owner.
        uid_t parent_owner = 0;
    };

    // The extended attribute of every new folder that records the run that
    // made it (identity_text of the package program), so that a later run
    // can tell the folder of a run that was killed. Only root can set or
    // read a "trusted." attribute, and it adds nothing to what the folder
    // holds.
    static constexpr const char *kOwnerAttribute = "trusted.updpkg.run";
    // The file beside every new folder, named as the folder with this
    // suffix ("/tmp/<UUID>.updpkg-overlays"; 0600, the folder's owner's),
    // that records the overlays mounted before the folder was made
    // (folder_content::overlays_record): none of them can use the folder,
    // and its removal, by the run that made it or by a later one after
    // that run was killed, counts only the others. A file holds the record
    // whatever the number of overlays (an extended attribute does not: ext4
    // keeps all of a file's attributes in one block). It lies beside the
    // folder, never in it, so that no payload member can take its name or
    // be moved over it, and the execute bits the folder's content is given
    // never reach it.
    static constexpr const char *kOverlaysSuffix = ".updpkg-overlays";
    // The file at the top of the folder in which earlier versions kept that
    // record; still read on a killed run's folder that has no record beside
    // it.
    static constexpr const char *kEarlierOverlaysFile = ".updpkg-overlays";
    // The extended attribute in which the earliest versions kept that
    // record; still read on a killed run's folder that has no record file.
    static constexpr const char *kOverlaysAttribute = "trusted.updpkg.overlays";

    TemporaryFolder();
    explicit TemporaryFolder(Roots roots);

    // Makes a new temporary folder, stores its path in temp_dir (replacing
    // what was there) and returns 0, or 114 when the folder was not created
    // (the path is stored then too, and the console and the logs say why).
    std::uint8_t compuate_space_and_extract(std::string &temp_dir) const;

    // The parent folder: the "/tmp" root unless /tmp does not answer
    // (folder_content::unanswered), or then lies on a noexec mount (as the
    // kernel says of the path: its links followed, the mount a lookup
    // reaches), has no execute bit or cannot be examined; then the fallback
    // root.
    std::string get_temporary_folder_path() const;
    // The parent a folder would have where the random source refused its
    // name: no file system can be asked then either (a question looks up a
    // fresh name from the same source). /tmp where it would have to be
    // asked (the run's folder goes there unless /tmp, once asked, does not
    // serve); otherwise the parent get_temporary_folder_path chooses.
    std::string parent_without_a_name() const;

    // Creates the folder 0700 under a parent owned by the expected owner and
    // not writable by group or others (unless sticky), and records this run
    // in its owner attribute and the overlays mounted before it in the
    // overlay record file beside it (and in this process's memory, for its
    // own removal; where a record cannot be written the debug log says why);
    // an existing path is never reused. When it is not made, why says so
    // (the parent, or the system's error).
    bool create_temporary_folder(const std::string &path, std::string *why = nullptr) const;

    // Removes, under the parents this run may use, the temporary folders of
    // runs that have ended without removing them (killed): /tmp, and the
    // fallback parent only where this run may use it or the mount table
    // places it on the file system of "/" or of /tmp; a parent is looked at
    // only once its file system has answered (folder_content::unanswered).
    // The folders are those named by a version-4
    // UUID, owned by the expected owner and writable by nobody else, whose
    // owner attribute is one of ours and names a process that has ended. Any
    // other folder stays, and so does one with a file system mounted on it
    // (the mount table is read first, and such a folder is named in the
    // debug log, never examined). Called while this run holds the
    // single-instance guard, so no run that still lives is making or using
    // such a folder.
    void remove_folders_of_ended_runs() const;

private:
    Roots roots_;
};

// With the production roots.
std::uint8_t compuate_space_and_extract(std::string &temp_dir);

// With the production roots.
void remove_folders_of_ended_runs();

// Removes the folder and everything below it; symbolic links are removed,
// never followed, and only the overlays mounted after the folder was made
// (the record this process noted when it made the folder, else the
// folder's own, says which) count for what is kept. The record file beside
// the folder goes once the folder is gone whole. The outcome goes to the
// debug log only.
void delete_tmp_folder(const std::string &path);

// The same with the given tables (their overlay_record_beside names the
// record file that goes with the folder).
void remove_temporary_folder(const std::string &path, const folder_content::SystemTables &tables);

// A random version-4 UUID in hyphenated lower-case form; nothing when the
// kernel refuses its random source (the error number in *refusal).
std::optional<std::string> random_uuid_v4(int *refusal = nullptr);
