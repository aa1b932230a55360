// The update permissions of a branded server, read from the update-control
// file "ZELPCtrl.xml" that the controller's personality module keeps on its
// SECUPD partition.
#pragma once

namespace pmdata {

// The four permission bits (bit 0 updates, 1 BIOS, 2 controller, 3 VN) as the
// update-control file left them; all four are set until a file clears one,
// and they are never reset within the process. 255 when standard error could
// not be pointed at /dev/null and nothing was read. Blocks while the
// controller exposes, and the host mounts, its SECUPD partition. Declared in
// this namespace because the package program's identity services declare a
// C++ function of the same name at global scope; the symbol has C linkage.
extern "C" int GetPMUpdateControlFlags(void);

} // namespace pmdata
