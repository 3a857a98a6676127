#ifndef QUORVANE_XMLRPC_XMLRPCEXCEPTION_H_
#define QUORVANE_XMLRPC_XMLRPCEXCEPTION_H_

#include <string>
#include <utility>

namespace XmlRpc {

// Raised by the value model on misuse. Deliberately not derived from std::exception:
// callers catch it by its own type. Every exception raised here carries code -1.
class XmlRpcException {
 public:
  explicit XmlRpcException(std::string message, int code = -1)
      : _message(std::move(message)), _code(code) {}

  const std::string& message() const { return _message; }
  int code() const { return _code; }

 private:
  std::string _message;
  int _code;
};

}  // namespace XmlRpc

#endif  // QUORVANE_XMLRPC_XMLRPCEXCEPTION_H_
