// The host as the staging code sees it: the shared host-volume layer
// (operating system, devices, mounts, udev rules) with the staging debug
// log as its log. Tests install an environment of their own.
#pragma once

#include "staging/volumes/HostVolumes.h"

const hostvolumes::HostEnvironment &StagingHost();
// A null argument restores the production host.
void SetStagingHost(const hostvolumes::HostEnvironment *host);

// The mount folder of a label ("/tmp/" + label), the link prefix of the
// volumes and the drop box's folder on ESXi.
inline constexpr const char *RHatPartDir = "/tmp/";
inline constexpr const char *StatSecMasDev = "/dev/secmasupd-";
inline constexpr const char *ESXi_DEVICE_PATH = "/vmfs/volumes/SECUPD/";
