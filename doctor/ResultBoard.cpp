#include "ResultBoard.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>

namespace quorvane::doctor {

void ResultBoard::add(CheckResult result) {
  const std::lock_guard<std::mutex> lock(_mutex);
  _results.push_back(std::move(result));
}

void ResultBoard::add(CheckResults results) {
  const std::lock_guard<std::mutex> lock(_mutex);
  for (CheckResult& r : results) _results.push_back(std::move(r));
}

void ResultBoard::finish(bool complete) {
  {
    const std::lock_guard<std::mutex> lock(_mutex);
    _done = true;
    _complete = complete;
  }
  _finished.notify_all();
}

bool ResultBoard::waitFor(Deadline::Clock::duration span) {
  std::unique_lock<std::mutex> lock(_mutex);
  return _finished.wait_for(lock, span, [this] { return _done; });
}

bool ResultBoard::complete() const {
  const std::lock_guard<std::mutex> lock(_mutex);
  return _complete;
}

CheckResults ResultBoard::results() const {
  const std::lock_guard<std::mutex> lock(_mutex);
  return _results;
}

BoundedRun runWithin(const Deadline& deadline, std::function<bool(ResultBoard&)> work) {
  // Shared with the thread, which may outlive this call.
  const auto board = std::make_shared<ResultBoard>();
  std::thread worker([board, work = std::move(work)] { board->finish(work(*board)); });
  BoundedRun run;
  // In slices, each asking the deadline's own clock: the wait ends as soon as the work does,
  // and by the deadline however its clock is read.
  constexpr Deadline::Clock::duration kSlice = std::chrono::milliseconds{50};
  while (!run.finished && !deadline.passed()) {
    run.finished = board->waitFor(std::min(deadline.left(), kSlice));
  }
  run.finished = run.finished || board->waitFor(Deadline::Clock::duration::zero());
  run.results = board->results();
  if (run.finished) {
    worker.join();
    run.complete = board->complete();
  } else {
    worker.detach();
  }
  return run;
}

}  // namespace quorvane::doctor
