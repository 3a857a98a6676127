#ifndef QUORVANE_XMLRPC_XMLRPCSOURCE_H_
#define QUORVANE_XMLRPC_XMLRPCSOURCE_H_

namespace XmlRpc {

// Anything whose socket an XmlRpcDispatch watches. The dispatcher calls handleEvent with one
// event bit at a time; the result is the source's new event mask (0: stop watching it,
// 0xFFFFFFFF: keep the mask as it is).
class XmlRpcSource {
 public:
  explicit XmlRpcSource(int fd = -1, bool deleteOnClose = false);
  // Neither closes the socket nor unregisters the source: owners call close first.
  virtual ~XmlRpcSource();

  XmlRpcSource(const XmlRpcSource&) = delete;
  XmlRpcSource& operator=(const XmlRpcSource&) = delete;

  // Closes the socket if there is one. With _deleteOnClose set it then destroys this object,
  // so a caller must not touch the source after close returns. Overriders call this last.
  virtual void close();

  virtual unsigned handleEvent(unsigned eventType) = 0;

  int fd() const { return _fd; }
  void setFd(int fd) { _fd = fd; }
  bool keepOpen() const { return _keepOpen; }
  void setKeepOpen(bool keepOpen) { _keepOpen = keepOpen; }
  bool deleteOnClose() const { return _deleteOnClose; }
  void setDeleteOnClose(bool deleteOnClose) { _deleteOnClose = deleteOnClose; }

 protected:
  int _fd;
  bool _deleteOnClose;
  // When the dispatcher stops watching the source it leaves the socket open.
  bool _keepOpen;
};

}  // namespace XmlRpc

#endif  // QUORVANE_XMLRPC_XMLRPCSOURCE_H_
