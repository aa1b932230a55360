"""Part of the end-to-end harness (see pkgharness.py): the kernel's module
list of one run, as lsmod, modprobe and rmmod see it.

The stub of each of the three tools hands its call to main(). The state is
a folder of the run:
  loaded       one module name a line, oldest first
  loaded.lock  taken while a tool changes the list
  ipmi.inuse   the device shim holds a shared lock on it for every open
               OpenIPMI device; a module the device uses cannot be removed
               while someone holds it (as the kernel counts the users)
The configuration (from the harness) names the folder and the modules that
modprobe can load (null: every one).
"""

import fcntl
import os
import sys

# What a module needs loaded first (the kernel's module dependencies).
DEPENDS = {
    "ipmi_devintf": ("ipmi_msghandler",),
    "ipmi_si": ("ipmi_msghandler",),
    "ipmi_ssif": ("ipmi_msghandler",),
}
# Modules an open OpenIPMI device keeps in use.
DEVICE_USES = ("ipmi_msghandler", "ipmi_devintf", "ipmi_si")
SIZES = {"ipmi_msghandler": 77824, "ipmi_devintf": 20480, "ipmi_si": 69632}
RELEASE = "6.1.0-corvane-test"


def read_loaded(folder):
    try:
        with open(os.path.join(folder, "loaded")) as f:
            return [line.strip() for line in f if line.strip()]
    except FileNotFoundError:
        return []


def write_loaded(folder, names):
    path = os.path.join(folder, "loaded")
    tmp = path + ".new"
    with open(tmp, "w") as f:
        f.write("".join(n + "\n" for n in names))
    os.chmod(tmp, 0o666)
    os.replace(tmp, path)


def device_open(folder):
    """True while the device shim holds the OpenIPMI device open."""
    try:
        fd = os.open(os.path.join(folder, "ipmi.inuse"), os.O_RDONLY)
    except FileNotFoundError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def users(name, loaded):
    return [m for m in loaded if name in DEPENDS.get(m, ())]


def lsmod(loaded):
    out = ["Module                  Size  Used by"]
    for name in reversed(loaded):
        by = users(name, loaded)
        out.append(f"{name:<19} {SIZES.get(name, 16384):>8}  {len(by)} {','.join(by)}".rstrip())
    sys.stdout.write("\n".join(out) + "\n")
    return 0


def modprobe(names, loaded, loadable):
    for name in names:
        if name in loaded:
            continue
        if loadable is not None and name not in loadable:
            sys.stderr.write(f"modprobe: FATAL: Module {name} not found in directory /lib/modules/{RELEASE}\n")
            return 1
        if os.getuid() != 0:
            sys.stderr.write(f"modprobe: ERROR: could not insert '{name}': Operation not permitted\n")
            return 1
        for dep in DEPENDS.get(name, ()):
            if dep not in loaded:
                loaded.append(dep)
        loaded.append(name)
    return 0


def rmmod(names, loaded, folder):
    status = 0
    for name in names:
        if name not in loaded:
            sys.stderr.write(f"rmmod: ERROR: Module {name} is not currently loaded\n")
            status = 1
            continue
        if os.getuid() != 0:
            sys.stderr.write(f"rmmod: ERROR: could not remove '{name}': Operation not permitted\n")
            status = 1
            continue
        by = users(name, loaded)
        if by:
            sys.stderr.write(f"rmmod: ERROR: Module {name} is in use by: {' '.join(by)}\n")
            status = 1
            continue
        if name in DEVICE_USES and device_open(folder):
            sys.stderr.write(f"rmmod: ERROR: Module {name} is in use\n")
            status = 1
            continue
        loaded.remove(name)
    return status


def main(tool, args, config):
    folder = config["folder"]
    loadable = config.get("loadable")
    names = [a for a in args if not a.startswith("-")]
    lock = os.open(os.path.join(folder, "loaded.lock"), os.O_RDWR | os.O_CREAT, 0o666)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        loaded = read_loaded(folder)
        if tool == "lsmod":
            return lsmod(loaded)
        if not names:
            sys.stderr.write(f"{tool}: ERROR: missing module name.\n")
            return 1
        before = list(loaded)
        # modprobe takes one module (further words are its parameters),
        # rmmod any number
        status = modprobe(names[:1], loaded, loadable) if tool == "modprobe" else rmmod(names, loaded, folder)
        if loaded != before:
            write_loaded(folder, loaded)
        return status
    finally:
        os.close(lock)
