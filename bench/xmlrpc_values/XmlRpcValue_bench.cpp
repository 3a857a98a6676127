// Reads and writes a methodResponse holding an array of structs (2 ints, 2 strings; every
// tenth name holds "&amp;"), laid out as Python's xmlrpc.client.dumps writes it, with
// XmlRpcValue and with xmlrpc-c in interleaved rounds, and prints MB/s, the speed ratios and
// how the time grows with a 10x larger input.
//   values_bench [ROUNDS]   (default 9)

#include <malloc.h>
#include <xmlrpc-c/base.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "XmlRpcValue.h"
#include "XmlText.h"

namespace {

using Clock = std::chrono::steady_clock;
using XmlRpc::XmlRpcValue;

std::string pythonStyleResponse(int structs) {
  std::string text = "<?xml version='1.0'?>\n<methodResponse>\n<params>\n<param>\n";
  text += "<value><array><data>\n";
  for (int i = 0; i < structs; ++i) {
    text += "<value><struct>\n";
    text += "<member>\n<name>id</name>\n<value><int>" + std::to_string(i) +
            "</int></value>\n</member>\n";
    text += "<member>\n<name>size</name>\n<value><int>" + std::to_string(i * 37 % 100000) +
            "</int></value>\n</member>\n";
    text += "<member>\n<name>name</name>\n<value><string>";
    text += i % 10 == 0 ? "report " + std::to_string(i) + " &amp; summary"
                        : "document-" + std::to_string(i) + ".pdf";
    text += "</string></value>\n</member>\n";
    text += "<member>\n<name>owner</name>\n<value><string>user" + std::to_string(i % 50) +
            "</string></value>\n</member>\n";
    text += "</struct></value>\n";
  }
  text += "</data></array></value>\n</param>\n</params>\n</methodResponse>\n";
  return text;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "values_bench: %s\n", what);
  std::exit(1);
}

// The client's path to the result: past the framing, then one readXml.
XmlRpcValue readOurs(const std::string& text) {
  int pos = 0;
  XmlRpcValue result;
  if (!XmlRpc::xmlSkipPastTag("<methodResponse", text, pos) ||
      !XmlRpc::xmlSkipPastTag(">", text, pos) || !XmlRpc::xmlTagFollows("<params>", text, pos) ||
      !XmlRpc::xmlTagFollows("<param>", text, pos) || !result.readXml(text, pos)) {
    fail("XmlRpcValue could not read the response");
  }
  return result;
}

xmlrpc_value* readTheirs(const std::string& text) {
  xmlrpc_env env;
  xmlrpc_env_init(&env);
  xmlrpc_value* result = nullptr;
  int faultCode = 0;
  const char* faultString = nullptr;
  xmlrpc_parse_response2(&env, text.data(), text.size(), &result, &faultCode, &faultString);
  if (env.fault_occurred || faultString != nullptr) fail(env.fault_string);
  xmlrpc_env_clean(&env);
  return result;
}

size_t writeTheirs(xmlrpc_value* value) {
  xmlrpc_env env;
  xmlrpc_env_init(&env);
  xmlrpc_mem_block* out = xmlrpc_mem_block_new(&env, 0);
  xmlrpc_serialize_response(&env, out, value);
  if (env.fault_occurred) fail(env.fault_string);
  size_t size = xmlrpc_mem_block_size(out);
  xmlrpc_mem_block_free(out);
  xmlrpc_env_clean(&env);
  return size;
}

template <class F>
double seconds(F&& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Each writer runs twice per round: the first write of a value and a repeated one.
struct Times {
  std::vector<double> ourRead, ourWrite, ourWriteCold, theirRead, theirWrite, theirWriteCold;
};

void round(const std::string& text, bool withTheirs, Times& t, size_t& ourOut, size_t& theirOut) {
  XmlRpcValue value;
  t.ourRead.push_back(seconds([&] { value = readOurs(text); }));
  for (auto* times : {&t.ourWriteCold, &t.ourWrite}) {
    std::string written;
    times->push_back(seconds([&] { written = value.writeXml(); }));
    ourOut = written.size();
  }
  if (!withTheirs) return;
  xmlrpc_value* theirs = nullptr;
  t.theirRead.push_back(seconds([&] { theirs = readTheirs(text); }));
  t.theirWriteCold.push_back(seconds([&] { theirOut = writeTheirs(theirs); }));
  t.theirWrite.push_back(seconds([&] { theirOut = writeTheirs(theirs); }));
  xmlrpc_DECREF(theirs);
}

double mbps(size_t bytes, double s) { return static_cast<double>(bytes) / 1e6 / s; }

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  // Freed memory stays with the process, so that after the warm-up round neither party pays
  // for fresh pages (first touches are very costly on virtual machines and would swamp the
  // comparison with the allocator's luck in reusing earlier blocks).
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  // xmlrpc-c refuses XML above 512 KiB unless told otherwise.
  xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID, size_t{1} << 30);

  const std::string small = pythonStyleResponse(10000);
  const std::string large = pythonStyleResponse(100000);

  XmlRpcValue check = readOurs(small);
  if (check.length() != 10000 || !(check[9990]["name"] == XmlRpcValue("report 9990 & summary")))
    fail("unexpected value read");
  xmlrpc_value* theirs = readTheirs(small);
  {
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    if (xmlrpc_array_size(&env, theirs) != 10000) fail("xmlrpc-c read an unexpected value");
    xmlrpc_env_clean(&env);
  }
  xmlrpc_DECREF(theirs);

  Times s, l;
  size_t ourOut = 0, theirOut = 0, ourOutLarge = 0, unused = 0;
  round(small, true, s, ourOut, theirOut);
  round(large, false, l, ourOutLarge, unused);
  s = Times();
  l = Times();
  for (int r = 0; r < rounds; ++r) {
    round(small, true, s, ourOut, theirOut);
    round(large, false, l, ourOutLarge, unused);
  }

  double ourRead = median(s.ourRead), theirRead = median(s.theirRead);
  double ourWrite = median(s.ourWrite), theirWrite = median(s.theirWrite);
  std::printf(
      "input: methodResponse, array of 10000 structs, %zu bytes; %d rounds after a warm-up, "
      "medians\n",
      small.size(), rounds);
  std::printf(
      "read   XmlRpcValue %8.2f ms %8.1f MB/s | xmlrpc-c %8.2f ms %7.1f MB/s | ratio %.1fx\n",
      ourRead * 1e3, mbps(small.size(), ourRead), theirRead * 1e3, mbps(small.size(), theirRead),
      theirRead / ourRead);
  std::printf(
      "write  XmlRpcValue %8.2f ms %8.1f MB/s | xmlrpc-c %8.2f ms %7.1f MB/s | ratio %.1fx\n",
      ourWrite * 1e3, mbps(ourOut, ourWrite), theirWrite * 1e3, mbps(theirOut, theirWrite),
      theirWrite / ourWrite);
  std::printf(
      "       first write of a round: XmlRpcValue %.2f ms, xmlrpc-c %.2f ms (ratio %.1fx)\n",
      median(s.ourWriteCold) * 1e3, median(s.theirWriteCold) * 1e3,
      median(s.theirWriteCold) / median(s.ourWriteCold));
  std::printf("       bytes written: XmlRpcValue %zu, xmlrpc-c %zu\n", ourOut, theirOut);
  double readLarge = median(l.ourRead), writeLarge = median(l.ourWrite);
  std::printf(
      "10x input (%zu bytes): read %.2f ms (%.2fx the time), write %.2f ms (%.2fx); "
      "first write %.2f ms (%.2fx)\n",
      large.size(), readLarge * 1e3, readLarge / ourRead, writeLarge * 1e3, writeLarge / ourWrite,
      median(l.ourWriteCold) * 1e3, median(l.ourWriteCold) / median(s.ourWriteCold));
  return 0;
}
