#include "DeadLetterRecord.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::notifier {
namespace {

// Stands in for an IPP message: it begins with the version's two bytes.
const std::string kNotification = std::string("\x02\x00\x00\x01", 4) + " body\n with a line";

TEST(DeadLetterRecordTest, KeepsTheJournalNumberAndTheAnswersWithTheNotification) {
  DeadLetter letter;
  letter.notification = kNotification;
  letter.journalSequence = 4711;
  letter.answers = LookedUp{false, 1700000000, 1700000060, "office 2"};
  const DeadLetter back = decodeDeadLetter(encodeDeadLetter(letter));
  EXPECT_EQ(back.notification, kNotification);
  EXPECT_EQ(back.journalSequence, 4711u);
  if (!back.answers) FAIL() << "the answers did not come back";
  EXPECT_EQ(back.answers->creationTime, 1700000000);
  EXPECT_EQ(back.answers->completedTime, 1700000060);
  EXPECT_EQ(back.answers->jobPrinter, "office 2");

  // Without answers, and for an event that was never in the journal.
  letter.answers.reset();
  letter.journalSequence = 0;
  const DeadLetter bare = decodeDeadLetter(encodeDeadLetter(letter));
  EXPECT_EQ(bare.notification, kNotification);
  EXPECT_EQ(bare.journalSequence, 0u);
  EXPECT_FALSE(bare.answers.has_value());
}

TEST(DeadLetterRecordTest, ALetterWrittenBeforeIsABareNotification) {
  const DeadLetter old = decodeDeadLetter(kNotification);
  EXPECT_EQ(old.notification, kNotification);
  EXPECT_EQ(old.journalSequence, 0u);
  EXPECT_FALSE(old.answers.has_value());
}

TEST(DeadLetterRecordTest, AnswersAreOnlyTakenForTheNotificationTheyWereMadeFor) {
  DeadLetter letter;
  letter.notification = kNotification;
  letter.journalSequence = 9;
  letter.answers = LookedUp{true, 0, 0, ""};
  std::string payload = encodeDeadLetter(letter);
  payload.back() = 'X';  // another notification under the same facts
  const DeadLetter other = decodeDeadLetter(payload);
  EXPECT_EQ(other.journalSequence, 9u);
  EXPECT_FALSE(other.answers.has_value());

  // A destination with a line break cannot stay on the facts line: the event is looked up as
  // it leaves instead.
  letter.answers = LookedUp{false, 1, 2, "bad\nname"};
  const DeadLetter broken = decodeDeadLetter(encodeDeadLetter(letter));
  EXPECT_EQ(broken.notification, kNotification);
  EXPECT_FALSE(broken.answers.has_value());
}

}  // namespace
}  // namespace quorvane::notifier
