// A streaming read of what the activation rules take from the validation
// document: each Device child of the root with its identifiers, its first
// Application child and that Application's first Package child.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct ValidationDeviceElement {
    std::string vendorID, subVendorID, deviceID, subDeviceID, enumText, componentID;
    bool hasApplication = false;
    std::string componentType, version;  // of the first Application
    std::string packageVersion;          // of its first Package; empty without one
};

// The Device elements in document order; false (and none) when the text is
// not a well-formed document, is refused by the shared XML guard (entity
// declarations, absurd attribute counts, size) or its root is not named
// "SVMValidation". No network, no DTD loading, no entity expansion. The
// text is UTF-8 unless its declaration names one of the encodings that the
// guard honours (xmlguard::honoured_encoding); any other declaration is
// ignored.
bool ScanValidationDevices(std::string_view text, std::vector<ValidationDeviceElement> &devices);
