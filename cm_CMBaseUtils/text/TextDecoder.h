// The one text decoder of both programs and the support library. Every
// reader of a document or of outside text turns bytes into UTF-8 here.
//
// Encodings: UTF-8 with or without a byte-order mark (EF BB BF), UTF-16
// little-endian (mark FF FE) and big-endian (mark FE FF). Without a mark a
// document is UTF-8; a reader of documents that XML's own detection of an
// encoding reads (Unmarked::XmlDetected) takes one that begins with '<' as a
// code unit of two bytes as UTF-16 without a mark.
//
// The rule for text that is not well formed, the same in every reader:
// - UTF-8: every ill-formed sequence becomes one U+FFFD, taking its maximal
//   well-formed prefix with it and at least one byte (the Unicode "maximal
//   subpart" practice): a stray continuation byte, a byte that never starts
//   a sequence (C0, C1, F5 to FF), an overlong form, an encoded surrogate, a
//   value above U+10FFFF and a sequence cut short by the end of the text or
//   by a byte that cannot continue it.
// - UTF-16: a high surrogate followed by a low one is one character; every
//   other surrogate unit becomes U+FFFD; a last byte of an odd-length text is
//   no code unit and is dropped.
// Well-formed text passes unchanged. NUL characters are kept; no mark inside
// the text is removed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace textcodec {

enum class Encoding { Utf8, Utf16LE, Utf16BE };

struct Detection {
    Encoding encoding = Encoding::Utf8;
    std::size_t markBytes = 0; // length of the byte-order mark, 0 without one
};

// How a document without a byte-order mark is read.
enum class Unmarked {
    Utf8,
    // As XML's own detection of an encoding reads it: UTF-16 when it begins
    // with '<' as a code unit of two bytes ("<" then a zero byte
    // little-endian, a zero byte then "<" big-endian; "<" and three zero
    // bytes would be UTF-32, which stays UTF-8 and fails as XML), else
    // UTF-8. For the result documents of plug-in commands.
    XmlDetected,
};

// The encoding a document's byte-order mark names; without a mark as
// `unmarked` says.
Detection detect_encoding(std::string_view bytes, Unmarked unmarked = Unmarked::Utf8);

// The whole document as UTF-8, its byte-order mark left out. When
// wellFormed is given it tells whether the text needed no replacement (and,
// in UTF-16, had no odd last byte), for the readers whose documents must be
// well formed.
std::string decode_document(std::string_view bytes, bool *wellFormed = nullptr, Unmarked unmarked = Unmarked::Utf8);
// The same for bytes the caller gives up: a document already in well-formed
// UTF-8 becomes the text in place, without a copy of its size.
std::string decode_owned_document(std::string bytes, bool *wellFormed = nullptr, Unmarked unmarked = Unmarked::Utf8);

// decode_document for a document that arrives a piece at a time (a file
// read in pieces, so that its bytes are never held whole): the same text and
// the same verdict as decode_document of all the pieces joined.
class DocumentDecoder {
public:
    // expectedBytes: the whole document's size when known (the file's size),
    // to size the text once; 0 when unknown.
    explicit DocumentDecoder(std::size_t expectedBytes = 0, Unmarked unmarked = Unmarked::Utf8);

    // Decodes from the start of `bytes`; `last` for the document's last
    // piece. Returns how many bytes were taken: all of them when `last`;
    // otherwise the last few bytes may be left (a character, or the
    // byte-order mark, not yet whole), which the caller gives again at the
    // front of the next piece.
    std::size_t decode(std::string_view bytes, bool last);

    // After the last piece: whether the text needed no replacement (see
    // decode_document), and the text itself.
    bool well_formed() const { return clean_; }
    std::string take_text() { return std::move(text_); }

private:
    std::size_t expected_;
    Unmarked unmarked_;
    bool detected_ = false;
    Encoding encoding_ = Encoding::Utf8;
    bool clean_ = true;
    std::string text_;
};

// One character of UTF-8 at `at` (at < bytes.size()): its code point, or
// U+FFFD for an ill-formed sequence, and the bytes it takes (at least 1).
struct Utf8Step {
    char32_t codePoint = 0;
    std::size_t length = 1;
    bool valid = false;
};
Utf8Step next_utf8(std::string_view bytes, std::size_t at);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 by the rule above; no byte-order mark is looked for.
std::string lossy_utf8(std::string_view bytes, bool *wellFormed = nullptr);

// UTF-16 code units (no mark) in the given byte order, as UTF-8.
std::string decode_utf16(std::string_view unitBytes, bool bigEndian, bool *wellFormed = nullptr);

// UTF-8 to UTF-16 code units, ill-formed sequences as U+FFFD.
std::u16string utf8_to_utf16(std::string_view bytes);

// Appends the code point as UTF-8 (no check of its range).
void append_utf8(std::string &out, char32_t codePoint);

// Outside text made fit for an XML 1.0 document: the text as UTF-8 by the
// rule above, and every character that XML 1.0 does not allow (the control
// characters other than tab, line feed and carriage return, U+FFFE, U+FFFF)
// replaced by U+FFFD. Nothing is escaped here: the writer escapes the result.
std::string xml_characters(std::string_view bytes);

// Outside text as it is written into an XML document: xml_characters of the
// text with '&', '<' and '>' written as entities. Each character of `also`
// that is one of '"', '\'', '\n', '\r' or '\t' is written as an entity too
// ("&quot;", "&apos;", "&#xA;", "&#xD;", "&#x9;"), for attribute values, so
// that a parser gives every character back; others in `also` are ignored.
// Every writer of a document that holds outside text escapes with this.
std::string xml_escape(std::string_view text, std::string_view also = {});
// xml_escape appended to `out`, for writers that build a document piece by
// piece without a text per value.
void append_xml_escaped(std::string &out, std::string_view text, std::string_view also = {});

} // namespace textcodec
