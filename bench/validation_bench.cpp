// Package validation on large manifests: a package.xml with many supported
// devices (UTF-16, as shipped) against a system inventory of many devices.
//
// What it measures, per size, the median of the runs:
//   validate     validate_package as the front ends call it: read package.xml
//                (decoding, brand rewrite, parsing), sp_inv.xml and
//                smbios_inv.xml from the working folder, check system model,
//                operating system, devices and dependencies, write
//                validation.xml and copy it to the support log
//   package.xml  read_package_xml alone (file, decoding, brand rewrite, parse)
//   sp_inv.xml   read_inventory_xml alone
//   checks       the same validation on documents already in memory (the
//                checks, validation.xml and its copy)
// Every inventory device matches a package device near the end of the
// package list, so that a first-match search cannot stop early.
//
// Nothing on the host is touched: the controller is the simulator in
// process (a string-rebranded server, so that every read of package.xml
// pays for the brand rewrite), the IPMI modules are reported loaded without
// a shell, pauses run on a virtual clock, and the SMBIOS tables come from a
// fixture folder. The brand record is filled once, on the first read, as in
// a run of the package program. No package log is open, so debug lines cost
// nothing here.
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
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "bench_texts.h"
#include "cm_action_invoker/cm_validation_module.h"
#include "cm_context_evaluator/inventory.h"
#include "identity/identity_services.h"
#include "testing/ipmisim/sim_device.h"
#include "testing/smbios/smbios_fixture.h"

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

// The IPMI modules are loaded: the module listing names all three, and any
// other command succeeds without running.
class ModulesLoaded final : public zlqipmi::IIPMICommandRunner {
public:
    int Run(const std::string &) override { return 0; }
    int Capture(const std::vector<std::string> &, std::string &output) override
    {
        output = "ipmi_si 1 0\nipmi_devintf 1 0\nipmi_msghandler 1 2 ipmi_devintf,ipmi_si\n";
        return 0;
    }
};

// Pages the process touched for the first time since the last call: on a
// virtual machine the first touch of a page can cost more than the work
// done in it, so the count is reported beside the times.
long new_pages()
{
    static long last = 0;
    struct rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    const long delta = u.ru_minflt - last;
    last = u.ru_minflt;
    return delta;
}

template <class F>
double time_ms(F &&f)
{
    const auto a = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void write(const std::string &name, const std::string &data)
{
    std::ofstream f(name, std::ios::binary);
    f << data;
}

struct Timing {
    double validate_ms;
    double package_ms;
    double inventory_ms;
    double checks_ms;
    std::size_t pairs;
    long validate_pages;
};

Timing measure(unsigned pkg, unsigned inv, int runs)
{
    write("package.xml", package_xml(pkg));
    write("sp_inv.xml", inventory_xml(inv, pkg));
    write("smbios_inv.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SMBIOSInventory BiosVersion= \"2.1.0\" SystemId= \"0x0C66\" "
                            "ServiceTag= \"SVC42\" ProductName= \"KX670\" VendorName= \"Corvane\" OEMName= \"\"></SMBIOSInventory>\n");
    std::vector<double> validate, package, inventory, checks, pages;
    std::size_t pairs = 0;
    for (int r = 0; r < runs; ++r) {
        ActionInvoker a = new_action_invoker("en");
        std::pair<std::uint8_t, std::string> result;
        new_pages();
        validate.push_back(time_ms([&] { result = validate_package(a); }));
        pages.push_back(static_cast<double>(new_pages()));
        if (result.first != 0) {
            std::fprintf(stderr, "unexpected validation result %d\n", result.first);
            std::exit(1);
        }
        pairs = a.matched_devices.size();
        package.push_back(time_ms([] { read_package_xml("package.xml"); }));
        inventory.push_back(time_ms([] { read_inventory_xml("sp_inv.xml"); }));

        ActionInvoker b = new_action_invoker("en");
        b.package = std::move(a.package);
        b.inventory_info = std::move(a.inventory_info);
        b.smbios = std::move(a.smbios);
        checks.push_back(time_ms([&] { validate_loaded_package(b); }));
    }
    return {median(validate), median(package), median(inventory), median(checks), pairs,
            static_cast<long>(median(pages))};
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
    // The simulated controller and the server's SMBIOS tables.
    ModulesLoaded modules;
    zlqipmi::SetCommandRunner(&modules);
    zlqipmi::ForgetDriversVerdict();
    ipmisim::Scenario scenario;
    scenario.handlerSets = {"identity-branded"};
    ipmisim::ScopedSimulator controller(scenario);
    smbiosfix::Root server;
    std::vector<smbiosfix::Structure> structures = smbiosfix::MainStructures();
    for (smbiosfix::Structure &s : structures)
        if (s.type == 1)
            s.strings.at(0) = "Acme";
    server.WriteFirmwareFiles(smbiosfix::EntryPoint3(0x1000, 0x7F000), smbiosfix::Table(structures));
    ControllerIdentityServices identity(server.path());
    set_identity_services(&identity);

    std::printf("%-9s %-9s %-7s %-13s %-13s %-13s %-13s %-13s\n", "package", "inventory", "pairs", "validate ms",
                "package.xml", "sp_inv.xml", "checks ms", "new pages");
    double previous = 0;
    for (unsigned factor : {1u, 2u, 4u}) {
        Timing t = measure(pkg * factor, inv * factor, runs);
        std::printf("%-9u %-9u %-7zu %-13.2f %-13.2f %-13.2f %-13.2f %-13ld", pkg * factor, inv * factor, t.pairs,
                    t.validate_ms, t.package_ms, t.inventory_ms, t.checks_ms, t.validate_pages);
        if (previous > 0)
            std::printf("  growth x%.2f", t.validate_ms / previous);
        std::printf("\n");
        previous = t.validate_ms;
    }
    set_identity_services(nullptr);
    zlqipmi::SetCommandRunner(nullptr);
    std::filesystem::remove_all(tmpl);
    return 0;
}
