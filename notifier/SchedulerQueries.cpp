#include "SchedulerQueries.h"

#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "CupsHandles.h"
#include "NotificationReader.h"

namespace quorvane::notifier {

namespace {

// The scheduler's own comparison of printer names: ASCII letters without regard to case.
bool sameName(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const int ca = (*a >= 'A' && *a <= 'Z') ? *a - 'A' + 'a' : static_cast<unsigned char>(*a);
    const int cb = (*b >= 'A' && *b <= 'Z') ? *b - 'A' + 'a' : static_cast<unsigned char>(*b);
    if (ca != cb) return false;
    if (ca == 0) return true;
  }
}

// The library reads a response a field at a time, and the scheduler writes the body after the
// header, so each field would be a system call of its own (some eighty per question). On a
// connection of its own, kept for the process as the library keeps its default one, the
// notifier takes the whole body in a read or two and parses it from memory. Anything out of
// the ordinary (no connection, a status other than OK, such as a demand for authentication, or
// a broken body) goes the library's own way, which handles all of that.
// Per thread: the delivery queue asks from a thread of its own, and libcups keeps its default
// connection per thread too. A thread's connection is closed when the thread ends, as the
// queue's look-up thread does before the process ends.
struct ThreadConnection {
  http_t* http = nullptr;
  ThreadConnection() = default;
  ThreadConnection(const ThreadConnection&) = delete;
  ThreadConnection& operator=(const ThreadConnection&) = delete;
  ~ThreadConnection() { httpClose(http); }
};
thread_local ThreadConnection connection;
thread_local bool unanswered = false;
thread_local std::string refusal;

http_t* schedulerConnection() {
  if (!connection.http) {
    connection.http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                   30000, nullptr);
  }
  return connection.http;
}

// A connection that failed is made anew for the next question.
void dropConnection() {
  httpClose(connection.http);
  connection.http = nullptr;
}

IppMessage askDirectly(http_t* http, ipp_t* request) {
  http_status_t status = cupsSendRequest(http, request, "/", ippLength(request));
  if (status != HTTP_STATUS_CONTINUE && status != HTTP_STATUS_OK) {
    dropConnection();
    return nullptr;
  }
  while ((status = httpUpdate(http)) == HTTP_STATUS_CONTINUE) {
  }
  if (status != HTTP_STATUS_OK) {
    httpFlush(http);
    return nullptr;
  }
  std::string body;
  char buffer[16384];
  ssize_t n;
  while ((n = httpRead2(http, buffer, sizeof buffer)) > 0)
    body.append(buffer, static_cast<size_t>(n));
  if (n < 0) {
    dropConnection();
    return nullptr;
  }
  return parseIppMessage(body);
}

// Null when the scheduler could not be asked. An IPP error status still comes back as a
// message, without groups. Takes the request.
IppMessage ask(ipp_t* request) {
  if (http_t* http = schedulerConnection()) {
    if (IppMessage response = askDirectly(http, request)) {
      ippDelete(request);
      return response;
    }
  }
  IppMessage response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"));
  if (!response) {
    unanswered = true;
    refusal.clear();
    if (cupsLastError() == IPP_STATUS_ERROR_FORBIDDEN) {
      const char* text = cupsLastErrorString();
      refusal = std::string("the scheduler refuses the look-ups: ") + (text ? text : "Forbidden");
    }
  }
  return response;
}

// A value the destination list would have kept as an option's text.
bool isTextual(ipp_tag_t tag) {
  switch (tag) {
    case IPP_TAG_TEXT:
    case IPP_TAG_TEXTLANG:
    case IPP_TAG_NAME:
    case IPP_TAG_NAMELANG:
    case IPP_TAG_KEYWORD:
    case IPP_TAG_URI:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool schedulerUnanswered() {
  const bool was = unanswered;
  unanswered = false;
  return was;
}

const std::string& schedulerRefusal() { return refusal; }

void upperCase(std::string& text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

std::optional<std::string> listedMakeAndModel(const std::string& printerName) {
  // CUPS-Get-Printers starting at the named destination, one entry only: the scheduler
  // applies to it exactly the filters of its whole destination list (sharing, the printer's
  // allowed and denied users), and classes are listed as printers are. A name it does not
  // know starts the list at its first entry, so the name that comes back decides.
  static const char* const kAttributes[] = {"printer-name", "printer-make-and-model"};
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr,
                kAttributes);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "first-printer-name", nullptr,
               printerName.c_str());
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "limit", 1);
  IppMessage response = ask(request);
  if (!response) return std::nullopt;

  const char* name = nullptr;
  const char* makeAndModel = nullptr;
  bool inPrinter = false;
  for (ipp_attribute_t* attribute = ippFirstAttribute(response.get()); attribute;
       attribute = ippNextAttribute(response.get())) {
    if (ippGetGroupTag(attribute) != IPP_TAG_PRINTER) {
      if (inPrinter) break;  // only the first printer counts
      continue;
    }
    inPrinter = true;
    const char* attributeName = ippGetName(attribute);
    if (!attributeName) continue;
    const ipp_tag_t tag = ippGetValueTag(attribute);
    if (std::strcmp(attributeName, "printer-name") == 0 && tag == IPP_TAG_NAME) {
      name = ippGetString(attribute, 0, nullptr);
    } else if (std::strcmp(attributeName, "printer-make-and-model") == 0 && isTextual(tag)) {
      makeAndModel = ippGetString(attribute, 0, nullptr);
    }
  }
  if (!name || !sameName(name, printerName.c_str())) return std::nullopt;
  return std::string(makeAndModel ? makeAndModel : "");
}

std::string printerMakeAndModel(const std::string& printerName) {
  return listedMakeAndModel(printerName).value_or("");
}

bool isOwnMakeAndModel(std::string makeAndModel) {
  upperCase(makeAndModel);
  return std::strncmp(makeAndModel.c_str(), "QUORVANE", 8) == 0;
}

bool isOwnPrinter(const std::string& printerName) {
  return isOwnMakeAndModel(printerMakeAndModel(printerName));
}

std::optional<std::vector<ListedJob>> listJobs(const std::string& printerName, int32_t firstJobId,
                                               int limit) {
  // Get-Jobs on the printer's URI, as for its whole job list (all users, every state), but
  // only the jobs from `firstJobId` on. The scheduler matches the printer as it does for the
  // list: its name without regard to case, a class's jobs under the class, and a class's job
  // under the member printer that is printing it.
  std::vector<ListedJob> jobs;
  char uri[HTTP_MAX_URI];
  if (httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", 0,
                       "/printers/%s", printerName.c_str()) < HTTP_URI_STATUS_OK) {
    return jobs;
  }
  // The attributes the job list asks for: they make the scheduler read a finished job's
  // record back from disk, so the times come from the same place as in the list.
  static const char* const kAttributes[] = {
      "document-format",           "job-id",           "job-k-octets",      "job-name",
      "job-originating-user-name", "job-printer-uri",  "job-priority",      "job-state",
      "time-at-completed",         "time-at-creation", "time-at-processing"};
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "first-job-id", firstJobId);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "limit", limit);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                sizeof(kAttributes) / sizeof(kAttributes[0]), nullptr, kAttributes);
  IppMessage response = ask(request);
  if (!response) return std::nullopt;

  ListedJob job;
  bool inJob = false;
  const auto endJob = [&] {
    // The list leaves out a job without an id or a destination.
    if (inJob && job.id != 0 && !job.dest.empty()) jobs.push_back(job);
    job = ListedJob();
    inJob = false;
  };
  for (ipp_attribute_t* attribute = ippFirstAttribute(response.get()); attribute;
       attribute = ippNextAttribute(response.get())) {
    if (ippGetGroupTag(attribute) != IPP_TAG_JOB) {
      endJob();
      continue;
    }
    if (!ippGetName(attribute)) {
      endJob();  // a separator between two jobs
      continue;
    }
    inJob = true;
    const char* name = ippGetName(attribute);
    const ipp_tag_t tag = ippGetValueTag(attribute);
    if (std::strcmp(name, "job-id") == 0 && tag == IPP_TAG_INTEGER) {
      job.id = ippGetInteger(attribute, 0);
    } else if (std::strcmp(name, "time-at-creation") == 0 && tag == IPP_TAG_INTEGER) {
      job.creationTime = ippGetInteger(attribute, 0);
    } else if (std::strcmp(name, "time-at-completed") == 0 && tag == IPP_TAG_INTEGER) {
      job.completedTime = ippGetInteger(attribute, 0);
    } else if (std::strcmp(name, "job-printer-uri") == 0 && tag == IPP_TAG_URI) {
      // The destination's name is the URI's last path segment, still percent-encoded.
      const char* text = ippGetString(attribute, 0, nullptr);
      const char* slash = text ? std::strrchr(text, '/') : nullptr;
      job.dest = slash ? slash + 1 : "";
    }
  }
  endJob();
  return jobs;
}

void lookupJob(JobEvent& event) {
  event.creationTime = 0;
  event.completedTime = 0;
  // Only the first job from the event's id on; the next job after a missing one is not the
  // one asked for.
  const std::optional<std::vector<ListedJob>> listed = listJobs(event.printerName, event.jobId, 1);
  if (!listed || listed->empty() || listed->front().id != event.jobId) return;
  const ListedJob& job = listed->front();
  event.printerName = job.dest;
  event.creationTime = job.creationTime;
  event.completedTime = job.completedTime;
}

}  // namespace quorvane::notifier
