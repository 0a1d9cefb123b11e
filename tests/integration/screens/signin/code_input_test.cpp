// The six-box code entry: typing, deleting, pasting and the keyboard action.
#include <gtest/gtest.h>

#include "app/widgets/code_input.h"

#include <QSignalSpy>

// Readable failure messages for texts.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace vedovozi {
namespace {

// Both spies connect in the constructor, so a Recorder sees only signals emitted after it was
// made. The paste test relies on this by making one after its setup edits.
struct Recorder {
  explicit Recorder(CodeInput& input)
      : completed(&input, &CodeInput::completed), focus(&input, &CodeInput::focusRequested) {}
  // Gives one entry for each completed signal, in order, so a code submitted twice appears twice.
  QStringList codes() const {
    QStringList out;
    for (const auto& args : completed) out << args.at(0).toString();
    return out;
  }
  QSignalSpy completed;
  QSignalSpy focus;
};

// Types one digit per box, always from box 0. Six digits therefore complete the code once, on the
// last edit.
void fill(CodeInput& input, const QString& digits) {
  for (int i = 0; i < digits.size(); ++i) input.edit(i, digits.mid(i, 1));
}

TEST(CodeInput, TypingMovesFocusBoxByBoxAndCompletesOnceOnTheSixthDigit) {
  CodeInput input(6);
  Recorder rec(input);
  for (int i = 0; i < 6; ++i) {
    input.edit(i, QString::number(i + 1));
    if (i < 5) {
      EXPECT_EQ(input.focusIndex(), i + 1) << "after digit " << i + 1;
      EXPECT_TRUE(rec.completed.isEmpty()) << "completed early at digit " << i + 1;
    }
  }
  EXPECT_EQ(input.focusIndex(), 5);  // no box after the last
  EXPECT_EQ(rec.codes(), QStringList{QStringLiteral("123456")});
  EXPECT_EQ(input.boxes(), (QStringList{"1", "2", "3", "4", "5", "6"}));
}

TEST(CodeInput, NonDigitsAreNeverAccepted) {
  CodeInput input(6);
  Recorder rec(input);
  input.edit(0, QStringLiteral("7"));
  // The 7 has already moved the focus to box 1, so each refused edit must leave that box empty and
  // the focus on it.
  input.edit(1, QStringLiteral("a"));
  input.edit(1, QStringLiteral(" "));
  input.edit(1, QStringLiteral("٣"));  // an Arabic-Indic three is not an ASCII digit
  EXPECT_EQ(input.boxes(), (QStringList{"7", "", "", "", "", ""}));
  EXPECT_EQ(input.focusIndex(), 1);
  EXPECT_TRUE(rec.completed.isEmpty());
}

TEST(CodeInput, EmptyingABoxKeepsTheFocusAndRefillingCompletesAgain) {
  CodeInput input(6);
  Recorder rec(input);
  fill(input, QStringLiteral("123456"));
  ASSERT_EQ(rec.completed.size(), 1);
  // A single emptied box stays a gap in the boxes, but code() joins what is left: 123456 without
  // box 2 gives 12456. That is five digits, so nothing completes.
  input.edit(2, QString());
  EXPECT_EQ(input.focusIndex(), 5);  // the focus stays where it was
  EXPECT_EQ(input.code(), QStringLiteral("12456"));
  EXPECT_EQ(rec.completed.size(), 1);
  // Completion depends on all boxes being full, not on which one was filled last. A single typed
  // digit moves the focus to the box after its own, here 3, even though the code is already full.
  input.edit(2, QStringLiteral("9"));
  EXPECT_EQ(rec.codes(), (QStringList{"123456", "129456"}));
  EXPECT_EQ(input.focusIndex(), 3);
}

TEST(CodeInput, Pastes) {
  struct Case {
    const char* name;
    QStringList before;
    int box;
    QString pasted;
    QStringList after;
    int focus;
    bool completes;
  };
  const QStringList empty{"", "", "", "", "", ""};
  // The expected values follow one rule for a text of several characters. Its digits are written
  // from the given box on and cut at the last box, then the joined code is laid out again from box
  // 0, and the focus goes to the code's length, at most 5. For "56" in box 4 of an empty input the
  // joined code is "56", so boxes 0 and 1 are filled and the focus is 2.
  const Case cases[] = {
      {"six digits with blanks and dashes into the first box",
       empty,
       0,
       QStringLiteral("12 34-56"),
       {"1", "2", "3", "4", "5", "6"},
       5,
       true},
      {"more digits than boxes keeps the first six",
       empty,
       0,
       QStringLiteral("123456789"),
       {"1", "2", "3", "4", "5", "6"},
       5,
       true},
      {"two digits into box 4 after four filled boxes",
       {"1", "2", "3", "4", "", ""},
       4,
       QStringLiteral("56"),
       {"1", "2", "3", "4", "5", "6"},
       5,
       true},
      // The boxes are rewritten from the joined code, so digits never stand after a gap.
      {"two digits into box 4 with empty boxes before it",
       empty,
       4,
       QStringLiteral("56"),
       {"5", "6", "", "", "", ""},
       2,
       false},
      {"three digits into box 4 only fill boxes 4 and 5",
       {"1", "2", "3", "4", "", ""},
       4,
       QStringLiteral("789"),
       {"1", "2", "3", "4", "7", "8"},
       5,
       true},
      {"a digit typed into a filled box spills into the next",
       {"1", "", "", "", "", ""},
       0,
       QStringLiteral("12"),
       {"1", "2", "", "", "", ""},
       2,
       false},
      // A paste without digits writes nothing, but the rest of the rule still applies.
      {"a paste without digits keeps the box and moves the focus to the code's end",
       {"7", "", "", "", "", ""},
       0,
       QStringLiteral("ab"),
       {"7", "", "", "", "", ""},
       1,
       false},
      {"a paste without digits closes a gap",
       {"1", "", "3", "", "", ""},
       1,
       QStringLiteral("--"),
       {"1", "3", "", "", "", ""},
       2,
       false},
      {"a paste without digits on a full code completes it",
       {"1", "2", "3", "4", "5", "6"},
       2,
       QStringLiteral("xy"),
       {"1", "2", "3", "4", "5", "6"},
       5,
       true},
      {"a paste over filled boxes replaces them",
       {"9", "9", "9", "9", "9", "9"},
       1,
       QStringLiteral("a1b2"),
       {"9", "1", "2", "9", "9", "9"},
       5,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodeInput input(6);
    // Single-digit edits do not close gaps, so a start such as 1, blank, 3 can be built box by
    // box.
    for (int i = 0; i < 6; ++i)
      if (!c.before[i].isEmpty()) input.edit(i, c.before[i]);
    // Made only now because the cases that start with six full boxes already emit completed during
    // the setup, and that signal must not be counted.
    Recorder rec(input);
    input.edit(c.box, c.pasted);
    EXPECT_EQ(input.boxes(), c.after);
    EXPECT_EQ(input.focusIndex(), c.focus);
    EXPECT_EQ(rec.completed.size(), c.completes ? 1 : 0);
    if (c.completes) {
      // value(0) gives an empty string when no code was recorded, so a missing signal shows up as
      // a failed comparison instead of an out-of-range access.
      EXPECT_EQ(rec.codes().value(0), c.after.join(QString()));
    }
  }
}

TEST(CodeInput, KeyboardActionCompletesOnlyAFullCode) {
  CodeInput input(6);
  Recorder rec(input);
  fill(input, QStringLiteral("12345"));
  input.submitAction(4);
  EXPECT_TRUE(rec.completed.isEmpty());
  input.edit(5, QStringLiteral("6"));
  input.submitAction(0);
  input.submitAction(5);
  // The first entry comes from typing the sixth digit, the other two from the keyboard actions.
  // The box the action comes from makes no difference: 0 works like 5.
  EXPECT_EQ(rec.codes(), (QStringList{"123456", "123456", "123456"}));
}

TEST(CodeInput, ClearEmptiesTheBoxesAndFocusesTheFirst) {
  CodeInput input(6);
  fill(input, QStringLiteral("1234"));
  input.clear();
  EXPECT_EQ(input.code(), QString());
  EXPECT_EQ(input.focusIndex(), 0);
  // length() is the number of boxes, not of digits entered, so clearing leaves it at 6.
  EXPECT_EQ(input.length(), 6);
}

}  // namespace
}  // namespace vedovozi
