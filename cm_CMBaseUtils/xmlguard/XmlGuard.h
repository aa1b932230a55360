// Defences shared by every XML reader of both programs against hostile
// documents. None of our documents has a DTD, so entity declarations and
// references to entities other than the five predefined ones are refused
// (they only serve expansion attacks), elements with absurd attribute counts
// are refused before libxml2's quadratic duplicate-attribute check sees them,
// and documents read from files are bounded in size.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace xmlguard {

// No document of ours comes near this; a larger one is refused unread.
inline constexpr std::size_t kMaxDocumentBytes = 16u * 1024u * 1024u;
// The longest UTF-8 text the shared decoder makes of a document within
// kMaxDocumentBytes: every byte an ill-formed sequence of its own, each
// becoming U+FFFD (three bytes).
inline constexpr std::size_t kMaxDocumentTextBytes = 3 * kMaxDocumentBytes;
// No real element has more than a few dozen attributes.
inline constexpr std::size_t kMaxAttributesPerElement = 256;

// Why a document was refused, and where (1-based, in characters).
struct Refusal {
    std::size_t line = 1;
    std::size_t column = 1;
    std::string reason;
};

// A linear scan of the raw document before any parse: the first entity
// declaration, reference to a non-predefined entity or element with more than
// kMaxAttributesPerElement attributes. UTF-8 (and other ASCII-compatible
// encodings), UTF-16 and UTF-32 of either byte order, with or without a
// byte-order mark, are scanned; comments, CDATA sections and processing
// instructions are skipped as the parser skips them.
std::optional<Refusal> refusal_before_parse(std::string_view bytes);

// Sets the entity callbacks of a SAX handler so that the parse stops, as not
// well-formed, at the first entity declaration (general, parameter or
// unparsed) or reference to a non-predefined entity. The stop is reported to
// the handler's structured error callback, when it has one, with a position.
// Nothing outside the document is ever resolved.
void refuse_entities(xmlSAXHandler &sax);

// A parser context over a text in memory that libxml2 pulls in pieces
// through its input callbacks: the parser keeps a window of the text and
// drops what it has consumed instead of copying the whole text into its own
// buffer first. For event readers only: a tree builder refuses, in pieces, a
// text node of over 10 MB that it takes whole from a text in memory. The
// text must outlive the parse. Null when no context could be made (the
// empty text included).
xmlParserCtxtPtr new_text_parser_context(std::string_view text);

// How many elements of a name the text can hold at most: its start tags
// anywhere in the text ("<" and the name followed by a blank, ">" or "/"),
// comments and CDATA sections included, counted up to 2^18. For reserving
// the records of a large document before it is read: untouched reserved
// memory costs nothing, but an absurd count must not ask for an absurd block.
std::size_t start_tags_in(std::string_view text, std::string_view name);

struct DocumentFree {
    void operator()(xmlDoc *document) const;
};
using DocumentPtr = std::unique_ptr<xmlDoc, DocumentFree>;

// What a parse makes of the encoding an XML declaration names.
enum class DeclaredEncoding {
    // Not looked at: the shared decoder reads the text by its byte-order
    // mark, UTF-8 without one.
    Ignored,
    // A document without a byte-order mark whose declaration names one of
    // the single-byte encodings of honoured_encoding is read by libxml2 in
    // that encoding; everything else as with Ignored.
    Honoured,
};

// The encoding in which a reader that honours declarations reads a document
// whose XML declaration names `declared`: one of the single-byte encodings
// that read the bytes 00 to 7F as ASCII and no other byte as an ASCII
// character, so that the scan before the parse sees the markup the parser
// sees. They are ISO-8859-1 to ISO-8859-16 (there is no part 12),
// WINDOWS-1250 to WINDOWS-1258, KOI8-R, KOI8-U and KOI8-RU, named so (the
// name libxml2 is given); the declared name counts without case and without
// '-', '_' and blanks, and "LATIN1" to "LATIN10" and "CP1250" to "CP1258"
// name them too. Empty for every other name (UTF-7, ISO-2022-*, ARMSCII-8,
// EBCDIC, the multi-byte encodings, ...): such a document is read as one
// that declares nothing.
std::string honoured_encoding(std::string_view declared);

// The encoding in which a reader that honours declarations reads these
// bytes: honoured_encoding of the name that their XML declaration gives,
// when they carry no byte-order mark and libxml2 has a converter for it;
// empty otherwise (the shared decoder reads them).
std::string honoured_encoding_of(std::string_view bytes);

// A document's text in UTF-8, as it is written for a reader: the encoding
// its XML declaration names, when that is not UTF-8 (a UTF-16 document
// decoded by the shared decoder still names UTF-16), becomes "UTF-8". A text
// without a declaration, or whose declaration names no encoding, stays as
// it is.
std::string declared_as_utf8(std::string text);

// Makes a context from new_text_parser_context read its text as
// parse_document reads a document with DeclaredEncoding::Honoured: in
// honoured_encoding_of(text), or else as UTF-8, the declaration otherwise
// ignored. False when the context could not be switched.
bool use_honoured_encoding(xmlParserCtxtPtr ctxt, std::string_view text);

// Builds a tree from a document in memory after the scan above and with
// refuse_entities in force. The text is decoded by the shared decoder
// (cm_CMBaseUtils/text/TextDecoder.h: UTF-8 or UTF-16 of either byte order by
// the byte-order mark, one rule for ill-formed sequences); the encoding that
// the XML declaration names counts only as `declared` says. `options`
// are libxml2 parser options; network access, DTD loading and entity
// substitution are never enabled whatever they say. Null when the document is
// refused or does not parse.
DocumentPtr parse_document(std::string_view bytes, const std::string &url, int options,
                           DeclaredEncoding declared = DeclaredEncoding::Ignored);

// The bytes of a regular file of at most kMaxDocumentBytes; nothing when the
// file is missing, not a regular file (a FIFO is never waited on), too large
// or unreadable.
std::optional<std::string> read_document_bytes(const std::string &path);

// The blank-text option that libxml2's own one-call parsers take from its
// process-wide keep-blanks default (xmlKeepBlanksDefault): XML_PARSE_NOBLANKS
// while that default is off, else 0.
int blanks_option_of_default();

// Reads a file with read_document_bytes and parses it as parse_document does.
DocumentPtr read_document_file(const std::string &path, int options,
                               DeclaredEncoding declared = DeclaredEncoding::Ignored);

}  // namespace xmlguard
