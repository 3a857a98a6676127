#ifndef QUORVANE_XMLRPC_XMLRPCDISPATCH_H_
#define QUORVANE_XMLRPC_XMLRPCDISPATCH_H_

#include <list>

namespace XmlRpc {

class XmlRpcSource;

// A single-threaded select loop: waits until registered sources are ready and calls them back
// until nothing is left to watch, the time limit passes or stopWork is called. Does not own
// its sources: destroying the dispatcher frees the entries only.
class XmlRpcDispatch {
 public:
  // Event bits, used in masks and as the argument of XmlRpcSource::handleEvent.
  enum EventType : unsigned {
    EventReadable = 1,   // read set
    EventWritable = 2,   // write set
    EventException = 4,  // exception set
  };

  XmlRpcDispatch();
  ~XmlRpcDispatch();

  XmlRpcDispatch(const XmlRpcDispatch&) = delete;
  XmlRpcDispatch& operator=(const XmlRpcDispatch&) = delete;

  // Appends an entry. A descriptor at or above FD_SETSIZE cannot be watched with select:
  // then nothing is added and the call fails after one rpcError line.
  bool addSource(XmlRpcSource* source, unsigned mask);
  // These act on the first entry for the source, if there is one; the source is not touched.
  void removeSource(XmlRpcSource* source);
  void setSourceMask(XmlRpcSource* source, unsigned mask);

  // Seconds; a negative timeout means no limit. Handlers may add and remove entries, their
  // own included, and call stopWork or closeAllSources while it runs.
  void work(double timeout);
  // A running work ends after its current cycle.
  void stopWork();
  // Unregisters every source and closes it; deferred to the end of the cycle while work runs.
  void closeAllSources();

  // Wall-clock seconds since the epoch.
  static double currentTime();

 private:
  struct SourceEntry {
    SourceEntry(XmlRpcSource* s, unsigned m) : source(s), mask(m) {}
    XmlRpcSource* source;
    unsigned mask;
    // Set instead of erasing while the entry list is being walked, so that a handler can
    // remove any entry (its own included) without invalidating the walk's iterators.
    bool removed = false;
  };
  using SourceList = std::list<SourceEntry>;

  SourceList::iterator findEntry(XmlRpcSource* source);
  void eraseRemoved();
  void closeSources();

  SourceList _sources;
  double _endTime;
  bool _clearRequested;
  bool _working;
  bool _walking;
};

}  // namespace XmlRpc

#endif  // QUORVANE_XMLRPC_XMLRPCDISPATCH_H_
