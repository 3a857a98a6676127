#ifndef QUORVANE_XMLRPC_XMLRPCCLIENT_H_
#define QUORVANE_XMLRPC_XMLRPCCLIENT_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "XmlRpcDispatch.h"
#include "XmlRpcSocket.h"
#include "XmlRpcSource.h"
#include "XmlRpcTls.h"

namespace XmlRpc {

class XmlRpcValue;

// Makes XML-RPC calls over HTTP/1.1 to one server. execute blocks, but the I/O runs on a
// non-blocking socket driven by the client's own dispatcher: the client is a source that
// moves through connect, write request, read header and read body inside handleEvent.
// After a complete reply the connection stays open for the next call on the same client; a
// connection the server dropped while idle is noticed when a call reads nothing back, and
// that call is then sent once more on a fresh connection.
//
// The host may be a name, an IPv4 address or an IPv6 address (without brackets). A name is
// tried at each of its addresses in the resolver's order until one connects: every address
// but the last for at most kAddressWait, the last within the call's own time limit. With
// setTls, calls go over TLS (https) to a server verified as XmlRpcTls.h says, before a byte of
// the request is written.
//
// Every failure is reported by one rpcError line and makes execute return false. The owner
// calls close before destroying the client: the destructor leaves an open socket alone.
class XmlRpcClient : public XmlRpcSource {
 public:
  // The numbers are what log lines show; there is no state 1.
  enum ClientConnectionState {
    Disconnected = 0,
    WritingRequest = 2,
    ReadingHeader = 3,
    ReadingResponse = 4,
    Idle = 5,
  };

  // The largest response header, and the largest body, that a call accepts; a reply beyond
  // either fails the call. A reply to a call is a struct of a few members, some hundred bytes,
  // so both are far above any real one. They bound what a server can make the client hold:
  // the header, the body read whole before it is parsed, and the values it parses into, which
  // can take up to about nine times the body (a string value costs a slot and a heap string,
  // some 64 bytes, and takes 8 bytes of text: "<value>a"). With 256 KiB a hostile reply stays
  // within some 3 MiB of the client's normal footprint.
  static constexpr int kMaxHeader = 64 * 1024;
  static constexpr int kMaxBody = 256 * 1024;
  // Seconds a connection to an address that is not the host's last may take; and the longest
  // a TLS handshake may take, also in a call without a time limit.
  static constexpr double kAddressWait = 5.0;
  static constexpr double kHandshakeWait = 60.0;

  // No connection is made here.
  XmlRpcClient(const std::string& host, int port, const std::string& uri = "/RPC2");
  ~XmlRpcClient() override;

  // True when a reply arrived and was parsed into result, a fault reply included. A negative
  // timeout (seconds) waits as long as the server keeps the connection open. A call made
  // while this client is already executing returns false at once.
  bool execute(const std::string& method, const XmlRpcValue& params, XmlRpcValue& result,
               double timeout);
  bool execute(const std::string& method, const XmlRpcValue& params, XmlRpcValue& result) {
    return execute(method, params, result, -1.0);
  }

  // Calls go over TLS with this configuration; for the next connection.
  void setTls(const XmlRpcTlsConfig& config) { _tlsConfig = config; }
  // Why the last TLS handshake failed or its server was refused; empty when none did.
  const std::string& tlsFailure() const { return _tlsFailure; }
  // The TLS session of the connection, while there is one.
  const XmlRpcTlsSession* tlsSession() const { return _tls.get(); }

  // The last call's reply was a fault.
  bool faultReceived() const { return _faultReceived; }
  // The last call's HTTP status line, without its line break, once its first line came in;
  // empty before. A reply with a status other than 200 still goes through the usual checks.
  const std::string& statusLine() const { return _statusLine; }
  // The last reply's header said that the server closes the connection after it: an HTTP/1.0
  // reply without "Connection: keep-alive", or one with "Connection: close".
  bool serverCloses() const { return _serverCloses; }

  void close() override;
  unsigned handleEvent(unsigned eventType) override;

 protected:
  // The stages of one call, called through the object so a derived client may replace any.
  // Each returns false after one rpcError line, except where noted.
  virtual bool doConnect();
  virtual bool prepareConnection();
  virtual bool generateRequest(const std::string& method, const XmlRpcValue& params);
  virtual std::string composeHeader(const std::string& body);
  virtual bool writeRequest();
  virtual bool readHeader();
  // Also returns false once the body is complete, so that the dispatcher stops watching.
  virtual bool readResponse();
  virtual bool parseResponse(XmlRpcValue& result);

  // Shakes hands on the new connection, at the first event of a TLS call.
  bool startTls();
  // The socket is gone; with it the TLS session.
  void closeSocket();
  // Through the TLS session when there is one, else on the socket.
  bool readSome(std::string& s, size_t limit);
  bool writeSome();
  // The connection could not be made, errno telling why. With a host of several addresses,
  // one rpcError line from `operation` names the last one tried, and true; else nothing.
  bool reportedAddressFailure(const char* operation);

  int _connectionState;
  std::string _host;
  std::string _uri;
  int _port;
  std::string _request;
  std::string _header;
  std::string _statusLine;
  std::string _response;
  // readHeader retries a dropped connection only while this is 0.
  int _attemptCount;
  int _bytesWritten;
  bool _executing;
  bool _eof;
  bool _faultReceived;
  int _contentLength;
  XmlRpcDispatch _dispatcher;
  // How far readHeader has scanned _header, and where the last length field's number starts
  // (-1: none yet), so that each event scans only what is new.
  int _headerScanned = 0;
  int _lengthStart = -1;
  bool _serverCloses = true;
  // When the call's time limit passes (wall-clock seconds); negative: no limit.
  double _deadline = -1.0;
  std::vector<XmlRpcAddress> _addresses;  // of the host, at the last connection
  size_t _addressIndex = 0;               // the one connected to
  std::optional<XmlRpcTlsConfig> _tlsConfig;
  std::unique_ptr<XmlRpcTlsSession> _tls;
  std::string _tlsFailure;
};

}  // namespace XmlRpc

#endif  // QUORVANE_XMLRPC_XMLRPCCLIENT_H_
