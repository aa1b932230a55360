// What the package program takes of the SMBIOS table: the inventory document
// smbios_inv.xml and the system manufacturer's name.
#pragma once

#include <string>

// Writes smbios_inv.xml into the working directory: one line with the BIOS
// version, system ID, service tag, product name, BIOS vendor and first OEM
// string as attributes (empty ones left out, values escaped). Returns 1.
// root prefixes the fixed SMBIOS paths ("" on a server).
int getsmbiosinventory(const std::string &root = {}) noexcept;

// The system manufacturer as a malloc'd text the caller frees ("Corvane Inc."
// becomes "Corvane"); null when SMBIOS cannot be read or holds no name.
char *get_manufacturer_name(const std::string &root = {}) noexcept;
