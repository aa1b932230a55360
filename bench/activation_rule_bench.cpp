// Activation rules on large inputs: a package.xml (UTF-16, as shipped) with
// many rules against a validation.xml with many devices.
//
// What it measures, per size:
//   first    the entry function as the package program calls it, once, in a
//            fresh child process: reading both files from the working
//            directory, building the engine, evaluating. A run of the package
//            program makes exactly this one call, so this is the figure that
//            counts; the memory it touches is all new to the process.
//   repeat   the same call repeated in one process, median: what is left
//            once the process's memory has been touched before
//   engine   the engine alone on texts already in memory, median
//
// The rules are a mix of component (PCI and non-PCI), version and comparison
// rules under AND, OR and NOT; none applies except the one of the highest
// index, so every rule is evaluated against every device (the worst case).
// The entry function touches nothing of the host but its working directory.
//
// Usage: activation_rule_bench [rules [devices [runs]]]
// Defaults: 1000 10000 7. Each size is also run at twice and four times the
// default (rules and devices together) so that the growth can be read off.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "activationrule/activation_rules.h"
#include "activationrule/rule_engine.h"
#include "bench_texts.h"

namespace {

std::string validation_xml(int devices)
{
    std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<SVMValidation lang=\"en\">\n  <System systemID=\"0x0C66\" />\n";
    for (int i = 0; i < devices; ++i) {
        const std::string v = "2." + std::to_string(i % 50) + ".0";
        if (i % 2 == 0)
            x += "  <Device display=\"Backplane " + std::to_string(i) + "\" componentID=\"" + std::to_string(100000 + i) +
                 "\">\n";
        else
            x += "  <Device display=\"Adapter " + std::to_string(i) + "\" vendorID=\"1b2c\" deviceID=\"" + hex4(i) +
                 "\" subVendorID=\"1b2c\" subDeviceID=\"" + hex4(i * 7) + "\">\n";
        x += "    <Application display=\"Firmware\" version=\"" + v + "\" componentType=\"FRMW\">\n      <Package version=\"" +
             v + "\" />\n    </Application>\n    <Validation result=\"true\" type=\"info\"><Message>same</Message></Validation>\n  </Device>\n";
    }
    return x + "  <TargetCompareState>1</TargetCompareState>\n</SVMValidation>\n";
}

std::string rule_body(int i)
{
    switch (i % 4) {
    case 0:
        return "<AND><ComponentRule version=\"9.9.9\"><ComponentType value=\"FRMW\"/><Device componentID=\"" +
               std::to_string(100000 + i) + "\"/></ComponentRule><RebootRequiredRule/></AND>";
    case 1:
        return "<OR><ComponentRule><Device><PCIInfo vendorID=\"ffff\" deviceID=\"" + hex4(i) +
               "\" subVendorID=\"1b2c\" subDeviceID=\"0001\"/></Device></ComponentRule><VersionRule version=\"7.7.7\"/></OR>";
    case 2:
        return "<ComparisonRule attributeName=\"vendorVersion\" format=\"X.Y.Z\" formatPartForComparison=\"Y\" "
               "operator=\"GreaterThan\"/>";
    default:
        return "<NOT><OR><VersionRule version=\"2.0.0\"/><ComparisonRule attributeName=\"vendorVersion\" format=\"X.Y.Z\" "
               "formatPartForComparison=\"X\" operator=\"Equal\"/></OR></NOT>";
    }
}

std::string rules_xml(int rules)
{
    std::string x = "<ActivationRules>\n";
    for (int i = 0; i < rules - 1; ++i)
        x += "  <Rule index=\"" + std::to_string(i % 97) + "\" name=\"r" + std::to_string(i) +
             "\"><Message text=\"Rule " + std::to_string(i) + "\"/>" + rule_body(i) + "</Rule>\n";
    x += "  <Rule index=\"1000000\" name=\"last\"><Message text=\"Reboot to activate.\"/><RebootRequiredRule/>"
         "<VersionRule version=\"2.0.0\"/></Rule>\n";
    return x + "</ActivationRules>";
}

std::string package_xml(const std::string &rules)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<SoftwareComponent schemaVersion=\"2.4\" vendorVersion=\"2.0.0\">\n"
           "  <Name><Display lang=\"en\"><![CDATA[Bench]]></Display></Name>\n" +
           rules + "\n</SoftwareComponent>\n";
}

template <class F>
double median_ms(int runs, F &&f)
{
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto a = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

struct FirstCall {
    double ms = -1;
    long new_pages = -1;  // pages the call touched for the first time
};

// One call of the entry function in a child process of its own, timed
// there; -1 when the child failed.
FirstCall first_call()
{
    int fds[2];
    if (::pipe(fds) != 0)
        return FirstCall{};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        struct rusage before {}, after {};
        ::getrusage(RUSAGE_SELF, &before);
        FirstCall call;
        call.ms = median_ms(1, [] {
            activation_rules::get_activation_rule_details();
            activation_rules::free_activation_rule_message();
        });
        ::getrusage(RUSAGE_SELF, &after);
        call.new_pages = after.ru_minflt - before.ru_minflt;
        const bool sent = ::write(fds[1], &call, sizeof call) == static_cast<ssize_t>(sizeof call);
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    FirstCall call;
    if (child < 0 || ::read(fds[0], &call, sizeof call) != static_cast<ssize_t>(sizeof call))
        call = FirstCall{};
    ::close(fds[0]);
    if (child > 0)
        ::waitpid(child, nullptr, 0);
    return call;
}

void run_size(int rules, int devices, int runs)
{
    const std::string rules_text = rules_xml(rules);
    const std::string validation = validation_xml(devices);
    std::ofstream("package.xml", std::ios::binary) << utf16le(package_xml(rules_text));
    std::ofstream("validation.xml", std::ios::binary) << validation;

    const FirstCall first = first_call();
    int bits = -1;
    const double whole = median_ms(runs, [&] {
        bits = activation_rules::get_activation_rule_details();
        activation_rules::free_activation_rule_message();
    });
    const double engine = median_ms(runs, [&] {
        std::unique_ptr<IKRVActivationRuleEngine> e;
        if (CreateActivationRuleEngine(rules_text, validation, e) != 0)
            std::abort();
        std::unique_ptr<IKRVActivationRuleResult> r;
        if (!e->Evaluate(r))
            std::abort();
    });
    std::printf("%6d rules %7d devices  first %8.1f ms (%6ld new pages)  repeat %8.1f ms  engine %8.1f ms  (result %d)\n",
                rules, devices, first.ms, first.new_pages, whole, engine, bits);
}

}  // namespace

int main(int argc, char **argv)
{
    const int rules = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int devices = argc > 2 ? std::atoi(argv[2]) : 10000;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 7;
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-arbench-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(tmpl.data());
    std::filesystem::current_path(dir);
    for (int f = 1; f <= 4; f *= 2)
        run_size(rules * f, devices * f, runs);
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir);
    return 0;
}
