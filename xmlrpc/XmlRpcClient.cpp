#include "XmlRpcClient.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ParseInteger.h"
#include "XmlRpcDiagnostics.h"
#include "XmlRpcSocket.h"
#include "XmlRpcValue.h"
#include "XmlText.h"

namespace XmlRpc {

namespace {

constexpr char kUserAgent[] = "Quorvane-XmlRpc/1.7.0";
constexpr char kRequestBegin[] = "<?xml version=\"1.0\"?>\r\n<methodCall><methodName>";
constexpr char kRequestEndMethodName[] = "</methodName>\r\n";
constexpr char kParams[] = "<params>";
constexpr char kParamsEnd[] = "</params>";
constexpr char kParam[] = "<param>";
constexpr char kParamEnd[] = "</param>";
constexpr char kRequestEnd[] = "</methodCall>\r\n";

constexpr char kLengthField[] = "Content-length: ";
constexpr size_t kLengthFieldSize = sizeof(kLengthField) - 1;

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Byte-wise and locale-free; unlike strncasecmp it does not stop at a NUL in the header.
bool isLengthField(const char* p) {
  for (size_t i = 0; i < kLengthFieldSize; ++i) {
    if (asciiLower(p[i]) != asciiLower(kLengthField[i])) return false;
  }
  return true;
}

std::string lowerText(std::string text) {
  for (char& c : text) c = asciiLower(c);
  return text;
}

// Whether the server ends the connection after the reply whose header is `header`, as HTTP/1.1
// says: an HTTP/1.0 reply unless it asks to keep it, any reply that says "close".
bool closesAfter(const std::string& header, size_t headerEnd) {
  const std::string text = lowerText(header.substr(0, headerEnd));
  const bool http11 = text.rfind("http/1.1", 0) == 0;
  size_t at = 0;
  bool keep = false;
  bool close = false;
  while ((at = text.find("\nconnection:", at)) != std::string::npos) {
    at += 12;
    const size_t end = text.find('\n', at);
    const std::string value = text.substr(at, end == std::string::npos ? end : end - at);
    close = close || value.find("close") != std::string::npos;
    keep = keep || value.find("keep-alive") != std::string::npos;
  }
  return close || (!http11 && !keep);
}

// The text of a reply as rpcError quotes it: each of its lines indented, so that none can pass
// for a line of its own in a log that files lines by their first word (a scheduler takes
// "EMERG:" or "ERROR:" at the start of a notifier's line as its level). Only what rpcError
// can show is copied; it stops at a NUL byte as the quoted C string did.
std::string quoted(const std::string& reply) {
  constexpr size_t kShown = 1024;
  constexpr char kIndent[] = "  ";
  std::string out = kIndent;
  for (size_t i = 0; i < reply.size() && reply[i] != '\0' && out.size() < kShown; ++i) {
    out += reply[i];
    if (reply[i] == '\n') out += kIndent;
  }
  return out;
}

// The length field's number as parseInteger reads it, 0 without digits. Unlike strtol into an
// int it cannot wrap a huge length around to a small one. Below the 64-bit range the length is
// held at -LLONG_MAX, the number the error line shows for it.
long long parseLength(const std::string& header, size_t pos) {
  long long value = 0;
  if (!parseInteger(header, pos, value)) return 0;
  return value == LLONG_MIN ? -LLONG_MAX : value;
}

// Clears the flag on every way out of execute, exceptions included.
class ExecutingGuard {
 public:
  explicit ExecutingGuard(bool& flag) : _flag(flag) { _flag = true; }
  ~ExecutingGuard() { _flag = false; }
  ExecutingGuard(const ExecutingGuard&) = delete;
  ExecutingGuard& operator=(const ExecutingGuard&) = delete;

 private:
  bool& _flag;
};

}  // namespace

XmlRpcClient::XmlRpcClient(const std::string& host, int port, const std::string& uri)
    : _connectionState(Disconnected),
      _port(port),
      _attemptCount(0),
      _bytesWritten(0),
      _executing(false),
      _eof(false),
      _faultReceived(false),
      _contentLength(0) {
  rpcLog(1, "XmlRpcClient new client: host %s, port %d.", host.c_str(), port);
  _host = host;
  _uri = uri;
  _keepOpen = true;
}

XmlRpcClient::~XmlRpcClient() = default;

void XmlRpcClient::close() {
  rpcLog(4, "XmlRpcClient::close: fd %d.", _fd);
  // A session whose reply came in whole is worth resuming.
  if (_tls && _connectionState == Idle) _tls->finish();
  _connectionState = Disconnected;
  _dispatcher.stopWork();
  _dispatcher.removeSource(this);
  closeSocket();
}

void XmlRpcClient::closeSocket() {
  _tls.reset();
  XmlRpcSource::close();
}

bool XmlRpcClient::execute(const std::string& method, const XmlRpcValue& params,
                           XmlRpcValue& result, double timeout) {
  rpcLog(1, "XmlRpcClient::execute: method %s (_connectionState %d).", method.c_str(),
         _connectionState);
  // Refuses a call from inside this client's own call (a handler, a derived stage).
  if (_executing) return false;
  ExecutingGuard executing(_executing);
  _attemptCount = 0;
  _faultReceived = false;
  _tlsFailure.clear();
  _deadline = timeout < 0 ? -1.0 : XmlRpcDispatch::currentTime() + timeout;

  if (!prepareConnection()) return false;
  if (!generateRequest(method, params)) return false;

  result.clear();
  // Connecting to the host's earlier addresses may have taken some of the time.
  _dispatcher.work(timeout < 0 ? timeout
                               : std::max(0.0, _deadline - XmlRpcDispatch::currentTime()));

  // Anything short of a complete body: a failure (already reported) or the time limit.
  if (_connectionState != Idle) return false;
  if (!parseResponse(result)) return false;

  rpcLog(1, "XmlRpcClient::execute: method %s completed.", method.c_str());
  _response.clear();
  return true;
}

unsigned XmlRpcClient::handleEvent(unsigned eventType) {
  if (eventType == XmlRpcDispatch::EventException) {
    if (_connectionState == WritingRequest && _bytesWritten == 0) {
      if (!reportedAddressFailure("handleEvent")) {
        rpcError("Error in XmlRpcClient::handleEvent: could not connect to server (%s).",
                 XmlRpcSocket::errorText().c_str());
      }
    } else {
      rpcError("Error in XmlRpcClient::handleEvent (state %d): %s.", _connectionState,
               XmlRpcSocket::errorText().c_str());
    }
    return 0;
  }

  // One event may carry the call through several stages: a completed write goes straight on
  // to read the header, a complete header straight on to the body.
  if (_connectionState == WritingRequest && _tls && !_tls->established() && !startTls()) {
    return 0;
  }
  if (_connectionState == WritingRequest && !writeRequest()) return 0;
  if (_connectionState == ReadingHeader && !readHeader()) return 0;
  if (_connectionState == ReadingResponse && !readResponse()) return 0;

  return _connectionState == WritingRequest ? XmlRpcDispatch::EventWritable
                                            : XmlRpcDispatch::EventReadable;
}

bool XmlRpcClient::doConnect() {
  std::string unresolved;
  _addresses = XmlRpcSocket::resolve(_host, _port, unresolved);
  _addressIndex = 0;
  if (_addresses.empty()) {
    // The resolver's own errors are not errno values: errno shows what it happens to hold.
    rpcError("Error in XmlRpcClient::doConnect: Could not connect to server (%s).",
             XmlRpcSocket::errorText().c_str());
    return false;
  }

  // Every address but the last has a wait of its own, so that a dead one costs seconds, not
  // the whole call; the last connects as the call goes on, within its time limit.
  const double left =
      _deadline < 0 ? -1.0 : std::max(0.0, _deadline - XmlRpcDispatch::currentTime());
  const XmlRpcEarlierConnect earlier = XmlRpcSocket::connectEarlier(_addresses, kAddressWait, left);
  for (size_t i = 0; i < earlier.errors.size(); ++i) {
    rpcLog(3, "XmlRpcClient::doConnect: %s: %s.", _addresses[i].text().c_str(),
           XmlRpcSocket::errorText(earlier.errors[i]).c_str());
  }
  _addressIndex = earlier.index;
  int fd = earlier.fd;
  const XmlRpcAddress& address = _addresses[_addressIndex];

  if (fd < 0) {
    fd = XmlRpcSocket::openSocket(address.family());
    if (fd < 0) {
      rpcError("Error in XmlRpcClient::doConnect: Could not create socket (%s).",
               XmlRpcSocket::errorText().c_str());
      return false;
    }
    rpcLog(3, "XmlRpcClient::doConnect: fd %d.", fd);
    _fd = fd;

    if (!XmlRpcSocket::setNonBlocking(fd)) {
      close();
      rpcError(
          "Error in XmlRpcClient::doConnect: Could not set socket to non-blocking IO mode (%s).",
          XmlRpcSocket::errorText().c_str());
      return false;
    }

    // May still be in progress: the socket turns writable once it is connected.
    if (!XmlRpcSocket::connectTo(fd, address)) {
      const int error = errno;
      close();
      errno = error;
      if (!reportedAddressFailure("doConnect")) {
        rpcError("Error in XmlRpcClient::doConnect: Could not connect to server (%s).",
                 XmlRpcSocket::errorText().c_str());
      }
      return false;
    }
  } else {
    rpcLog(3, "XmlRpcClient::doConnect: fd %d.", fd);
    _fd = fd;
  }

  if (_tlsConfig) {
    std::string error;
    _tls = XmlRpcTlsSession::create(_fd, _host, _port, *_tlsConfig, error);
    if (!_tls) {
      close();
      _tlsFailure = error;
      rpcError("Error in XmlRpcClient::doConnect: Could not start TLS (%s).", error.c_str());
      return false;
    }
  }
  return true;
}

bool XmlRpcClient::reportedAddressFailure(const char* operation) {
  if (_addresses.size() < 2 || _addressIndex >= _addresses.size()) return false;
  rpcError(
      "Error in XmlRpcClient::%s: could not connect to %s, the last of the %d addresses of "
      "%s (%s).",
      operation, _addresses[_addressIndex].text().c_str(), static_cast<int>(_addresses.size()),
      _host.c_str(), XmlRpcSocket::errorText().c_str());
  return true;
}

bool XmlRpcClient::startTls() {
  // A connection that failed shows as it would without TLS.
  if (const int error = XmlRpcSocket::pendingError(_fd); error != 0) {
    errno = error;
    if (!reportedAddressFailure("handleEvent")) {
      rpcError("Error in XmlRpcClient::handleEvent: could not connect to server (%s).",
               XmlRpcSocket::errorText().c_str());
    }
    return false;
  }
  double wait = kHandshakeWait;
  if (_deadline >= 0) {
    wait = std::min(wait, std::max(0.0, _deadline - XmlRpcDispatch::currentTime()));
  }
  if (_tls->handshake(wait)) return true;
  _tlsFailure = _tls->failure();
  rpcError("Error in XmlRpcClient::startTls: %s.", _tlsFailure.c_str());
  return false;
}

bool XmlRpcClient::readSome(std::string& s, size_t limit) {
  return _tls ? _tls->read(s, _eof, limit) : XmlRpcSocket::nbRead(_fd, s, _eof, limit);
}

bool XmlRpcClient::writeSome() {
  return _tls ? _tls->write(_request, _bytesWritten)
              : XmlRpcSocket::nbWrite(_fd, _request, _bytesWritten);
}

bool XmlRpcClient::prepareConnection() {
  // Only an idle connection the server has not closed is worth reusing.
  if ((_connectionState != Disconnected && _connectionState != Idle) || _eof) close();
  _eof = false;
  if (_connectionState == Disconnected && !doConnect()) return false;

  _connectionState = WritingRequest;
  _bytesWritten = 0;
  _dispatcher.removeSource(this);
  return _dispatcher.addSource(this,
                               XmlRpcDispatch::EventWritable | XmlRpcDispatch::EventException);
}

bool XmlRpcClient::generateRequest(const std::string& method, const XmlRpcValue& params) {
  std::string body;
  body.reserve(256);
  body += kRequestBegin;
  body += method;
  body += kRequestEndMethodName;

  if (params.isValid()) {
    body += kParams;
    if (params.kind() == XmlRpcValue::KindArray) {
      int n = params.length();
      for (int i = 0; i < n; ++i) {
        body += kParam;
        body += params[i].writeXml();
        body += kParamEnd;
      }
    } else {
      body += kParam;
      body += params.writeXml();
      body += kParamEnd;
    }
    body += kParamsEnd;
  }
  body += kRequestEnd;

  std::string header = composeHeader(body);
  rpcLog(4, "XmlRpcClient::generateRequest: header is %d bytes, content-length is %d.",
         static_cast<int>(header.length()), static_cast<int>(body.length()));

  _request = std::move(header);
  _request += body;
  return true;
}

std::string XmlRpcClient::composeHeader(const std::string& body) {
  std::string header;
  header.reserve(128 + _uri.size() + _host.size());
  header += "POST ";
  header += _uri;
  header += " HTTP/1.1\r\nUser-Agent: ";
  header += kUserAgent;
  header += "\r\nHost: ";
  // An IPv6 address is written in brackets, as in a URL.
  const bool literal6 = XmlRpcSocket::isIpv6Literal(_host);
  if (literal6) header += '[';
  header += _host;
  if (literal6) header += ']';

  char buff[40];
  std::snprintf(buff, sizeof(buff), ":%d\r\n", _port);
  header += buff;
  header += "Content-Type: text/xml\r\nContent-length: ";
  std::snprintf(buff, sizeof(buff), "%lu\r\n\r\n", static_cast<unsigned long>(body.size()));
  header += buff;
  return header;
}

bool XmlRpcClient::writeRequest() {
  if (_bytesWritten == 0) {
    rpcLog(5, "XmlRpcClient::writeRequest (attempt %d):\n%s\n", _attemptCount + 1,
           _request.c_str());
  }

  if (!writeSome()) {
    if (_bytesWritten > 0 || !reportedAddressFailure("writeRequest")) {
      rpcError("Error in XmlRpcClient::writeRequest: write error (%s).",
               XmlRpcSocket::errorText().c_str());
    }
    return false;
  }
  rpcLog(3, "XmlRpcClient::writeRequest: wrote %d of %d bytes.", _bytesWritten,
         static_cast<int>(_request.length()));

  if (_bytesWritten == static_cast<int>(_request.length())) {
    _header.clear();
    _statusLine.clear();
    _serverCloses = true;
    _response.clear();
    _headerScanned = 0;
    _lengthStart = -1;
    _connectionState = ReadingHeader;
  }
  return true;
}

bool XmlRpcClient::readHeader() {
  // Reads stop at the header limit; what is beyond waits in the socket.
  bool ok = readSome(_header, kMaxHeader);
  if (!ok || (_eof && _header.empty())) {
    // Nothing at all came back: most likely the server dropped the idle connection this
    // request was written to. Send it once more on a fresh connection.
    if (_keepOpen && _header.empty() && _attemptCount++ == 0) {
      rpcLog(4, "XmlRpcClient::readHeader: re-trying connection");
      // The dispatcher entry is replaced by prepareConnection.
      closeSocket();
      _connectionState = Disconnected;
      _eof = false;
      return prepareConnection();
    }
    rpcError("Error in XmlRpcClient::readHeader: error while reading header (%s) on fd %d.",
             XmlRpcSocket::errorText().c_str(), _fd);
    return false;
  }

  rpcLog(4, "XmlRpcClient::readHeader: client has read %d bytes",
         static_cast<int>(_header.length()));
  if (_statusLine.empty()) {
    const size_t lineEnd = _header.find('\n');
    if (lineEnd != std::string::npos) {
      _statusLine.assign(_header, 0,
                         lineEnd > 0 && _header[lineEnd - 1] == '\r' ? lineEnd - 1 : lineEnd);
    }
  }

  // An empty line counts only when at least one byte follows it, and the length field only
  // when a byte follows its blank; the last length field before the empty line wins. Each
  // event scans only the new bytes, and the last 16 old ones again: those were too close to
  // the end for every test.
  const char* hp = _header.data();
  const size_t size = _header.size();
  size_t bodyStart = 0;
  bool haveBody = false;
  size_t i = _headerScanned > static_cast<int>(kLengthFieldSize)
                 ? static_cast<size_t>(_headerScanned) - kLengthFieldSize
                 : 0;
  for (; i < size; ++i) {
    size_t left = size - i;
    if (left > kLengthFieldSize && isLengthField(hp + i)) {
      _lengthStart = static_cast<int>(i + kLengthFieldSize);
    } else if (left > 4 && std::memcmp(hp + i, "\r\n\r\n", 4) == 0) {
      bodyStart = i + 4;
      haveBody = true;
      break;
    } else if (left > 2 && hp[i] == '\n' && hp[i + 1] == '\n') {
      bodyStart = i + 2;
      haveBody = true;
      break;
    }
  }
  _headerScanned = static_cast<int>(size);

  if (!haveBody) {
    if (size >= static_cast<size_t>(kMaxHeader)) {
      rpcError("Error in XmlRpcClient::readHeader: header too long (more than %d bytes)",
               kMaxHeader);
      return false;
    }
    if (_eof) {
      rpcError("Error in XmlRpcClient::readHeader: EOF while reading header");
      return false;
    }
    return true;
  }

  if (_lengthStart < 0) {
    rpcError("Error XmlRpcClient::readHeader: No Content-length specified");
    return false;
  }

  // A length beyond the body limit, an int included, is refused before anything is read.
  long long length = parseLength(_header, static_cast<size_t>(_lengthStart));
  if (length <= 0 || length > kMaxBody) {
    rpcError("Error in XmlRpcClient::readHeader: Invalid Content-length specified (%lld).", length);
    return false;
  }
  _contentLength = static_cast<int>(length);
  rpcLog(4, "client read content length: %d", _contentLength);
  _serverCloses = closesAfter(_header, bodyStart);

  // Body bytes that came with the header, every one of them (NUL bytes included). The
  // buffer takes the whole body at once, so it never regrows past it.
  _response.reserve(static_cast<size_t>(_contentLength) + 4096);
  _response.assign(_header, bodyStart);
  std::string().swap(_header);
  _connectionState = ReadingResponse;
  return true;
}

bool XmlRpcClient::readResponse() {
  if (static_cast<int>(_response.length()) < _contentLength) {
    if (!readSome(_response, static_cast<size_t>(_contentLength))) {
      rpcError("Error in XmlRpcClient::readResponse: read error (%s).",
               XmlRpcSocket::errorText().c_str());
      return false;
    }
    if (static_cast<int>(_response.length()) < _contentLength) {
      if (_eof) {
        rpcError("Error in XmlRpcClient::readResponse: EOF while reading response");
        return false;
      }
      return true;
    }
  }

  rpcLog(3, "XmlRpcClient::readResponse (read %d bytes)", static_cast<int>(_response.length()));
  rpcLog(5, "response:\n%s", _response.c_str());

  _connectionState = Idle;
  // The body is complete: stop watching the socket, which stays open for the next call.
  return false;
}

bool XmlRpcClient::parseResponse(XmlRpcValue& result) {
  int offset = 0;
  if (!xmlSkipPastTag("<methodResponse", _response, offset)) {
    rpcError(
        "Error in XmlRpcClient::parseResponse: Invalid response - no methodResponse. "
        "Response:\n%s",
        quoted(_response).c_str());
    return false;
  }

  // Attributes of the element (a namespace declaration, say) are passed over.
  size_t close = _response.find('>', static_cast<size_t>(offset));
  if (close == std::string::npos) {
    rpcError("Error in XmlRpcClient::parseResponse: Invalid response :\n%s",
             quoted(_response).c_str());
    return false;
  }
  offset = static_cast<int>(close + 1);

  if (xmlTagFollows("<params>", _response, offset) && xmlTagFollows("<param>", _response, offset)) {
    // a normal reply
  } else if (xmlTagFollows("<fault>", _response, offset)) {
    _faultReceived = true;
  } else {
    rpcError(
        "Error in XmlRpcClient::parseResponse: Invalid response - no param or fault tag. "
        "Response:\n%s",
        quoted(_response).c_str());
    _response.clear();
    return false;
  }

  if (!result.readXml(_response, offset)) {
    rpcError("Error in XmlRpcClient::parseResponse: Invalid response value. Response:\n%s",
             quoted(_response).c_str());
    _response.clear();
    return false;
  }
  _response.clear();
  return result.isValid();
}

}  // namespace XmlRpc
