#ifndef QUORVANE_XMLRPC_DATETIMETEXT_H_
#define QUORVANE_XMLRPC_DATETIMETEXT_H_

// The text of a date-time value, the same in its XML form and in print.

#include <ctime>
#include <string>

namespace XmlRpc {

// Appends the six fields as "%4d%02d%02dT%02d:%02d:%02d", cut to 18 characters.
void appendDateTime(const struct tm& t, std::string& out);

}  // namespace XmlRpc

#endif  // QUORVANE_XMLRPC_DATETIMETEXT_H_
