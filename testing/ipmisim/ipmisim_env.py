"""Helpers for end-to-end tests that run a real program against the simulated
management controller: the environment that preloads the OpenIPMI device
shim, and the controller's virtual USB disks.

    sys.path.insert(0, os.path.join(os.environ["CORVANE_SOURCE_DIR"], "testing", "ipmisim"))
    import ipmisim_env
    h = pkgharness.Harness()   # the three OpenIPMI modules loaded (modules=...)
    r = h.run(pkg, ["-q"], env=ipmisim_env.device_env("/var/tmp/x/scenario", "/var/tmp/x/device.log"))

The scenario format is described in sim_core.h. Files named here must lie
outside the harness's private tmpfs folders (for example below /var/tmp).
"""

import os
from pathlib import Path

BINARY_DIR = Path(os.environ.get("CORVANE_BINARY_DIR", "build"))
SHIM = BINARY_DIR / "testing" / "ipmisim" / "libfakeipmi.so"
CLIENT = BINARY_DIR / "testing" / "ipmisim" / "ipmi_client"

def device_env(scenario=None, log=None, shim=None):
    """Environment variables for a run with the simulated IPMI device. The
    shim must lie where the namespace sees it: pass a copy when the build
    folder may be under one of the harness's private tmpfs folders."""
    env = {"LD_PRELOAD": str(shim or SHIM)}
    if scenario:
        env["IPMISIM_SCENARIO"] = str(scenario)
    if log:
        env["IPMISIM_LOG"] = str(log)
    # The shim is preloaded ahead of the sanitizer runtime of a sanitizer build.
    opts = os.environ.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (opts + ":" if opts else "") + "verify_asan_link_order=0"
    return env


# The udev rule folders that the package program's controller-disk code
# writes into: give them private tmpfs folders in the harness
# (pkgharness.Harness(tmpfs=UDEV_RULE_TMPFS)).
UDEV_RULE_TMPFS = {d: "mode=0755" for d in ("/etc/udev/rules.d", "/lib/udev/rules.d", "/run/udev/rules.d")}


def fat_image(image, label):
    """Makes a FAT image file labelled label with mkfs.fat, once."""
    import subprocess
    if not Path(image).exists():
        subprocess.run(["mkfs.fat", "-C", "-n", label, str(image), "2048"], check=True,
                       stdout=subprocess.DEVNULL)


def secupd_disk(folder, control_file, node="/dev/sdq", scsi_host=7):
    """Makes the controller's SECUPD partition for the device shim below
    folder (which must lie outside the harness's private tmpfs folders): a
    FAT image labelled SECUPD made with mkfs.fat, and the partition's files
    with the update-control file "zelp/ZELPCtrl.xml" holding control_file.
    Returns the scenario line that presents it."""
    import shutil
    folder = Path(folder)
    image = folder / "secupd.img"
    fat_image(image, "SECUPD")
    partition = folder / "partition"
    shutil.rmtree(partition, ignore_errors=True)
    (partition / "zelp").mkdir(parents=True)
    (partition / "zelp" / "ZELPCtrl.xml").write_text(control_file)
    return f"usbdisk {node} {scsi_host} {image} {partition}\n"


def partition_disk(folder, label, node, scsi_host):
    """Presents the controller's partition label as its own virtual USB disk
    below folder (outside the harness's private tmpfs folders): a FAT image
    "<label>.img" labelled label, and an empty folder "<label>" that holds
    the partition's contents for the host's mount and the simulated
    controller alike. Returns the scenario line and the folder."""
    folder = Path(folder)
    fat_image(folder / f"{label}.img", label)
    contents = folder / label
    contents.mkdir()
    return f"usbdisk {node} {scsi_host} {folder / label}.img {contents} {label}\n", contents
