/*
 * Runs the Python receiver as a child and exchanges everything with it through files in _dir. The
 * port file tells that it is up, the reply file sets how it answers, and the log gains one line
 * per call. Readers load the log afresh each time, so waiting for calls means polling its line
 * feeds. The files and _port outlive the child, which is how stop() and start() resume with the
 * same address and history.
 */
#include "XmlRpcReceiver.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace quorvane::testsupport {

namespace {

// Each continuation byte carries six bits, and the lead byte the rest along with the length:
// U+00E9 becomes C3 A9.
void appendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

unsigned hex4(const std::string& s, size_t at) {
  // Without this check substr would return fewer digits at the end of the line and a cut-off
  // escape would pass as a smaller number.
  if (at + 4 > s.size()) throw std::runtime_error("bad \\u escape in receiver log");
  return static_cast<unsigned>(std::stoul(s.substr(at, 4), nullptr, 16));
}

// Every value in a record is a JSON string, so a record is just its string tokens in order:
// "method", the method, "params", then type and text for each parameter.
std::vector<std::string> jsonStrings(const std::string& line) {
  std::vector<std::string> tokens;
  size_t i = 0;
  // Jumping from quote to quote passes over braces, colons and commas; an unquoted value would be
  // dropped without an error.
  while ((i = line.find('"', i)) != std::string::npos) {
    std::string s;
    ++i;
    while (i < line.size() && line[i] != '"') {
      char c = line[i++];
      if (c != '\\') {
        s += c;
        continue;
      }
      if (i >= line.size()) break;
      char e = line[i++];
      switch (e) {
        case 'n':
          s += '\n';
          break;
        case 'r':
          s += '\r';
          break;
        case 't':
          s += '\t';
          break;
        case 'b':
          s += '\b';
          break;
        case 'f':
          s += '\f';
          break;
        case 'u': {
          unsigned cp = hex4(line, i);
          i += 4;
          if (cp >= 0xD800 && cp < 0xDC00 && line.compare(i, 2, "\\u") == 0) {
            unsigned low = hex4(line, i + 2);
            i += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(s, cp);
          break;
        }
        default:
          s += e;
          break;  // \" \\ \/
      }
    }
    // After an unterminated string this puts i beyond the end, where find returns npos and the
    // loop stops.
    ++i;  // the closing quote
    tokens.push_back(std::move(s));
  }
  return tokens;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Param& p) { return os << p.type << ":" << p.text; }

std::ostream& operator<<(std::ostream& os, const ReceivedCall& c) {
  os << c.method << "(";
  for (size_t i = 0; i < c.params.size(); ++i) os << (i ? ", " : "") << c.params[i];
  return os << ")";
}

std::vector<ReceivedCall> parseReceivedCalls(const std::string& jsonLines) {
  std::vector<ReceivedCall> calls;
  std::istringstream in(jsonLines);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> t = jsonStrings(line);
    // Three leading tokens, then pairs: a call without parameters has 3 tokens, one with two
    // parameters has 7. The size is tested first, so that t[0] and t[2] exist.
    if (t.size() < 3 || t[0] != "method" || t[2] != "params" || (t.size() - 3) % 2 != 0) {
      throw std::runtime_error("unexpected receiver record: " + line);
    }
    ReceivedCall call{t[1], {}};
    for (size_t i = 3; i < t.size(); i += 2) call.params.push_back({t[i], t[i + 1]});
    calls.push_back(std::move(call));
  }
  return calls;
}

XmlRpcReceiver::XmlRpcReceiver(XmlRpcReceiverOptions options)
    : _options(std::move(options)), _dir("quorvane-receiver") {
  // Both files are written here and not in start(), so a restart keeps the recorded calls and the
  // last reply mode.
  writeFile(_dir / "calls.jsonl", "");
  writeFile(_dir / "reply", _options.reply + "\n");
  _port = _options.port;
  start();
}

XmlRpcReceiver::~XmlRpcReceiver() { stop(); }

std::string XmlRpcReceiver::recipient() const {
  // A colon can only mean an IPv6 literal here, and the brackets keep its colons apart from the
  // one before the port.
  const bool six = _options.host.find(':') != std::string::npos;
  return recipient(six ? "[" + _options.host + "]" : _options.host);
}

std::string XmlRpcReceiver::recipient(const std::string& host) const {
  return std::string(_options.certFile.empty() ? "quorvane://" : "quorvanes://") + host + ":" +
         std::to_string(_port);
}

void XmlRpcReceiver::start() {
  if (_process && _process->running()) return;
  const std::string portFile = _dir / "port";
  // A port file left by an earlier run would end the wait below before the new child listens.
  std::filesystem::remove(portFile);
  std::vector<std::string> argv = {QUORVANE_PYTHON3, QUORVANE_RECEIVER_SCRIPT,
                                   "--log",          logPath(),
                                   "--port",         std::to_string(_port),
                                   "--port-file",    portFile,
                                   "--error",        _options.error,
                                   "--reply-file",   _dir / "reply",
                                   "--host",         _options.host};
  if (!_options.certFile.empty()) {
    argv.insert(argv.end(), {"--cert", _options.certFile, "--key", _options.keyFile,
                             "--server-names", _dir / "server-names"});
  }
  if (!_options.named.empty()) {
    argv.insert(argv.end(), {"--named", _options.named, "--named-cert", _options.namedCertFile,
                             "--named-key", _options.namedKeyFile});
  }
  _process =
      std::make_unique<BackgroundProcess>(argv, Environment(), "/dev/null", _dir / "receiver.err");
  // Also ends when the child dies, so a failed start is reported at once and not after the full
  // limit. The check that follows tells the two cases apart by the port file.
  bool up = waitFor([&] { return std::filesystem::exists(portFile) || !_process->running(); },
                    std::chrono::milliseconds(60000));
  if (!up || !std::filesystem::exists(portFile)) {
    // Stopped before its error file is read, so that the message holds all that the child wrote.
    _process->stop();
    throw std::runtime_error("xmlrpc receiver did not start: " + readFile(_dir / "receiver.err"));
  }
  // With port 0 this is where the chosen port becomes known. Later starts pass it as --port, so
  // recipients already handed out stay valid.
  _port = static_cast<uint16_t>(std::stoi(readFile(portFile)));
}

void XmlRpcReceiver::stop() {
  // The object is kept; start() sees that it no longer runs and replaces it.
  if (_process) _process->stop();
}

std::vector<ReceivedCall> XmlRpcReceiver::calls() const {
  // The child may be in the middle of a write: "a\nb" is cut to "a\n", and a log without any line
  // feed to nothing.
  std::string log = readFile(logPath());
  // A record is complete once its line feed is there.
  log.erase(log.rfind('\n') == std::string::npos ? 0 : log.rfind('\n') + 1);
  return parseReceivedCalls(log);
}

// Counts line feeds without parsing, so a half-written record is left out here as it is in
// calls().
size_t XmlRpcReceiver::callCount() const {
  std::string log = readFile(logPath());
  return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
}

bool XmlRpcReceiver::waitForCalls(size_t count, std::chrono::milliseconds limit) const {
  // The count runs from construction, not from this wait: after one recorded call, a test that
  // expects another passes 2. Several calls may land between two polls, hence >=.
  return waitFor([&] { return callCount() >= count; }, limit);
}

// The child was given this file's path at its start, so the mode changes without a restart.
void XmlRpcReceiver::setReply(const std::string& mode) { writeFile(_dir / "reply", mode + "\n"); }

std::vector<std::string> XmlRpcReceiver::serverNames() const {
  std::vector<std::string> names;
  std::istringstream in(readFile(_dir / "server-names"));
  // Empty lines are kept, as each stands for a handshake without a name; dropping them would shift
  // the later entries.
  for (std::string line; std::getline(in, line);) names.push_back(line);
  return names;
}

bool XmlRpcReceiver::sendMarker(const std::string& text) const {
  const bool six = _options.host.find(':') != std::string::npos;
  const std::string url = std::string(_options.certFile.empty() ? "http://" : "https://") +
                          (six ? "[" + _options.host + "]" : _options.host) + ":" +
                          std::to_string(_port) + "/xmlrpc";
  // Taken before the call goes out; afterwards the marker could already be counted, and the wait
  // would be for one call too many.
  const size_t before = callCount();
  // Whatever the reply mode makes of the answer, the call is recorded first.
  run({QUORVANE_PYTHON3, "-c",
       "import ssl, sys, xmlrpc.client\n"
       "proxy = xmlrpc.client.ServerProxy(sys.argv[1], "
       "context=ssl._create_unverified_context())\n"
       "try:\n"
       "    getattr(proxy, 'cups-event.serverEvent')(sys.argv[2])\n"
       "except (xmlrpc.client.Error, OSError):\n"
       "    pass\n",
       url, text},
      Environment());
  // The Python code swallows faults and connection errors, so the log alone decides the result.
  return waitForCalls(before + 1);
}

}  // namespace quorvane::testsupport
