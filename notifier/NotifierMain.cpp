#include "NotifierMain.h"

#include <cups/cups.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "BaseName.h"
#include "DeadLetters.h"
#include "EventLoop.h"
#include "InputPipe.h"
#include "NotifierConfig.h"
#include "NotifierLog.h"
#include "QueueMove.h"
#include "QueuedDelivery.h"
#include "Recipient.h"
#include "Settings.h"

namespace quorvane::notifier {

namespace {

void printUsage() {
  std::printf("%s\n", std::string(76, '_').c_str());
  std::printf("Quorvane CUPS Notifier v%s\n", notifierVersion);
  std::printf("Copyright (c) The Quorvane developers. All rights reserved.\n");
  std::printf("\n");
  std::printf("Licensed under the Apache License, Version 2.0 (the file LICENSE, or\n");
  std::printf("         copyright in the package documentation). Distributed in the hope\n");
  std::printf("         that it will be useful, but WITHOUT ANY WARRANTY of any kind.\n");
  std::printf("\n");
  std::printf("Usage: %s quorvane:host:port notify-user-data\n", programName.c_str());
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int notifierMain(int argc, char* argv[]) {
  programName = common::baseName(argc > 0 && argv[0] ? argv[0] : "");

  std::setvbuf(stderr, nullptr, _IONBF, 0);
  // A server that closes its end must fail the write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  // The administrator's commands, run by hand as the scheduler's user; their arguments cannot
  // be a recipient and user data, which the scheduler always gives.
  if (argc == 3 && std::strcmp(argv[1], "--requeue") == 0) return requeueDeadLetters(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--move") == 0) return moveQueueCommand(argv[2], argv[3]);
  if (argc != 3) {
    printUsage();
    return 1;
  }
  if (std::strncmp(argv[1], "quorvane", 8) != 0) {
    printStderr("ERROR: Bad recipient \"%s\"!\n", argv[1]);
    return 1;
  }

  printStderr("DEBUG: argc=%d\n", argc);
  for (int i = 0; i < argc; ++i) printStderr("DEBUG: argv[%d]=\"%s\"\n", i, argv[i]);

  parseRecipient(argv[1]);
  printStderr("DEBUG: quorvane-notifier [%s]\n", argv[1]);

  // Kept for the life of the process, never released.
  cups_lang_t* language = cupsLangDefault();
  if (!language) return 1;

  enlargeInputPipe(STDIN_FILENO);

  // Without a configuration, or with one that cannot be used, events go straight to the
  // server as they come; the fault has its one line and forwarding goes on.
  const ConfigReading config = readNotifierConfig(notifierConfigPath());
  serverTlsConfig = config.settings.tls;
  if (config.problem) {
    logMessage("ERROR", "%s; forwarding without the delivery queue",
               config.problem->describe().c_str());
  } else if (config.settings.enabled()) {
    if (std::unique_ptr<Journal> journal = openDeliveryJournal(config.settings, STDIN_FILENO)) {
      return runQueuedEventLoop(STDIN_FILENO, language, *journal, config.settings);
    }
  }
  return runEventLoop(STDIN_FILENO, language);
}

}  // namespace quorvane::notifier
