#ifndef QUORVANE_BENCH_COMMON_FLOORCLIENT_H_
#define QUORVANE_BENCH_COMMON_FLOORCLIENT_H_

#include <string>

namespace quorvane::bench {

// The ten parameters of a "cups-event.jobEvent" call, in their order on the wire. Texts go in
// unescaped, so they must not hold XML markup.
struct JobEventCall {
  std::string apiId;
  std::string apiKey;
  std::string eventName;
  long jobId;
  std::string jobName;
  long jobState;
  long creationTime;
  long completedTime;
  std::string printerName;
  long printerState;
};

// The request the project's client sends for the call to 127.0.0.1:`port`, built once by hand
// so that the floor spends nothing on encoding.
std::string jobEventRequest(int port, const JobEventCall& call);

// What any client must at least do for one call: connect to 127.0.0.1:`port`, write the
// prebuilt request, read to the end, close. True if all of the request went out and some
// answer came back.
bool floorCall(int port, const std::string& request);

}  // namespace quorvane::bench

#endif  // QUORVANE_BENCH_COMMON_FLOORCLIENT_H_
