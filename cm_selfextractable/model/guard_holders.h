// Which processes hold the single-instance guard. Neither layer of the guard
// names its holder by itself: the bound socket is never listened on or
// connected to, so it has no peer whose credentials could be asked for, and
// a flock lock belongs to an open file description that every process
// started with it shares (the kernel keeps only the id of the process that
// took it, which may be long gone). So the holders are found in /proc: the
// processes that have a descriptor of the bound socket, or of the locked
// file description, open.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Processes (other than this one) with a descriptor of the socket bound to
// the abstract name, ascending. Reads this network namespace's
// /proc/net/unix; empty when nothing is bound to the name.
std::vector<pid_t> processes_holding_socket_name(const std::string &name);

// Processes (other than this one) with a descriptor of the file (device and
// inode) whose open file description holds a flock lock, ascending.
std::vector<pid_t> processes_holding_file_lock(dev_t device, ino_t inode);

// Whether that one process has a descriptor of a socket bound to the
// abstract name in its own network namespace (read from its
// /proc/<pid>/net/unix).
bool process_holds_socket_name(pid_t pid, const std::string &name);

// Whether that one process has a descriptor of the file (device and inode)
// whose open file description holds a flock lock.
bool process_holds_file_lock(pid_t pid, dev_t device, ino_t inode);

// Those of the processes whose parent is not among them: a process that
// holds the guard because it inherited it from its parent counts with that
// parent. Ascending.
std::vector<pid_t> topmost_processes(const std::vector<pid_t> &pids);

// The process ids as "1234, 1250".
std::string process_list(const std::vector<pid_t> &pids);
