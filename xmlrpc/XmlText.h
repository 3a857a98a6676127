#ifndef QUORVANE_XMLRPC_XMLTEXT_H_
#define QUORVANE_XMLRPC_XMLTEXT_H_

// Position-based scanning of XML-RPC text. There is no XML parser: tags are found only in the
// exact spellings asked for (no attributes, no white space inside the brackets). A position is
// an index into the text that the functions move forward on success and leave alone when they
// do not find what they look for. Positions outside the text, negative ones included, find
// nothing. The functions that skip white space or walk a tag byte by byte stop at a NUL byte as
// at the end of the text.

#include <string>
#include <string_view>

namespace XmlRpc {

// Finds the tag at or after offset (whatever lies between) and moves past it.
bool xmlSkipPastTag(const char* tag, const std::string& text, int& offset);

// The tag comes next after optional white space; moves past it.
bool xmlTagFollows(const char* tag, const std::string& text, int& offset);

// The next tag after optional white space, angle brackets included (up to the end of the text
// when no '>' closes it); empty when the next other character is not '<'.
std::string xmlNextTag(const std::string& text, int& offset);
// The same, as a view into the text.
std::string_view xmlNextTagView(const std::string& text, int& offset);

// The raw bytes between the tag and its closing tag ("<name>" pairs with "</name>"), searched
// for at or after offset; not unescaped. Moves past the closing tag.
std::string xmlTagContent(const char* tag, const std::string& text, int& offset);

// Replaces < > & ' " by their entities; no other byte changes.
std::string xmlEscape(std::string_view text);
// xmlEscape appended to out, without an intermediate string.
void xmlEscapeAppend(std::string_view text, std::string& out);
// The length of xmlEscape(text), without building it.
size_t xmlEscapedLength(std::string_view text);

// What the value writer emits for a string or a member name: well-formed XML 1.0 character
// data in UTF-8. The five special characters become entities; valid UTF-8 passes unchanged
// (TAB, LF and CR included); each byte that does not belong to a valid UTF-8 sequence
// (overlong forms and encoded surrogates included), and each character that XML 1.0 forbids
// (the other C0 controls, U+FFFE, U+FFFF), becomes U+FFFD.
void xmlTextAppend(std::string_view text, std::string& out);
// The length of what xmlTextAppend appends, without building it.
size_t xmlTextLength(std::string_view text);

// Replaces the five entities by their characters in one pass ("&amp;lt;" gives "&lt;"); any
// other '&' (numeric references, unknown names, a lone '&') stays as it is.
std::string xmlUnescape(std::string_view text);

}  // namespace XmlRpc

#endif  // QUORVANE_XMLRPC_XMLTEXT_H_
