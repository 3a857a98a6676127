#ifndef QUORVANE_XMLRPC_BASE64_H_
#define QUORVANE_XMLRPC_BASE64_H_

// Base64 (RFC 4648 alphabet) as the XML-RPC <base64> element carries it.

#include <cstddef>
#include <string>
#include <vector>

namespace XmlRpc {

// Appends the encoding of the bytes: lines of 72 characters (18 full groups), each ended by a
// single line feed, then the padded final group if any. No bytes append nothing.
void base64Encode(const char* data, size_t size, std::string& out);

// The length of the text base64Encode appends for size bytes.
size_t base64EncodedLength(size_t size);

// Appends the decoded bytes. Every byte outside the alphabet other than '=' is skipped wherever
// it stands; the first '=' ends the decoding; a group cut short without '=' is dropped.
void base64Decode(const char* text, size_t size, std::vector<char>& out);

}  // namespace XmlRpc

#endif  // QUORVANE_XMLRPC_BASE64_H_
