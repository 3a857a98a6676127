#ifndef QUORVANE_XMLRPC_XMLRPCDIAGNOSTICS_H_
#define QUORVANE_XMLRPC_XMLRPCDIAGNOSTICS_H_

// The only reporting path of the XML-RPC layer: trace lines up to a verbosity threshold
// (rpcLog) and error lines that are always printed (rpcError), each handed as finished text
// of at most 1022 characters to a replaceable sink.

namespace XmlRpc {

class XmlRpcLogHandler {
 public:
  // Sinks live for the whole process; none is destroyed through this interface.
  virtual void log(int level, const char* msg) = 0;

 protected:
  ~XmlRpcLogHandler() = default;
};

class XmlRpcErrorHandler {
 public:
  virtual void error(const char* msg) = 0;

 protected:
  ~XmlRpcErrorHandler() = default;
};

int rpcVerbosity();
void setRpcVerbosity(int level);

// Returns the previous sink. The sink must outlive every later rpcLog/rpcError call.
XmlRpcLogHandler* setRpcLogHandler(XmlRpcLogHandler* handler);
XmlRpcErrorHandler* setRpcErrorHandler(XmlRpcErrorHandler* handler);

// Above the verbosity, returns before formatting anything.
void rpcLog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void rpcError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace XmlRpc

// Writes the message and a newline to stdout, only up to the verbosity.
class DefaultLogHandler final : public XmlRpc::XmlRpcLogHandler {
 public:
  void log(int level, const char* msg) override;
};

// Writes the message and a newline to stderr in one write(2), so that lines from several
// processes sharing one stderr pipe (the scheduler gives all its notifiers one) never mix.
class DefaultErrorHandler final : public XmlRpc::XmlRpcErrorHandler {
 public:
  void error(const char* msg) override;
};

#endif  // QUORVANE_XMLRPC_XMLRPCDIAGNOSTICS_H_
