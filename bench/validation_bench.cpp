// Package validation on large manifests: a package.xml with many supported
// devices (UTF-16, as shipped) against a system inventory of many devices.
// Measures validate_package as the front ends call it (reading package.xml,
// sp_inv.xml and smbios_inv.xml from the working directory, checking, writing
// validation.xml) and, separately, the checks on documents already loaded.
//
// Usage: validation_bench [package-devices [inventory-devices [runs]]]
// Defaults: 10000 1000 7. Each size is also run at twice and four times the
// default so that the growth can be read off.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "cm_action_invoker/cm_validation_module.h"
#include "bench_texts.h"

namespace {

// Package device i: even ones by component id, odd ones by PCI identity.
std::string package_xml(unsigned devices)
{
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<SoftwareComponent vendorVersion=\"1.77\" releaseID=\"XK42M\">"
                    "<ComponentType value=\"FRMW\"/><SupportedDevices>\n";
    for (unsigned i = 0; i < devices; ++i) {
        if (i % 2 == 0) {
            x += "<Device componentID=\"" + std::to_string(100000 + i) + "\" embedded=\"1\"><Display lang=\"en\"><![CDATA[Device " +
                 std::to_string(i) + "]]></Display></Device>\n";
        } else {
            x += "<Device><Display lang=\"en\"><![CDATA[Device " + std::to_string(i) + "]]></Display><PCIInfo vendorID=\"" +
                 hex4(0x1000 + i / 0x10000) + "\" deviceID=\"" + hex4(i) + "\" subVendorID=\"1f1a\" subDeviceID=\"" + hex4(i * 7) +
                 "\"/></Device>\n";
        }
    }
    x += "</SupportedDevices><SupportedSystems><Brand key=\"3\" prefix=\"CV\"><Display lang=\"en\"><![CDATA[KX670]]></Display>"
         "<Model systemID=\"0C66\"><Display lang=\"en\"><![CDATA[KX670]]></Display></Model></Brand></SupportedSystems>"
         "<SupportedOperatingSystems><OperatingSystem osVendor=\"Debian\" osArch=\"64-bit\" majorVersion=\"0\" minorVersion=\"0\" "
         "spMajorVersion=\"0\" spMinorVersion=\"0\"/></SupportedOperatingSystems></SoftwareComponent>\n";
    return utf16le(x);
}

// Inventory device j matches package device (j * step) from the end of the
// package list, so that the first-match search cannot stop early.
std::string inventory_xml(unsigned devices, unsigned package_devices)
{
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SVMInventory lang=\"en\">";
    const unsigned step = std::max(1u, package_devices / std::max(1u, devices));
    for (unsigned j = 0; j < devices; ++j) {
        unsigned i = package_devices - 1 - (j * step) % package_devices;
        if (i % 2 == 0) {
            x += "<Device  componentID=\"" + std::to_string(100000 + i) + "\" display=\"Device " + std::to_string(i) +
                 "\" ><Application componentType=\"FRMW\" version=\"1.72\" display=\"Device " + std::to_string(i) + "\"/></Device>";
        } else {
            x += "<Device  vendorID=\"" + hex4(0x1000 + i / 0x10000) + "\" deviceID=\"" + hex4(i) + "\" subVendorID=\"1F1A\" subDeviceID=\"" +
                 hex4(i * 7) + "\"  display=\"Device " + std::to_string(i) + "\" ><Application componentType=\"FRMW\"  version=\"1.72\"  display=\"Device " +
                 std::to_string(i) + "\"/></Device>";
        }
    }
    x += "<OperatingSystem osVendor=\"Debian\" osArch=\"64-bit\" osMajorVersion=\"12.0.0\"/></SVMInventory>";
    return x;
}

void write(const std::string &name, const std::string &data)
{
    std::ofstream f(name, std::ios::binary);
    f << data;
}

struct Timing {
    double full_ms;
    double checks_ms;
    std::size_t pairs;
};

Timing measure(unsigned pkg, unsigned inv, int runs)
{
    write("package.xml", package_xml(pkg));
    write("sp_inv.xml", inventory_xml(inv, pkg));
    write("smbios_inv.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SMBIOSInventory BiosVersion= \"2.1.0\" SystemId= \"0x0C66\" "
                            "ServiceTag= \"SVC42\" ProductName= \"KX670\" VendorName= \"Corvane\" OEMName= \"\"></SMBIOSInventory>\n");
    std::vector<double> full, checks;
    std::size_t pairs = 0;
    for (int r = 0; r < runs; ++r) {
        ActionInvoker a = new_action_invoker("en");
        auto t0 = std::chrono::steady_clock::now();
        auto result = validate_package(a);
        auto t1 = std::chrono::steady_clock::now();
        if (result.first != 0) {
            std::fprintf(stderr, "unexpected validation result %d\n", result.first);
            std::exit(1);
        }
        pairs = a.matched_devices.size();
        full.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());

        // The checks alone, on the documents just loaded.
        ActionInvoker b = new_action_invoker("en");
        b.package = a.package;
        b.inventory_info = a.inventory_info;
        b.smbios = a.smbios;
        auto t2 = std::chrono::steady_clock::now();
        validate_loaded_package(b);
        auto t3 = std::chrono::steady_clock::now();
        checks.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    }
    std::sort(full.begin(), full.end());
    std::sort(checks.begin(), checks.end());
    return {full[full.size() / 2], checks[checks.size() / 2], pairs};
}

}  // namespace

int main(int argc, char **argv)
{
    const unsigned pkg = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 10000;
    const unsigned inv = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 1000;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 7;

    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-vbench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr || ::chdir(tmpl.c_str()) != 0) {
        std::perror("work folder");
        return 1;
    }
    std::printf("%-10s %-10s %-8s %-16s %-16s\n", "package", "inventory", "pairs", "validate (ms)", "checks only (ms)");
    double previous = 0;
    for (unsigned factor : {1u, 2u, 4u}) {
        Timing t = measure(pkg * factor, inv * factor, runs);
        std::printf("%-10u %-10u %-8zu %-16.2f %-16.2f", pkg * factor, inv * factor, t.pairs, t.full_ms, t.checks_ms);
        if (previous > 0)
            std::printf("  growth x%.2f", t.full_ms / previous);
        std::printf("\n");
        previous = t.full_ms;
    }
    std::filesystem::remove_all(tmpl);
    return 0;
}
