#include "activationrule/validation_scan.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <cstring>

#include "cm_CMBaseUtils/xmlguard/XmlGuard.h"
#include <memory>

namespace {

struct ScanState {
    int depth = 0;
    bool rootOk = false;
    bool inDevice = false;
    bool inApplication = false;
    bool packageSeen = false;
    std::vector<ValidationDeviceElement> *devices = nullptr;
};

bool named(const xmlChar *name, const char *expected)
{
    return name != nullptr && std::strcmp(reinterpret_cast<const char *>(name), expected) == 0;
}

// An attribute value as the parser hands it over without entity expansion:
// a literal ampersand arrives as "&#38;", a reference to a declared entity
// as "&name;" (kept).
std::string attribute(int count, const xmlChar **attrs, const char *name)
{
    for (int i = 0; i < count; ++i) {
        if (!named(attrs[5 * i], name))
            continue;
        const std::string_view raw(reinterpret_cast<const char *>(attrs[5 * i + 3]),
                                   static_cast<std::size_t>(attrs[5 * i + 4] - attrs[5 * i + 3]));
        std::string value;
        value.reserve(raw.size());
        for (std::size_t k = 0; k < raw.size(); ++k) {
            value.push_back(raw[k]);
            if (raw.compare(k, 5, "&#38;") == 0)
                k += 4;
        }
        return value;
    }
    return "";
}

ScanState &state_of(void *ctx) { return *static_cast<ScanState *>(static_cast<xmlParserCtxtPtr>(ctx)->_private); }

void on_start(void *ctx, const xmlChar *localname, const xmlChar *, const xmlChar *, int, const xmlChar **, int count,
              int, const xmlChar **attrs)
{
    ScanState &s = state_of(ctx);
    ++s.depth;
    if (s.depth == 1) {
        s.rootOk = named(localname, "SVMValidation");
    } else if (s.depth == 2 && s.rootOk && named(localname, "Device")) {
        ValidationDeviceElement d;
        d.vendorID = attribute(count, attrs, "vendorID");
        d.subVendorID = attribute(count, attrs, "subVendorID");
        d.deviceID = attribute(count, attrs, "deviceID");
        d.subDeviceID = attribute(count, attrs, "subDeviceID");
        d.enumText = attribute(count, attrs, "enum");
        d.componentID = attribute(count, attrs, "componentID");
        s.devices->push_back(std::move(d));
        s.inDevice = true;
    } else if (s.depth == 3 && s.inDevice && named(localname, "Application") && !s.devices->back().hasApplication) {
        ValidationDeviceElement &d = s.devices->back();
        d.hasApplication = true;
        d.componentType = attribute(count, attrs, "componentType");
        d.version = attribute(count, attrs, "version");
        s.inApplication = true;
        s.packageSeen = false;
    } else if (s.depth == 4 && s.inApplication && named(localname, "Package") && !s.packageSeen) {
        s.devices->back().packageVersion = attribute(count, attrs, "version");
        s.packageSeen = true;
    }
}

void on_end(void *ctx, const xmlChar *, const xmlChar *, const xmlChar *)
{
    ScanState &s = state_of(ctx);
    if (s.depth == 3)
        s.inApplication = false;
    else if (s.depth == 2)
        s.inDevice = false;
    --s.depth;
}

struct ContextFree {
    void operator()(xmlParserCtxt *c) const
    {
        if (c->myDoc != nullptr)
            xmlFreeDoc(c->myDoc);
        c->myDoc = nullptr;
        xmlFreeParserCtxt(c);
    }
};

}  // namespace

bool ScanValidationDevices(std::string_view text, std::vector<ValidationDeviceElement> &devices)
{
    devices.clear();
    if (text.empty() || text.size() > xmlguard::kMaxDocumentBytes || xmlguard::refusal_before_parse(text))
        return false;
    std::unique_ptr<xmlParserCtxt, ContextFree> ctxt(xmlguard::new_text_parser_context(text));
    if (!ctxt || ctxt->sax == nullptr)
        return false;
    xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    // A declared encoding counts only where the guard's scan saw the markup
    // the parser sees: one of the single-byte encodings the guard honours.
    if (!xmlguard::use_honoured_encoding(ctxt.get(), text))
        return false;
    // Keep the standard handlers for the document and its declarations;
    // build no tree of elements, text or other nodes.
    xmlSAXHandler *sax = ctxt->sax;
    sax->startElementNs = on_start;
    sax->endElementNs = on_end;
    sax->startElement = nullptr;
    sax->endElement = nullptr;
    sax->characters = nullptr;
    sax->ignorableWhitespace = nullptr;
    sax->cdataBlock = nullptr;
    sax->comment = nullptr;
    sax->processingInstruction = nullptr;
    sax->reference = nullptr;
    // Behind the shared XML guard, like every reader: an entity declaration
    // or a reference to an undeclared entity stops the parse.
    xmlguard::refuse_entities(*sax);
    // The list is made once at its final size: growing it would move every
    // record read so far, and on a large document touch twice the memory.
    devices.reserve(xmlguard::start_tags_in(text, "Device"));
    ScanState state;
    state.devices = &devices;
    ctxt->_private = &state;
    xmlParseDocument(ctxt.get());
    if (!ctxt->wellFormed || !state.rootOk) {
        devices.clear();
        return false;
    }
    return true;
}
