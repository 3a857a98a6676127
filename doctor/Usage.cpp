#include "Usage.h"

#include "BuildDefaults.h"

namespace quorvane::doctor {

void printUsage(std::FILE* out, const std::string& programName) {
  std::fprintf(out, "Quorvane host doctor v%s\n", kVersion);
  std::fprintf(out, "Usage: %s [--json] [--pam-service FILE] [--helper-dir DIR]\n\n",
               programName.c_str());
  std::fputs(
      "Checks, as root on a print host, that every job there will reach the print-management\n"
      "server's accounting, and says for anything that is not so how to mend it. Each check\n"
      "prints one line: ok, warn or FAIL, what it checked and what it found; under anything\n"
      "not ok, the command or file edit that mends it.\n"
      "\n"
      "The scheduler's files are found in $CUPS_SERVERROOT (default ",
      out);
  std::fputs(kDefaultServerRoot, out);
  std::fputs(
      "): cupsd.conf,\n"
      "cups-files.conf (ServerBin, ErrorLog, User) and quorvane.conf; the scheduler is asked at\n"
      "the address libcups uses (CUPS_SERVER, client.conf, else the local socket).\n"
      "\n"
      "Options:\n"
      "  --json              the same results as one JSON document:\n"
      "                      {\"checks\": [{\"verdict\", \"check\", \"found\", \"fix\"}, ...]}\n"
      "  --pam-service FILE  the PAM service file to look for (default /etc/pam.d/quorvane)\n"
      "  --helper-dir DIR    where quorvane-pam and quorvane-nss are installed\n"
      "  -h, --help          this text\n"
      "\n"
      "Checks:\n"
      "  Notifier installed  ServerBin/notifier/quorvane exists and is executable; it and its\n"
      "                      directory are owned by root and writable by neither group nor\n"
      "                      others. The scheduler runs no notifier that fails this. FAIL.\n"
      "  Scheduler           it answers, at which address, and its version. FAIL when not.\n"
      "  Subscriptions       every subscription to quorvane://, of every user. FAIL: none\n"
      "                      (nothing is forwarded); two or more to one server (every event\n"
      "                      forwarded as many times); events without job-completed; no host\n"
      "                      or port 0. warn: without job-created or job-state-changed; a\n"
      "                      lease that ends; one printer or one job only.\n"
      "  Server reachable    per server: the name resolves and a TCP connection opens within\n"
      "                      5 s, with the time taken. No call is sent. FAIL when not.\n"
      "  Queue ...           with quorvane.conf, read by the notifier's own code: it parses\n"
      "                      (FAIL names the line); SpoolDir exists, owned by the scheduler's\n"
      "                      User, mode 0700 (FAIL); events waiting per server (warn; FAIL\n"
      "                      when the oldest is over an hour old); room under SpoolLimit and\n"
      "                      on the file system (warn over 80%, FAIL when full).\n"
      "  Notifier errors,    in the scheduler's ErrorLog, last 24 hours: the notifier's ERROR\n"
      "  Dropped events,     lines, with the last one (warn); \"Unable to send event\", events\n"
      "  Notifier crashes    the scheduler dropped (FAIL); the notifier crashed or stopped\n"
      "                      with an error (warn). Skipped when ErrorLog is not a file.\n"
      "  Subscription policy every <Policy> of cupsd.conf keeps Create-Printer-Subscriptions\n"
      "                      to chosen users (Require user @SYSTEM). warn: otherwise any local\n"
      "                      user can have every job's events sent to a listener of theirs.\n"
      "  PAM service,        /etc/pam.d/quorvane exists; quorvane-pam has the owner and mode\n"
      "  PAM helper          the build asked for, and who is in its group. warn at most.\n"
      "  Name service        quorvane-nss lists users and groups: counts and times. warn at\n"
      "                      most.\n"
      "\n"
      "Exit status: 0 when nothing FAILs, 1 when something does, 2 on wrong usage.\n"
      "Colour only on a terminal, and not when NO_COLOR is set.\n"
      "\n"
      "Licensed under the Apache License, Version 2.0 (the file LICENSE, or\n"
      "/usr/share/doc/quorvane-host-helpers/copyright where the package is installed).\n",
      out);
}

}  // namespace quorvane::doctor
