#ifndef QUORVANE_XMLRPC_PARSEINTEGER_H_
#define QUORVANE_XMLRPC_PARSEINTEGER_H_

// Base-10 integers in XML-RPC text and in HTTP header fields.

#include <cstddef>
#include <string>

namespace XmlRpc {

// strtoll in base 10 (leading white space, optional sign, digits; held at the 64-bit limits),
// bounded by the text rather than by a terminator. Returns false when there are no digits and
// leaves pos alone; otherwise moves pos past the last digit.
bool parseInteger(const std::string& text, size_t& pos, long long& result);

}  // namespace XmlRpc

#endif  // QUORVANE_XMLRPC_PARSEINTEGER_H_
