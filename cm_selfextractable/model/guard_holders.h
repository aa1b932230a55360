// Which processes hold the single-instance guard. Neither layer of the guard
// names its holder by itself: the bound socket is never listened on or
// connected to, so it has no peer whose credentials could be asked for, and
// a flock lock belongs to an open file description that every process
// started with it shares (the kernel keeps only the id of the process that
// took it, which may be long gone). So the holders are found in /proc: the
// processes that have a descriptor of the bound socket, or of the locked
// file description, open.
//
// Other processes' descriptors are only read about, never followed: a
// descriptor's link is read as text, and a lock is told by the lock lines
// the kernel writes in /proc/<pid>/fdinfo. Following a descriptor to its
// file (stat) would ask that file's file system, and one on a network
// mount whose server is gone, or on a FUSE file system whose daemon is
// stuck, never answers.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Processes (other than this one) with a descriptor of the socket bound to
// the abstract name, ascending. Reads this network namespace's
// /proc/net/unix; empty when nothing is bound to the name.
std::vector<pid_t> processes_holding_socket_name(const std::string &name);

// How the kernel names the file an open descriptor of this process refers
// to in its lock lines ("fe:00:10953554": the device of the file's file
// system in hexadecimal, then the inode), told from this process's own
// /proc entries and the descriptor; empty when it cannot be told.
std::string file_lock_identity(int fd);

// Processes (other than this one) with a descriptor of the file (its lock
// identity) whose open file description holds a flock lock, ascending.
std::vector<pid_t> processes_holding_file_lock(const std::string &identity);

// Whether that one process has a descriptor of a socket bound to the
// abstract name in its own network namespace (read from its
// /proc/<pid>/net/unix).
bool process_holds_socket_name(pid_t pid, const std::string &name);

// Whether that one process has a descriptor of the file (its lock identity)
// whose open file description holds a flock lock.
bool process_holds_file_lock(pid_t pid, const std::string &identity);

// Those of the processes whose parent is not among them: a process that
// holds the guard because it inherited it from its parent counts with that
// parent. Ascending.
std::vector<pid_t> topmost_processes(const std::vector<pid_t> &pids);

// The process ids as "1234, 1250".
std::string process_list(const std::vector<pid_t> &pids);
