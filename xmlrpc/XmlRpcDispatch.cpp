#include "XmlRpcDispatch.h"

#include <sys/select.h>
#include <sys/time.h>

#include <cmath>
#include <iterator>
#include <vector>

#include "XmlRpcDiagnostics.h"
#include "XmlRpcSource.h"

namespace XmlRpc {

namespace {

// Returned by a handler (or left when no set held the descriptor): keep the mask.
constexpr unsigned kKeepMask = 0xFFFFFFFFu;

}  // namespace

XmlRpcDispatch::XmlRpcDispatch()
    : _endTime(-1.0), _clearRequested(false), _working(false), _walking(false) {}

XmlRpcDispatch::~XmlRpcDispatch() = default;

bool XmlRpcDispatch::addSource(XmlRpcSource* source, unsigned mask) {
  int fd = source->fd();
  // fd_set is a fixed bitmap: FD_SET beyond it would write past the set.
  if (fd >= FD_SETSIZE) {
    rpcError(
        "Error in XmlRpcDispatch::addSource: descriptor %d is beyond the limit of select (%d).", fd,
        FD_SETSIZE);
    return false;
  }
  _sources.emplace_back(source, mask);
  return true;
}

XmlRpcDispatch::SourceList::iterator XmlRpcDispatch::findEntry(XmlRpcSource* source) {
  for (auto it = _sources.begin(); it != _sources.end(); ++it) {
    if (!it->removed && it->source == source) return it;
  }
  return _sources.end();
}

void XmlRpcDispatch::removeSource(XmlRpcSource* source) {
  auto it = findEntry(source);
  if (it == _sources.end()) return;
  if (_walking) {
    it->removed = true;
  } else {
    _sources.erase(it);
  }
}

void XmlRpcDispatch::setSourceMask(XmlRpcSource* source, unsigned mask) {
  auto it = findEntry(source);
  if (it != _sources.end()) it->mask = mask;
}

void XmlRpcDispatch::eraseRemoved() {
  _sources.remove_if([](const SourceEntry& e) { return e.removed; });
}

void XmlRpcDispatch::closeSources() {
  std::vector<XmlRpcSource*> closing;
  closing.reserve(_sources.size());
  for (const SourceEntry& e : _sources) {
    if (!e.removed) closing.push_back(e.source);
  }
  _sources.clear();
  for (XmlRpcSource* source : closing) source->close();
}

void XmlRpcDispatch::work(double timeout) {
  _endTime = timeout < 0.0 ? -1.0 : currentTime() + timeout;
  _clearRequested = false;
  _working = true;

  while (!_sources.empty()) {
    fd_set inFd, outFd, excFd;
    FD_ZERO(&inFd);
    FD_ZERO(&outFd);
    FD_ZERO(&excFd);
    int maxFd = -1;
    for (const SourceEntry& e : _sources) {
      if (e.mask == 0) continue;
      int fd = e.source->fd();
      if (fd < 0 || fd >= FD_SETSIZE) {
        rpcError("Error in XmlRpcDispatch::work: descriptor %d is outside the range of select.",
                 fd);
        _working = false;
        return;
      }
      if (e.mask & EventReadable) FD_SET(fd, &inFd);
      if (e.mask & EventWritable) FD_SET(fd, &outFd);
      if (e.mask & EventException) FD_SET(fd, &excFd);
      if (fd > maxFd) maxFd = fd;
    }

    // Every cycle may wait the whole timeout; the end time is checked after the cycle.
    timeval tv{};
    timeval* limit = nullptr;
    if (timeout >= 0.0) {
      double seconds = std::floor(timeout);
      tv.tv_sec = static_cast<int>(seconds);
      tv.tv_usec = static_cast<int>(std::floor((timeout - seconds) * 1000000)) % 1000000;
      limit = &tv;
    }

    int nEvents = ::select(maxFd + 1, &inFd, &outFd, &excFd, limit);
    if (nEvents < 0) {
      rpcError("Error in XmlRpcDispatch::work: error in select (%d).", nEvents);
      _working = false;
      return;
    }

    // The successor is taken before each handler runs and the walk ends with the entry that
    // was last when it was reached, so an entry appended by the last handler waits for the
    // next cycle. Entries are only marked while walking, so every iterator stays valid.
    _walking = true;
    for (auto it = _sources.begin(); it != _sources.end();) {
      auto next = std::next(it);
      bool last = next == _sources.end();
      SourceEntry& entry = *it;
      int fd = entry.removed ? -1 : entry.source->fd();
      if (fd >= 0 && fd <= maxFd) {
        XmlRpcSource* source = entry.source;
        unsigned newMask = kKeepMask;
        // A handler that removed its own entry has its result discarded, and its source is
        // called no more in this cycle: the entry it may have added stands as it made it.
        if (FD_ISSET(fd, &inFd)) newMask = source->handleEvent(EventReadable);
        if (!entry.removed && FD_ISSET(fd, &outFd)) newMask &= source->handleEvent(EventWritable);
        if (!entry.removed && FD_ISSET(fd, &excFd)) newMask &= source->handleEvent(EventException);
        if (!entry.removed) {
          if (newMask == 0) {
            entry.removed = true;
            if (!source->keepOpen()) source->close();
          } else if (newMask != kKeepMask) {
            entry.mask = newMask;
          }
        }
      }
      if (last) break;
      it = next;
    }
    _walking = false;
    eraseRemoved();

    if (_clearRequested) {
      closeSources();
      _clearRequested = false;
    }

    if (_endTime >= 0.0 && currentTime() > _endTime) break;
  }

  _working = false;
}

void XmlRpcDispatch::stopWork() { _endTime = 0.0; }

void XmlRpcDispatch::closeAllSources() {
  if (_working) {
    _clearRequested = true;
    return;
  }
  closeSources();
}

double XmlRpcDispatch::currentTime() {
  timeval tv;
  ::gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000.0;
}

}  // namespace XmlRpc
