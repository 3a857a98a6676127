/*
 * Builds an XML-RPC POST as one string and sends it over a fresh loopback connection for each
 * call, counting the reply's bytes without parsing them. floorCall only reads the string, so one
 * build serves many calls.
 */
#include "FloorClient.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace quorvane::bench {

std::string jobEventRequest(int port, const JobEventCall& call) {
  auto param = [](const std::string& inner) {
    return "<param><value>" + inner + "</value></param>";
  };
  auto i4 = [](long v) { return "<i4>" + std::to_string(v) + "</i4>"; };
  const std::string body =
      "<?xml version=\"1.0\"?>\r\n<methodCall><methodName>cups-event.jobEvent</methodName>\r\n"
      "<params>" +
      param(call.apiId) + param(call.apiKey) + param(call.eventName) + param(i4(call.jobId)) +
      param(call.jobName) + param(i4(call.jobState)) + param(i4(call.creationTime)) +
      param(i4(call.completedTime)) + param(call.printerName) + param(i4(call.printerState)) +
      "</params></methodCall>\r\n";
  // The body is built first because Content-length must give its exact byte count, the closing
  // CRLF included.
  return "POST /xmlrpc HTTP/1.1\r\nUser-Agent: Quorvane-XmlRpc/1.7.0\r\nHost: 127.0.0.1:" +
         std::to_string(port) +
         "\r\nContent-Type: text/xml\r\nContent-length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

bool floorCall(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // A failed connect skips the write, and a short write counts as failure.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  // Reading stops only at the peer's close or on an error, so the peer must close to end the call.
  char buf[4096];
  size_t total = 0;
  ssize_t n;
  while (ok && (n = ::read(fd, buf, sizeof(buf))) > 0) total += static_cast<size_t>(n);
  ::close(fd);
  return ok && total > 0;
}

}  // namespace quorvane::bench
