/*
 * Checks the configuration reader mostly over text held in memory, and through real files and the
 * environment only in the last test. The good cases pin down syntax, defaults and the ends of the
 * ranges; the bad ones compare the described problem, with its line number, and then check that no
 * setting from the good lines survived. ASSERT guards the presence or absence of a problem, so
 * that the checks on the settings after it mean something.
 */
#include "NotifierConfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "TempDir.h"

namespace quorvane::notifier {
namespace {

// One text mixes the liberties the syntax allows: letter case, blanks around both words, a CRLF
// ending, a comment after a value and a repeated directive.
TEST(NotifierConfigTest, ReadsTheDirectivesInTheSchedulersSyntax) {
  ConfigReading r = parseNotifierConfig(
      "# The delivery queue\n"
      "\n"
      "  spooldir   /var/spool/quorvane  \r\n"
      "RetryInterval 5 # seconds\n"
      "CALLTIMEOUT 12\n"
      "SpoolLimit 2m\n"
      "SpoolLimit 3M\n",
      "q.conf");
  ASSERT_FALSE(r.problem) << (r.problem ? r.problem->describe() : "");
  EXPECT_TRUE(r.found);
  EXPECT_TRUE(r.settings.enabled());
  EXPECT_EQ(r.settings.spoolDir, "/var/spool/quorvane");
  EXPECT_EQ(r.settings.retryInterval, 5);
  EXPECT_EQ(r.settings.callTimeout, 12);
  // The later "3M" replaces "2m"; it neither adds to it nor counts as a fault.
  EXPECT_EQ(r.settings.spoolLimit, uint64_t{3} << 20);

  ConfigReading defaults = parseNotifierConfig("# nothing set\n", "q.conf");
  ASSERT_FALSE(defaults.problem);
  EXPECT_FALSE(defaults.settings.enabled());
  EXPECT_EQ(defaults.settings.retryInterval, 30);
  EXPECT_EQ(defaults.settings.callTimeout, 60);
  EXPECT_EQ(defaults.settings.spoolLimit, uint64_t{256} << 20);

  // Both ends of the range are inside it: 65536 and 64k are the same least size, and 1024g is
  // exactly the largest, 2^40.
  for (const char* size : {"65536", "64k", "1G", "1024g"}) {
    EXPECT_FALSE(parseNotifierConfig(std::string("SpoolLimit ") + size, "q").problem) << size;
  }
}

// One server's files share SpoolLimit: however it is set, their shares never add up to more.
TEST(NotifierConfigTest, TheFilesOfAServerShareSpoolLimit) {
  // 65551 is 65536 + 15, the worst remainder for the divisions by 4 and 16: the shares come to
  // 49161 + 12288 + 4096 = 65545, six bytes short. The other sizes are multiples of 16 and split
  // without loss.
  for (const char* size : {"65536", "65551", "3m", "256m", "1024g"}) {
    const QueueSettings s = parseNotifierConfig(std::string("SpoolLimit ") + size, "q").settings;
    EXPECT_LE(s.journalLimit() + s.factsLimit() + s.deadLetterLimit(), s.spoolLimit) << size;
    // Rounding down may waste a few bytes but no more than 16, so a share cannot be forgotten
    // unnoticed.
    EXPECT_GE(s.journalLimit() + s.factsLimit() + s.deadLetterLimit(), s.spoolLimit - 16) << size;
    // The answers of an event take an eighth of what the event does, or less.
    EXPECT_GE(s.factsLimit() * 8, s.journalLimit()) << size;
  }
  // Three quarters of the default 256 MiB.
  EXPECT_EQ(QueueSettings{}.journalLimit(), uint64_t{192} << 20);
}

TEST(NotifierConfigTest, TheFirstFaultNamesFileAndLineAndLeavesNoQueue) {
  struct Case {
    const char* text;
    const char* described;
  } cases[] = {
      {"SpoolDir /s\nSpoolDri /t\n", "q.conf line 2: unknown directive \"SpoolDri\""},
      {"SpoolDir var/spool\n", "q.conf line 1: bad value \"var/spool\" for SpoolDir"},
      {"SpoolDir\n", "q.conf line 1: bad value \"\" for SpoolDir"},
      {"RetryInterval 0\n", "q.conf line 1: bad value \"0\" for RetryInterval"},
      {"RetryInterval -5\n", "q.conf line 1: bad value \"-5\" for RetryInterval"},
      {"RetryInterval 30s\n", "q.conf line 1: bad value \"30s\" for RetryInterval"},
      {"CallTimeout 99999999999999999999\n", "q.conf line 1: bad value \"99999999999999999999\""},
      {"SpoolLimit 1k\n", "q.conf line 1: bad value \"1k\" for SpoolLimit"},
      {"SpoolLimit 256mb\n", "q.conf line 1: bad value \"256mb\" for SpoolLimit"},
      {"SpoolLimit 2048g\n", "q.conf line 1: bad value \"2048g\" for SpoolLimit"},
      {"\n\n  # c\nSpoolDir /s\nSpoolDir /t extra\nBogus\n", "q.conf line 6: unknown directive"},
  };
  for (const auto& c : cases) {
    ConfigReading r = parseNotifierConfig(c.text, "q.conf");
    ASSERT_TRUE(r.problem) << c.text;
    const std::string described = r.problem.value_or(ConfigProblem{}).describe();
    // rfind from position 0 can match only at the start, so this asks whether the description
    // begins with the expected text; the hint in parentheses may be left out of the table.
    EXPECT_EQ(described.rfind(c.described, 0), 0u) << described;
    // Matters most where a good SpoolDir comes before the fault, as in the first case: it must not
    // turn the queue on.
    EXPECT_FALSE(r.settings.enabled()) << c.text;
  }
}

// Two well-formed pins that differ, so that order and replacement can be told apart. They are only
// parsed; no connection is made with them.
constexpr char kPinAbc[] = "sha256//ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";
constexpr char kPinZeros[] = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// The TLS settings hold for quorvanes:// servers with or without the queue: a file of them
// alone turns no queue on.
TEST(NotifierConfigTest, ReadsTheAnchorsAndThePinsOfTheServer) {
  ConfigReading r = parseNotifierConfig(std::string("tlscafile /etc/ssl/site-ca.pem  # site\n"
                                                    "TLSPin ") +
                                            kPinAbc + ";" + kPinZeros + "\n",
                                        "q.conf");
  ASSERT_FALSE(r.problem) << (r.problem ? r.problem->describe() : "");
  EXPECT_FALSE(r.settings.enabled());
  EXPECT_EQ(r.settings.tls.caFile, "/etc/ssl/site-ca.pem");
  // The pins stay whole, prefix included, and in the order written.
  EXPECT_EQ(r.settings.tls.pins, (std::vector<std::string>{kPinAbc, kPinZeros}));

  // Given twice, the last value holds, pins and all.
  r = parseNotifierConfig(std::string("TLSPin ") + kPinAbc + ";" + kPinZeros + "\nTLSPin " +
                              kPinZeros + "\nTLSCAFile /a\nTLSCAFile /b\n",
                          "q.conf");
  ASSERT_FALSE(r.problem) << (r.problem ? r.problem->describe() : "");
  // The second TLSPin replaces the list of two rather than adding to it, which would leave three.
  EXPECT_EQ(r.settings.tls.pins, std::vector<std::string>{kPinZeros});
  EXPECT_EQ(r.settings.tls.caFile, "/b");

  const ConfigReading none = parseNotifierConfig("SpoolDir /s\n", "q.conf");
  EXPECT_EQ(none.settings.tls, XmlRpc::XmlRpcTlsConfig{});
}

// A bad value makes the whole file unusable, so that a server is never verified with part of
// what the administrator wrote: the anchors of a good line are dropped with the bad pin.
TEST(NotifierConfigTest, ABadAnchorOrPinLeavesNoTlsSettings) {
  // The pin cases compare the whole message, hint included, where the test of the first fault
  // compares only its start.
  const std::string pinForm =
      " for TLSPin (sha256// and the base64 of a 32-byte digest, several joined by ';')";
  const std::string abc = kPinAbc;
  // The last two cases show how strict the list is: a blank after the ';' or a ';' with nothing
  // behind it spoils all of it, though the first pin is good.
  struct Case {
    std::string value;
    std::string described;
  } cases[] = {
      {"TLSCAFile\n", "q.conf line 2: bad value \"\" for TLSCAFile (an absolute file name)"},
      {"TLSCAFile ca.pem\n",
       "q.conf line 2: bad value \"ca.pem\" for TLSCAFile (an absolute file name)"},
      {"TLSPin\n", "q.conf line 2: bad value \"\"" + pinForm},
      {"TLSPin sha1//qZk+NkcGgWq6PiVxeFDCbJzQ2J0=\n",
       "q.conf line 2: bad value \"sha1//qZk+NkcGgWq6PiVxeFDCbJzQ2J0=\"" + pinForm},
      {"TLSPin " + abc + "; " + kPinZeros + "\n",
       "q.conf line 2: bad value \"" + abc + "; " + kPinZeros + "\"" + pinForm},
      {"TLSPin " + abc + ";\n", "q.conf line 2: bad value \"" + abc + ";\"" + pinForm},
  };
  for (const Case& c : cases) {
    const ConfigReading r =
        parseNotifierConfig("TLSCAFile /etc/ssl/site-ca.pem\n" + c.value, "q.conf");
    ASSERT_TRUE(r.problem) << c.value;
    EXPECT_EQ(r.problem.value_or(ConfigProblem{}).describe(), c.described);
    EXPECT_EQ(r.settings.tls, XmlRpc::XmlRpcTlsConfig{}) << c.value;
  }
}

TEST(NotifierConfigTest, AMissingFileIsNoProblemAnUnreadableOneIs) {
  testsupport::TempDir dir;
  ConfigReading missing = readNotifierConfig(dir / "quorvane.conf");
  EXPECT_FALSE(missing.found);
  EXPECT_FALSE(missing.problem);

  // A directory can be opened for reading, but read then fails, so this takes the path of a read
  // error and not of a failed open. Unlike a file without read permission, it fails for root as
  // well.
  ConfigReading directory = readNotifierConfig(dir.path().string());
  ASSERT_TRUE(directory.problem);
  const ConfigProblem problem = directory.problem.value_or(ConfigProblem{"", -1, ""});
  EXPECT_EQ(problem.line, 0);
  EXPECT_NE(problem.describe().find("cannot be read"), std::string::npos);

  testsupport::writeFile(dir / "quorvane.conf", "SpoolDir /spool\n");
  ConfigReading good = readNotifierConfig(dir / "quorvane.conf");
  EXPECT_TRUE(good.found);
  EXPECT_EQ(good.settings.spoolDir, "/spool");

  setenv("CUPS_SERVERROOT", "/srv/cups", 1);
  EXPECT_EQ(notifierConfigPath(), "/srv/cups/quorvane.conf");
  // Set but empty must act as unset; otherwise the path would become "/quorvane.conf".
  setenv("CUPS_SERVERROOT", "", 1);
  EXPECT_EQ(notifierConfigPath(), "/etc/cups/quorvane.conf");
  // The environment belongs to the whole process, so the variable is removed again before later
  // tests run.
  unsetenv("CUPS_SERVERROOT");
  EXPECT_EQ(notifierConfigPath(), "/etc/cups/quorvane.conf");
}

}  // namespace
}  // namespace quorvane::notifier
