// Owners of the records code's libxml2 resources, so that every path frees
// what it made.
#pragma once

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <memory>

namespace xmlhold {

struct FreeDocument {
    void operator()(xmlDoc *document) const { xmlFreeDoc(document); }
};
struct FreeXPathContext {
    void operator()(xmlXPathContext *context) const { xmlXPathFreeContext(context); }
};
struct FreeXPathObject {
    void operator()(xmlXPathObject *object) const { xmlXPathFreeObject(object); }
};
struct FreeBuffer {
    void operator()(xmlBuffer *buffer) const { xmlBufferFree(buffer); }
};

using Document = std::unique_ptr<xmlDoc, FreeDocument>;
using XPathContext = std::unique_ptr<xmlXPathContext, FreeXPathContext>;
using XPathObject = std::unique_ptr<xmlXPathObject, FreeXPathObject>;
using Buffer = std::unique_ptr<xmlBuffer, FreeBuffer>;

} // namespace xmlhold
