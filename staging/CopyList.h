// The staging manifest (root MASER_Update): its head and one File element
// per copy-list entry, byte for byte as the controller reads them.
#pragma once

#include <sstream>
#include <string>

#include "staging/SecureMaser.h"

void AddCfgHdr(std::ostringstream *manifest);
// mountPoint is not used; useSource chooses the Source text.
bool AddCfgEntry(std::ostringstream *manifest, cfgEntry entry, std::string mountPoint, bool useSource);
// The foot that ends a manifest.
void AddCfgFooter(std::ostringstream *manifest);
