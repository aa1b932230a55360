#include "cm_context_evaluator/xml_events.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include "cm_CMBaseUtils/xmlguard/XmlGuard.h"

#include <climits>
#include <memory>
#include <optional>
#include <mutex>

namespace xmlev {

namespace {

struct WalkState {
    const Handler *handler = nullptr;
    xmlParserCtxtPtr ctxt = nullptr;
    std::string pending_text;
    bool has_pending = false;
    bool stopped_by_handler = false;
    bool error_seen = false;
    std::string error_text;
    // The start-tag event, filled anew for every start tag: its attribute
    // list and texts keep their memory from one tag to the next.
    Event start;
};

bool is_blank_text(const std::string &t)
{
    for (unsigned char c : t) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return false;
    }
    return true;
}

void deliver(WalkState &st, const Event &ev)
{
    if (st.stopped_by_handler || st.error_seen)
        return;
    if (!(*st.handler)(ev)) {
        st.stopped_by_handler = true;
        xmlStopParser(st.ctxt);
    }
}

void flush_text(WalkState &st)
{
    if (!st.has_pending)
        return;
    Event ev;
    ev.kind = is_blank_text(st.pending_text) ? EventKind::Whitespace : EventKind::Text;
    ev.text = std::move(st.pending_text);
    st.pending_text.clear();
    st.has_pending = false;
    deliver(st, ev);
}

WalkState &state_of(void *ctx)
{
    auto ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    return *static_cast<WalkState *>(ctxt->_private);
}

void on_start_document(void *ctx)
{
    WalkState &st = state_of(ctx);
    Event ev;
    ev.kind = EventKind::StartDocument;
    deliver(st, ev);
}

void on_end_document(void *ctx)
{
    WalkState &st = state_of(ctx);
    flush_text(st);
}

void on_start_element(void *ctx, const xmlChar *localname, const xmlChar *, const xmlChar *, int, const xmlChar **,
                      int nb_attributes, int, const xmlChar **attributes)
{
    WalkState &st = state_of(ctx);
    // The parser reports a start tag before it has seen its closing ">"; a
    // tag cut off by the end of the text is not delivered.
    const xmlChar *cur = st.ctxt->input != nullptr ? st.ctxt->input->cur : nullptr;
    if (cur == nullptr || !(cur[0] == '>' || (cur[0] == '/' && cur[1] == '>')))
        return;
    flush_text(st);
    Event &ev = st.start;
    ev.kind = EventKind::StartElement;
    ev.name.assign(reinterpret_cast<const char *>(localname));
    ev.line = st.ctxt->input->line;
    ev.attributes.resize(static_cast<std::size_t>(nb_attributes));
    for (int i = 0; i < nb_attributes; ++i) {
        const xmlChar **a = attributes + 5 * i;  // localname, prefix, URI, value, end
        Attribute &attr = ev.attributes[static_cast<std::size_t>(i)];
        attr.name.assign(reinterpret_cast<const char *>(a[0]));
        const std::string_view value(reinterpret_cast<const char *>(a[3]), static_cast<std::size_t>(a[4] - a[3]));
        // Without entity replacement the parser keeps an escaped ampersand
        // as the character reference "&#38;"; everything else is decoded.
        if (value.find('&') == std::string_view::npos) {
            attr.value.assign(value);
            continue;
        }
        attr.value.clear();
        for (std::size_t k = 0; k < value.size();) {
            if (value.compare(k, 5, "&#38;") == 0) {
                attr.value.push_back('&');
                k += 5;
            } else {
                attr.value.push_back(value[k++]);
            }
        }
    }
    deliver(st, ev);
}

// An event that carries only a name, delivered after any pending text.
void deliver_named(void *ctx, EventKind kind, const xmlChar *name)
{
    WalkState &st = state_of(ctx);
    flush_text(st);
    Event ev;
    ev.kind = kind;
    ev.name = reinterpret_cast<const char *>(name);
    deliver(st, ev);
}

void on_end_element(void *ctx, const xmlChar *localname, const xmlChar *, const xmlChar *)
{
    deliver_named(ctx, EventKind::EndElement, localname);
}

void on_characters(void *ctx, const xmlChar *ch, int len)
{
    WalkState &st = state_of(ctx);
    if (st.stopped_by_handler || st.error_seen || len <= 0)
        return;
    st.pending_text.append(reinterpret_cast<const char *>(ch), static_cast<std::size_t>(len));
    st.has_pending = true;
}

void on_cdata(void *ctx, const xmlChar *value, int len)
{
    WalkState &st = state_of(ctx);
    flush_text(st);
    Event ev;
    ev.kind = EventKind::CData;
    if (len > 0)
        ev.text.assign(reinterpret_cast<const char *>(value), static_cast<std::size_t>(len));
    deliver(st, ev);
}

void on_pi(void *ctx, const xmlChar *target, const xmlChar *)
{
    deliver_named(ctx, EventKind::ProcessingInstruction, target);
}

void on_error(void *ctx, xmlErrorPtr err)
{
    if (err == nullptr || err->level < XML_ERR_ERROR)
        return;
    // ctx is the parser context for errors raised by the parser itself.
    auto ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    if (ctxt == nullptr || ctxt->_private == nullptr)
        return;
    WalkState &st = *static_cast<WalkState *>(ctxt->_private);
    if (st.stopped_by_handler || st.error_seen)
        return;
    if (err->code == XML_ERR_USER_STOP)
        return;
    std::string msg = err->message ? err->message : "unknown error";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r'))
        msg.pop_back();
    flush_text(st);
    st.error_seen = true;
    st.error_text = "line " + std::to_string(err->line) + ", column " + std::to_string(err->int2) + ": " + msg;
    // Nothing after the first error is delivered, so nothing after it is
    // parsed either (no cost from what the parser's recovery would read).
    xmlStopParser(ctxt);
}

void init_once()
{
    static std::once_flag flag;
    std::call_once(flag, [] { xmlInitParser(); });
}

// The walk's SAX handlers. No internalSubset/externalSubset handlers:
// declarations are not stored and nothing outside the text is loaded; an
// entity declaration or a reference to a non-predefined entity ends the walk
// with an error.
xmlSAXHandler walk_handlers()
{
    xmlSAXHandler sax{};
    sax.initialized = XML_SAX2_MAGIC;
    sax.startDocument = on_start_document;
    sax.endDocument = on_end_document;
    sax.startElementNs = on_start_element;
    sax.endElementNs = on_end_element;
    sax.characters = on_characters;
    sax.ignorableWhitespace = on_characters;
    sax.cdataBlock = on_cdata;
    sax.processingInstruction = on_pi;
    sax.serror = on_error;
    xmlguard::refuse_entities(sax);
    return sax;
}

// Delivers an Error event with the text; the walk has failed.
bool report_error(const Handler &handler, std::string text)
{
    Event ev;
    ev.kind = EventKind::Error;
    ev.text = std::move(text);
    handler(ev);
    return false;
}

// A document refused before parsing did begin (the parser would have
// reported its start before reaching the refused markup); only then does it
// fail.
bool report_refusal(const Handler &handler, const xmlguard::Refusal &refusal)
{
    Event ev;
    ev.kind = EventKind::StartDocument;
    if (!handler(ev))
        return true;
    return report_error(handler, "line " + std::to_string(refusal.line) + ", column " + std::to_string(refusal.column) +
                                     ": " + refusal.reason);
}

// Frees a parser context with any document it began for declarations.
struct ParserContextFree {
    void operator()(xmlParserCtxtPtr ctxt) const
    {
        ctxt->_private = nullptr;
        if (ctxt->myDoc != nullptr) {
            xmlFreeDoc(ctxt->myDoc);
            ctxt->myDoc = nullptr;
        }
        xmlFreeParserCtxt(ctxt);
    }
};
using ParserContext = std::unique_ptr<xmlParserCtxt, ParserContextFree>;

// Parses the whole text with the walk's handlers. The text of the error when
// the parser could not be set up; nullopt once the text was parsed.
std::optional<std::string> parse_text(WalkState &st, std::string_view utf8_text)
{
    if (utf8_text.empty())
        return "line 1, column 1: Document is empty";
    // The parser pulls the text in pieces and drops what it has consumed,
    // so a large document is not copied whole into the parser's own buffer.
    // It still parses in one pass over the whole text, so every CDATA
    // section reaches the handler in one piece (the push parser would split
    // long ones).
    ParserContext ctxt(xmlguard::new_text_parser_context(utf8_text));
    if (ctxt == nullptr)
        return "cannot create the XML parser";
    auto *own_sax = static_cast<xmlSAXHandler *>(xmlMalloc(sizeof(xmlSAXHandler)));
    if (own_sax == nullptr)
        return "out of memory";
    *own_sax = walk_handlers();
    if (ctxt->sax != nullptr)
        xmlFree(ctxt->sax);
    ctxt->sax = own_sax;
    ctxt->userData = ctxt.get();
    ctxt->_private = &st;
    st.ctxt = ctxt.get();
    // The text is bounded already, so the parser's limits on one node (10
    // MB, which a document within the bound can pass with a comment of
    // other scripts than Latin) are lifted. Entities stay refused and no
    // DTD is loaded whatever the option.
    const int huge = utf8_text.size() <= xmlguard::kMaxDocumentTextBytes ? XML_PARSE_HUGE : 0;
    xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_IGNORE_ENC | huge);
    ctxt->sax->serror = on_error;  // options may have touched the handlers
    xmlSwitchEncoding(ctxt.get(), XML_CHAR_ENCODING_UTF8);
    xmlParseDocument(ctxt.get());

    if (!st.stopped_by_handler && !st.error_seen && !ctxt->wellFormed && ctxt->errNo != XML_ERR_USER_STOP) {
        // An error that did not reach the handler (should not happen).
        st.error_seen = true;
        st.error_text = "malformed document";
    }
    return std::nullopt;
}

}  // namespace

bool walk(std::string_view utf8_text, const Handler &handler)
{
    init_once();
    if (utf8_text.size() > static_cast<std::size_t>(INT_MAX))
        return report_error(handler, "document too large");
    if (std::optional<xmlguard::Refusal> refusal = xmlguard::refusal_before_parse(utf8_text))
        return report_refusal(handler, *refusal);

    WalkState st;
    st.handler = &handler;
    if (std::optional<std::string> failure = parse_text(st, utf8_text))
        return report_error(handler, *failure);
    if (st.stopped_by_handler)
        return true;
    if (st.error_seen)
        return report_error(handler, st.error_text);
    Event ev;
    ev.kind = EventKind::EndDocument;
    handler(ev);
    return true;
}

void path_push(std::string &path, std::string_view name)
{
    path.push_back('/');
    path.append(name);
}

void path_pop(std::string &path, std::string_view name)
{
    if (path.size() >= name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0) {
        path.resize(path.size() - name.size());
        if (!path.empty() && path.back() == '/') {
            path.pop_back();
            return;
        }
    }
    path.clear();
}

}  // namespace xmlev
