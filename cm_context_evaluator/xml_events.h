// Event reader over an in-memory UTF-8 XML text, built on libxml2's SAX2
// parser. The encoding named in the XML declaration is ignored, no DTD or
// external entity is ever loaded and no entity is expanded into the text
// (only the five predefined ones and character references are decoded).
//
// Adjacent character data is delivered as one Text event; CDATA sections
// come as their own events; comments are skipped. The first well-formedness
// error ends the walk with an Error event carrying its position and message;
// so do an entity declaration, a reference to a non-predefined entity and an
// element with an absurd number of attributes (refused before parsing).
//
// A text no longer than a document within the bound of the readers decodes
// to (xmlguard::kMaxDocumentTextBytes) is read whatever the length of one
// of its nodes (a comment, a text): the parser's own limits on a node are
// lifted for it. A longer text keeps them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace xmlev {

enum class EventKind {
    StartDocument,
    StartElement,
    EndElement,
    Text,         // character data with at least one non-blank character
    Whitespace,   // character data made only of blanks, tabs and line ends
    CData,
    ProcessingInstruction,
    EndDocument,
    Error,
};

struct Attribute {
    std::string name;   // local name (namespace prefix dropped)
    std::string value;  // decoded value
};

struct Event {
    EventKind kind = EventKind::StartDocument;
    std::string name;                 // local name for element events, target for PIs
    std::vector<Attribute> attributes;
    std::string text;                 // Text, Whitespace, CData content; Error description
    int line = 0;                     // StartElement: the line its tag ends on, as libxml2 counts
};

// Return false from the handler to stop the walk early.
using Handler = std::function<bool(const Event &)>;

// Walks the whole text (or until the handler stops it or an error occurs).
// Returns false when the walk ended with an Error event.
bool walk(std::string_view utf8_text, const Handler &handler);

// Element path helpers shared by the readers: "/A/B" grows by "/" + name on a
// start tag and shrinks on the matching end tag.
void path_push(std::string &path, std::string_view name);
void path_pop(std::string &path, std::string_view name);

}  // namespace xmlev
