/*
 * Prints the doctor's help to a stream the caller picks: a version line, a usage line with the
 * program's name, then a long fixed text split in two around the default configuration directory.
 * The version and that directory come from the build's defaults; the rest is literal text. The
 * pieces are written in order and join without separators, so each must carry its own line breaks.
 * None of the text is derived from the checks themselves, so a changed check, option or limit has
 * to be changed here as well.
 */
#include "Usage.h"

#include "BuildDefaults.h"

namespace quorvane::doctor {

// The stream must be open for writing; it is neither flushed nor closed here, and the exit status
// is left to the caller. Limits such as the 8 s run time, the 5 s wait for a server, the 21 days
// before a certificate ends and the 80% of queue space are typed into the text, so changing the
// constant behind one of them does not change the help. The same holds for the check ids and JSON
// field names, which scripts may rely on.
void printUsage(std::FILE* out, const std::string& programName) {
  // fprintf is used just for the two lines that insert a value; kVersion must be a C string to
  // match %s.
  std::fprintf(out, "Quorvane host doctor v%s\n", kVersion);
  // Options are listed twice, here in short form and under "Options:" below, so a new one belongs
  // in both. The name is printed as the caller passes it, with any path it holds, and the double
  // line break leaves a blank line before the description.
  std::fprintf(out,
               "Usage: %s [--json] [--pam-service FILE] [--helper-dir DIR] [--timeout SECONDS]\n\n",
               programName.c_str());
  // fputs writes the text as it stands. That matters because the help contains a bare percent sign
  // ("over 80%, FAIL full"), which fprintf would take for the start of a conversion. fputs also
  // adds no line break, so this piece can stop in the middle of a sentence, after "(default ", for
  // the directory to follow. The adjacent literals form one string, and a line without its own \n
  // runs into the next.
  std::fputs(
      "Checks, as root on a print host, that every job there will reach the print-management\n"
      "server's accounting, and says for anything that is not so how to mend it. Each check\n"
      "prints one line: ok, warn, FAIL, or skip when it could not be made (never ok for what\n"
      "was not proved), what it checked and what it found. Under anything not ok: \"fix:\"\n"
      "with one command to paste as it stands, and \"note:\" lines for what a person decides.\n"
      "\n"
      "The scheduler's files are found in $CUPS_SERVERROOT (default ",
      out);
  // Completes the open parenthesis: with /etc/cups as the default the line reads "(default
  // /etc/cups): cupsd.conf,". The piece after it breaks early, which leaves room for a longer
  // directory. Its closing lines set the order of the exit statuses: a FAIL gives 2 whatever else
  // was found, a skip without a FAIL gives 3 even beside warnings, and 1 is left for warnings
  // alone. One warn and one skip therefore end in 3, not 1.
  std::fputs(kDefaultServerRoot, out);
  std::fputs(
      "): cupsd.conf,\n"
      "cups-files.conf (ServerBin, ErrorLog, User, SystemGroup) and quorvane.conf; the\n"
      "scheduler is asked at the address libcups uses (CUPS_SERVER, client.conf, else the\n"
      "local socket), the report says when one of those chose it, and every fix is aimed at it.\n"
      "\n"
      "Options:\n"
      "  --json              the same results as one JSON document: {\"status\", \"exit_status\",\n"
      "                      \"version\", \"checks\": [{\"id\", \"verdict\", \"check\", "
      "\"server\",\n"
      "                      \"found\", \"fix\", \"notes\"}, ...]}; every id is there in every "
      "run\n"
      "  --pam-service FILE  the PAM service file to look for (default /etc/pam.d/quorvane)\n"
      "  --helper-dir DIR    where quorvane-pam and quorvane-nss are installed\n"
      "  --timeout SECONDS   end the whole run within this (default 8): a check not finished\n"
      "                      by then is skip, \"not finished within 8 s\"; the waits for the\n"
      "                      scheduler, servers and helpers and the error log's reading are\n"
      "                      cut to fit\n"
      "  -h, --help          this text\n"
      "\n"
      "Checks (id, then what FAILs or warns):\n"
      "  doctor.privileges    skip when not run as root\n"
      "  notifier.installed   ServerBin/notifier/quorvane: executable, it and its directory\n"
      "                       root's and writable by neither group nor others; beside it\n"
      "                       quorvanes, the same file, for quorvanes:// subscriptions. FAIL.\n"
      "  scheduler.answers    it answers, where, and its version. FAIL when not, or when it\n"
      "                       takes the connection and hangs.\n"
      "  subscriptions.list   every quorvane:// subscription, of every user. FAIL: none; two\n"
      "                       or more to one server, by any spelling that resolves to the same\n"
      "                       address and port; events without job-completed; a recipient the\n"
      "                       notifier cannot call. warn: a lease that ends, events left out,\n"
      "                       one printer or job only.\n"
      "  subscriptions.owner  who made each; warn for one not root nor in @SYSTEM.\n"
      "  server.xmlrpc        per server, reached as the notifier reaches it (every address of\n"
      "                       its name, over TLS for quorvanes://): one system.listMethods\n"
      "                       call, which no server counts as an event, gets an XML-RPC answer\n"
      "                       (a fault too) within 5 s. FAIL naming what came back otherwise\n"
      "                       (HTTP status, first bytes), or when no TLS session came of it.\n"
      "  server.tls           per quorvanes:// server: the notifier's TLS checks with the\n"
      "                       TLSCAFile and TLSPin of quorvane.conf; by what it was verified\n"
      "                       and until when. warn 21 days before its certificate ends; FAIL:\n"
      "                       expired, pin mismatch (with the server's pin), untrusted or\n"
      "                       self-signed, another name, no handshake.\n"
      "  server.calls         per server: FAIL when it refuses the notifier's recent calls, from\n"
      "                       the notifier's status file, else the error log's last lines.\n"
      "  queue.config         quorvane.conf parses (FAIL names the line).\n"
      "  queue.mode           each running notifier holds its journal when the file asks for a\n"
      "                       queue. FAIL, with the restart, when one runs without.\n"
      "  queue.directory      SpoolDir: the scheduler's User, 0700, writable as that User\n"
      "                       (tried in a child that becomes it). FAIL.\n"
      "  queue.journals       every journal in SpoolDir and its facts file: that User's, mode\n"
      "                       0600. FAIL.\n"
      "  queue.waiting        per journal, whatever server it is for: events waiting (warn;\n"
      "                       FAIL past an hour, or when no subscription names its server).\n"
      "  queue.set-aside      events the notifier set aside (HOST-PORT.dead). FAIL, with the\n"
      "                       command that has it send them again.\n"
      "  queue.space          room under the journal's share of SpoolLimit and on disk (warn\n"
      "                       over 80%, FAIL full).\n"
      "  log.errors           ErrorLog, last 24 h, read from its end: the notifier's ERROR\n"
      "  log.dropped          lines about subscribed servers (warn); \"Unable to send event\"\n"
      "  log.crashes          for quorvane:// subscriptions (FAIL); the notifier crashed, went\n"
      "                       away or had insecure permissions (warn).\n"
      "  policy.subscriptions every <Policy> keeps Create-Printer-Subscriptions to @SYSTEM.\n"
      "                       warn.\n"
      "  pam.service          /etc/pam.d/quorvane exists. warn.\n"
      "  pam.helper           quorvane-pam's owner, mode and group members. warn.\n"
      "  nss.helper           quorvane-nss lists users and groups. warn.\n"
      "\n"
      "Exit status, as monitoring plugins have it: 0 all ok; 1 warnings only; 2 any FAIL;\n"
      "3 nothing FAILs but something could not be checked (skip, as when not run as root), or\n"
      "wrong usage. Colour only on a terminal, and not when NO_COLOR is set.\n"
      "\n"
      "Licensed under the Apache License, Version 2.0 (the file LICENSE, or\n"
      "/usr/share/doc/quorvane-host-helpers/copyright where the package is installed).\n",
      out);
}

}  // namespace quorvane::doctor
