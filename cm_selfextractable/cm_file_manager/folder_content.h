// Folder-content operations of the package program: recursive listing with
// total size, moving files, removing folder trees.
// Each operation reports failure through an error text that callers write
// to the debug log; the removal of a folder tree reports what it kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <system_error>
#include <utility>
#include <vector>

namespace folder_content {

struct DirContent {
    std::vector<std::string> files;       // every non-folder path below the folder
    std::vector<std::string> directories; // every folder path below the folder
    std::uint64_t total_size = 0;         // bytes of all files
};

struct MoveOptions {
    bool overwrite = false;  // replace an existing target file
    bool skip_exist = false; // leave an existing target file alone
};

// Lists the folder recursively (symbolic links are listed, not followed).
// A path as the error texts name it: Path "<path>".
std::string quoted_path(const std::string &path);

bool list_dir_content(const std::string &path, DirContent &content, std::string &error);

// Moves a regular file to the target path (copy, then delete the source).
// With neither option an existing target makes the move fail.
bool move_file(const std::string &from, const std::string &to, const MoveOptions &options, std::string &error);

// How the mount an entry is on is learned: from statx(2) (Linux 5.8), and
// where the kernel does not tell it there, from the "mnt_id" line of the
// entry's descriptor in /proc/self/fdinfo (Linux 3.15). ProcFdInfo always
// takes the second way (the way of older kernels, for tests).
enum class MountLookup { Statx, ProcFdInfo };

// Where the removal learns which files mounted file systems use: this
// mount namespace's mount table and the block devices (tests point them at
// fixtures).
struct SystemTables {
    SystemTables(std::string mount_info_path = "/proc/self/mountinfo", std::string block_devices_path = "/sys/block",
                 std::string record_attribute = {})
        : mount_info(std::move(mount_info_path)), block_devices(std::move(block_devices_path)),
          overlay_record_attribute(std::move(record_attribute))
    {
    }

    std::string mount_info;
    std::string block_devices;
    // Where a folder keeps its record of the overlays mounted when it was
    // made (overlays_record), taken in this order:
    // - the record as the run that made the folder noted it in memory (its
    //   own removal needs nothing written, and nothing its commands did to
    //   the folder changes it);
    std::optional<std::string> overlay_record;
    // - the file beside the folder named as the folder with this suffix,
    //   where no payload member can land (a regular file of the program's
    //   user with a single name, at most kMaxOverlayRecordBytes);
    std::string overlay_record_beside;
    // - the file of this name at the top of the folder (where earlier
    //   versions kept it; read as the file beside), which the removal of
    //   the folder takes last, once all else in it is gone;
    std::string overlay_record_file;
    // - the folder's extended attribute of this name (where the earliest
    //   versions kept it).
    // Where none is given or found, every overlay counts.
    std::string overlay_record_attribute;
};

// The largest record file read: one of a namespace with the kernel's
// default limit of 100,000 mounts, all overlays, takes under 4 MiB. A
// larger file is no record.
constexpr std::size_t kMaxOverlayRecordBytes = 16U << 20;

// The overlays the mount table shows now, as a folder made now records
// them: one line "<mount id> <digest of the mount's line>" each, about 22
// bytes an overlay. None of them can use that folder (an overlay's layers
// are found when it is mounted), so only the overlays mounted later count
// for it. Nothing when the table cannot be read.
std::optional<std::string> overlays_record(const SystemTables &tables = SystemTables{});

// The mount points of this mount namespace's mount table (its escapes
// undone), read at once: a path is looked up here before anything at it is
// examined, since a stat of a mount point whose file system has stopped
// answering (a network mount whose server is gone) never returns.
class MountPoints {
public:
    // Nothing when the table cannot be read.
    static std::optional<MountPoints> read(const SystemTables &tables = SystemTables{});
    // Whether the table names the path (as path_as_mounted gives it).
    bool names(const std::string &path) const;
    // The mount point the path lies on as the table places it, its links
    // not resolved: the longest mount point at or above it ("/" at least);
    // empty for a path that is not absolute.
    std::string holding(const std::string &path) const;
    // Whether a look at the path (its links not resolved) is answered by
    // this machine alone: every mount at the mount point it lies on is of a
    // file system that cannot stop answering (none of a network file
    // system, FUSE, whose daemon may stop, or the automounter, which
    // mounts one on first use) and whose links say where they lead (not
    // proc, whose links to a process's folders and descriptors do not),
    // and none is an overlay that has not answered (answered: the keys of
    // those that have, as overlays_at gives them). The table's text cannot
    // tell where an overlay's layers lie now (a layer named through a link,
    // one whose mount was detached, or whose folder was renamed, since it
    // was mounted): an overlay is asked.
    bool answers_alone(const std::string &path, const std::set<std::string> &answered = {}) const;
    // Whether every mount at the mount point answers alone but for the
    // overlays among them: a look at their root, which reaches each of
    // their layers, answers for them.
    bool only_overlays_unsure(const std::string &mount) const;
    // The overlays at the mount point: one key each (its mount id and
    // options), which tells it from an overlay mounted there later.
    std::vector<std::string> overlays_at(const std::string &mount) const;

private:
    std::vector<std::string> sorted_;
    // The mount points with a mount that is not answered alone.
    std::vector<std::string> not_alone_;
    // The overlays otherwise: mount point and key (overlays_at), by mount
    // point.
    std::vector<std::pair<std::string, std::string>> overlays_;
};

// How long a file system is given to answer a stat before it counts as
// stopped (a network mount whose server is gone).
inline constexpr std::chrono::milliseconds kAnswerBound{10000};

// What the child that asks a file system runs: its entry, called with the
// question, on a stack of its own. Both lie in memory of the child's own,
// which the run keeps while the child may still run.
struct ChildTask {
    int (*run)(void *question) = nullptr;
    void *question = nullptr;
    void *stack_top = nullptr;
};

// What starts the child process that asks a file system: when none is
// given, cmbase::StartSharingMemory, without CLONE_VFORK (this process goes
// on while the child waits in the kernel). Tests give another.
using StartChild = pid_t (*)(const ChildTask &task);

// Why looking at the path could hold the run for ever, or empty when it
// cannot. A path whose way (as the mount table places it, and with its
// links followed, each examined without following it, on file systems that
// answer alone: MountPoints::answers_alone) crosses only file systems that
// answer alone is never asked. An overlay the way meets (where no other
// mount at its mount point may not answer) is asked once by this process,
// at its mount point, where the lookup reaches each of its layers, and
// counts as answering alone once it answered. Any other path is asked by a
// child process that keeps none of this process's descriptors; the run is
// never the one that waits. The child stats the path (its links followed)
// and looks up a name never used before in its folder (the path itself,
// or the nearest folder above it): the kernel answers a stat from the
// attributes it keeps
// after the file system stopped answering, but has nothing kept for that
// name. The file system answered only when the child says so after its
// lookups and then ends by itself within the bound; a child that is
// killed, or has not ended by then (it is killed), is no answer. The
// reason names the mount where the way met a file system that may not
// answer: "the file system mounted at /opt does not answer"; neither the
// path nor any other on that mount is asked again by this process. A child
// that cannot be started is no answer either: the reason says so ("... cannot
// be asked whether it answers: no process can be started: <the system's
// error>"), and the path is asked again next time. Used for every path the
// run looks at on a file system it may not need (the temporary folder's
// parents) and every path the administrator names for the run to write (a
// folder to extract into, a log file; a relative one is taken from the
// working folder).
std::string unanswered(const std::string &path, const SystemTables &tables = SystemTables{},
                       std::chrono::milliseconds bound = kAnswerBound, StartChild start_child = nullptr);

// Whether unanswered would have a child ask about the path now: its way
// meets a file system that may not answer, which has neither answered nor
// stayed silent in this process. Nothing on the way is examined, and no
// child is started.
bool needs_asking(const std::string &path, const SystemTables &tables = SystemTables{});

// How a path was followed (follow_links).
struct FollowedPath {
    enum class End {
        There,     // resolved: where the path leads, its links resolved
        Nowhere,   // a name does not exist, or one before it is no folder
        Uncertain, // a link that cannot be read, a loop, an entry that cannot be examined
        Refused,   // resolved: the first path (links resolved) not to be examined
    };
    End end = End::There;
    std::string resolved;
    // Refused: the names after it not yet followed, joined by "/".
    std::string rest;
};

// Follows an absolute path the way the kernel does, one name at a time,
// each examined without following it and a link replaced by its target
// ("." and ".." taken by their names once the links before them are
// resolved), where may_examine allows it: the first path it refuses ends
// the walk before that path is examined.
FollowedPath follow_links(const std::string &path, const std::function<bool(const std::string &path)> &may_examine);

// Whether the mount table names the entry at the path as a mount point (the
// entry is not looked at); false as well when the table cannot be read.
bool names_mount_point(const std::string &path);

// The path as the mount table would name it: the folder that holds the
// entry with its links resolved, joined with the entry's name (the entry
// itself is not looked at). Empty when that folder cannot be opened or the
// system does not tell its path.
std::string path_as_mounted(const std::string &path);

// Hands each regular file at the top of the folder whose name is wanted, in
// listing order, to use, opened for reading with its path. The mount table
// is read first: when the folder is a mount point, or the table cannot be
// read, nothing in it is looked at, and a mount point in it is passed by
// its name; each is named in the debug log. A link is never followed, and
// only what the opened descriptor shows to be a regular file is handed on
// (a FIFO or a device is never waited on).
void for_each_top_file(const std::string &folder, const std::function<bool(const std::string &name)> &wanted,
                       const std::function<void(int fd, const std::string &path)> &use,
                       const SystemTables &tables = SystemTables{});

// A file or folder that a mounted file system uses: its path as this mount
// namespace sees it, and what uses it, as the debug log says it ("the loop
// device /dev/loop0 uses it as its backing file").
struct FileInUse {
    std::string path;
    std::string user;
};

// What mounted file systems use at or below a folder that a removal walks.
struct FilesInUse {
    std::vector<FileInUse> files;
    // The mount points at or below the folder, as the mount table names
    // them (the walk passes them by name, never examining one).
    std::vector<std::string> mount_points;
    // Why the folder is kept whole, when what is mounted in it cannot be
    // told for certain (or the mount table cannot be read, or does not show
    // the folder's mount); empty otherwise.
    std::string keep_whole;
};

// What file systems mounted in this mount namespace use at or below the
// folder (its path as this namespace sees it, links resolved), where the
// removal walks the mount with the id mount_id (the mount the folder is on):
// - an overlay's layers, wherever it is mounted, unless the folder's record
//   (SystemTables: read from the folder only when neither the folder nor
//   its record file is a mount point) names the overlay as mounted before
//   the folder was made:
//   the paths its lowerdir, upperdir, workdir, "lowerdir+" and "datadir+"
//   options name (as written, "." and ".." taken by their names), and
//   where each leads now (links followed, on the file systems the folder's
//   path crosses only). When such an overlay names a layer that cannot be
//   placed for certain (a relative path, which was relative to the working
//   folder of the process that mounted it; a path that reaches a mount
//   point in the folder or a file system the folder's path does not cross,
//   or one that cannot be followed; a '"' in its name; for one mounted in
//   the folder, a path that leads nowhere; an option this reader does not
//   know), the whole folder is kept;
// - the folder or file a bind mount shows, where the folder's own mount
//   shows it as well;
// - every loop device's backing file;
// and the mount points at or below the folder.
// Read from the mount table once, in time and memory that grow with the
// number of mounts.
FilesInUse files_in_use(const SystemTables &tables, const std::string &folder, std::uint64_t mount_id);

// What a removal of a folder tree did.
struct TreeRemoval {
    // Mount points met, files and folders that a mounted file system uses
    // (or entries whose mount could not be learned): each is kept with
    // everything in it, and so are the folders above it.
    std::vector<std::string> kept;
    // The first failure; "busy" (EBUSY) when the only reason the folder
    // stays is a kept mount.
    std::error_code error;
};

// Removes the folder and everything below it; nothing happens when the path
// does not exist. Symbolic links are removed, never followed (a path that
// is itself a link is removed as a link), and the walk never leaves the
// mount the folder is on: a mount point below it (a bind mount of the same
// file system included) or the folder itself when it is a mount point is
// kept, with all it holds, and named in one debug-log line. The mount
// points the mount table names are passed by name, before anything at or
// below them is examined: a file system that has stopped answering (a
// network mount whose server is gone) never holds the removal. So is what a
// mounted file system uses (files_in_use), with the reason; where that
// cannot be told for certain the folder is kept whole. The folder's
// overlay record file (tables.overlay_record_file) goes last, and only
// once all else in the folder is gone: a later removal of what is kept
// still reads it.
TreeRemoval remove_folder_tree(const std::string &path, MountLookup lookup = MountLookup::Statx,
                               const SystemTables &tables = SystemTables{});

// Whether the entry at the path (a link not followed) is a mount point, or
// on another mount than the folder holding it for any other reason; true
// as well when that cannot be learned.
bool is_mount_point(const std::string &path, MountLookup lookup = MountLookup::Statx);

// A mount as the debug log names it: its mount point as the mount table
// names it, and its options as /proc/mounts writes them (the mount's own,
// then its file system's).
struct MountNamed {
    std::string mount_point;
    std::vector<std::string> options;
};

// The mount with the kernel's id in the mount table; nothing where the
// table cannot be read or does not show it.
std::optional<MountNamed> mount_with_id(std::uint64_t id, const SystemTables &tables = SystemTables{});

// The mount a lookup of the path reaches, its links followed (a mount
// stacked on another, or moved beneath it, is told by its id, whatever
// the table lists last); nothing where that cannot be learned. The path
// itself is examined: only once its file system has answered
// (unanswered).
std::optional<MountNamed> mount_reached(const std::string &path, const SystemTables &tables = SystemTables{},
                                        MountLookup lookup = MountLookup::Statx);

// For a move: true when the entry at the path is a mount point (as
// is_mount_point tells), with the error text 'Path "<path>" is a mount
// point'; the move then leaves it where it is, with all it holds.
bool keep_mount_point(const std::string &path, std::string &error);

} // namespace folder_content
