#include "XmlRpcSource.h"

#include "XmlRpcDiagnostics.h"
#include "XmlRpcSocket.h"

namespace XmlRpc {

XmlRpcSource::XmlRpcSource(int fd, bool deleteOnClose)
    : _fd(fd), _deleteOnClose(deleteOnClose), _keepOpen(false) {}

XmlRpcSource::~XmlRpcSource() = default;

void XmlRpcSource::close() {
  if (_fd != -1) {
    rpcLog(2, "XmlRpcSource::close: closing socket %d.", _fd);
    XmlRpcSocket::close(_fd);
    rpcLog(2, "XmlRpcSource::close: done closing socket %d.", _fd);
    _fd = -1;
  }
  if (_deleteOnClose) {
    rpcLog(2, "XmlRpcSource::close: deleting this");
    _deleteOnClose = false;
    // The one place where a source ends its own life: a server-side connection is owned by
    // nobody but its dispatcher entry, which is gone once it asks to be closed.
    delete this;
  }
}

}  // namespace XmlRpc
