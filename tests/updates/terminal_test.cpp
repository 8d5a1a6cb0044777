// Questions on a line terminal fed through pipes: what the operator sees
// (echo, CR LF, the retry message and the repeated question) and which answer
// is taken.
#include "updates/terminal.h"

#include "updates/pipe_terminal.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/wait.h"

namespace voltarine::updates {
namespace {

using testing::PipeTerminal;

// Drives the questions, the line editor and the password prompt inside the test process, with
// pipes in place of a terminal. Most tests type the keys before asking; the bytes wait in the
// pipe, and Output() afterwards drains what was echoed without blocking. The line length test
// moves more data than a pipe may hold, so it feeds and drains from threads of its own. The
// password tests replace readPassword with a fake and capture standard output instead.
const Choices kYesNo = {{"Y", "Yes"}, {"N", "No"}};

TEST(ObjectivesQuestion, TextListsKeysInByteOrder) {
  EXPECT_EQ(generateObjectivesQuestion("S", kYesNo), "S [Type in any of:  N, Y]\nN) No\nY) Yes\n");
  // Sorting uses the keys as given, while the text shows them in upper case: a (0x61) sorts after
  // C (0x43) and is then printed as A.
  EXPECT_EQ(generateObjectivesQuestion("Pick", {{"B", "b"}, {"a", "x"}, {"C", "c"}}),
            "Pick [Type in any of:  B, C, A]\nB) b\nC) c\nA) x\n");
  EXPECT_EQ(generateObjectivesQuestion("S", {}), "S [Type in any of: ]\n");
}

TEST(ObjectivesQuestion, AnswersAreTrimmedAndUpperCased) {
  struct Case {
    const char* typed;
    const char* value;
    int asked;  // times the question was shown
  };
  // In the last case "x" and the empty line are refused and " y" is trimmed and taken, so the
  // question shows three times. The bytes c2 a0 are a no-break space, which stays in the answer
  // and makes it miss.
  const Case cases[] = {
      {"y\r", "Yes", 1},     {"Y\r", "Yes", 1},         {" Y \r", "Yes", 1},  {"  n\n", "No", 1},
      {"Yes\rY\r", "Yes", 2}, {"\rN\r", "No", 2},       {"\xc2\xa0Y\rY\r", "Yes", 2},  // only the space character is trimmed
      {"x\r\r y\r", "Yes", 3},
  };
  const std::string question = "S [Type in any of:  N, Y]\r\nN) No\r\nY) Yes\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    PipeTerminal t;
    t.Type(c.typed);
    auto answer = AskObjectivesQuestion(t.terminal(), "S", kYesNo);
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    EXPECT_EQ(*answer, c.value);
    std::string out = t.Output();
    int asked = 0;
    // Counts occurrences, stepping past each match so that none is counted twice.
    for (std::size_t at = 0; (at = out.find(question, at)) != std::string::npos; at += question.size()) ++asked;
    EXPECT_EQ(asked, c.asked) << out;
    int retries = 0;
    const std::string retry = "Your answer is not among those provided. Try Again.\r\n";
    for (std::size_t at = 0; (at = out.find(retry, at)) != std::string::npos; at += retry.size()) ++retries;
    // The accepted answer gets no retry message, hence one fewer than the questions.
    EXPECT_EQ(retries, c.asked - 1) << out;
  }
}

TEST(ObjectivesQuestion, ShowsTheQuestionEchoAndRetryExactly) {
  PipeTerminal t;
  t.Type("Yes\rn\r");
  auto answer = AskObjectivesQuestion(t.terminal(), "Go?", kYesNo);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "No");
  const std::string q = "Go? [Type in any of:  N, Y]\r\nN) No\r\nY) Yes\r\n";
  // The echo keeps the "n" as typed; upper-casing affects the lookup alone.
  EXPECT_EQ(t.Output(), q + ">Yes\r\nYour answer is not among those provided. Try Again.\r\n" + q + ">n\r\n");
}

TEST(ObjectivesQuestion, LowerCaseKeyCanNeverBeChosen) {
  PipeTerminal t;
  // Answers are upper-cased before the lookup, so both "a" and "A" become "A" and miss the key
  // "a"; "b" becomes "B" and matches.
  t.Type("a\rA\rb\r");
  auto answer = AskObjectivesQuestion(t.terminal(), "Fruit", {{"a", "Apple"}, {"B", "Banana"}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "Banana");
  EXPECT_NE(t.Output().find("A) Apple"), std::string::npos);
}

TEST(ObjectivesQuestion, TerminalErrorsEndTheQuestion) {
  {
    PipeTerminal t;
    t.Type("maybe\r");
    // With the write end closed, the read after the refused answer meets the end of input instead
    // of blocking.
    t.EndInput();
    auto answer = AskObjectivesQuestion(t.terminal(), "S", kYesNo);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text(), "EOF");
  }
  {
    PipeTerminal t;
    // The interrupt arrives before the line is ended, so the Y already typed does not count as an
    // answer.
    t.Type("Y\x03");
    auto answer = AskObjectivesQuestion(t.terminal(), "S", kYesNo);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text(), "interrupted");
  }
  {
    // Writing to a pipe without a reader raises SIGPIPE, which would end the test process.
    // Ignored, it lets the write fail with EPIPE, the error expected here.
    std::signal(SIGPIPE, SIG_IGN);
    PipeTerminal t;
    t.CloseOutput();
    t.Type("Y\r");
    auto answer = AskObjectivesQuestion(t.terminal(), "S", kYesNo);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text(), std::strerror(EPIPE));
  }
}

TEST(CustomTerminal, EditsTheLineAsTyped) {
  struct Case {
    std::string typed;
    std::vector<std::string> lines;
  };
  // Some literals are split because a hex escape takes in all the hex digits after it: "\x7fd"
  // would be one escape, not a delete followed by d.
  const Case cases[] = {
      {"abc\x7f\x7f" "d\r", {"ad"}},
      {"ab\x08" "c\r", {"ac"}},
      {"\x7fx\r", {"x"}},
      {"caf\xc3\xa9\x7f" "e\r", {"cafe"}},                  // backspace drops a whole UTF-8 character
      {"a\x1b[D\x1b[Ab\x1bOPc\r", {"abc"}},                 // cursor and function keys do nothing
      {"junk\x15ok\r", {"ok"}},                             // Ctrl-U clears the line
      {"one\r\ntwo\r", {"one", "two"}},                     // CR LF ends one line, not two
      {"one\n\ntwo\n", {"one", "", "two"}},
      {"a\x01\x02" "b\x04\r", {"ab"}},                      // other control keys are ignored
      {"last", {"last"}},                                   // input ends inside a line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    PipeTerminal t;
    t.Type(c.typed);
    t.EndInput();
    for (const auto& expected : c.lines) {
      auto line = t.terminal().ReadLine();
      ASSERT_TRUE(line.has_value()) << line.error().text();
      EXPECT_EQ(*line, expected);
    }
    // A further read must report the end, which shows that no extra line was made, for instance
    // from the LF of a CR LF.
    auto end = t.terminal().ReadLine();
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().text(), "EOF");
  }
}

TEST(CustomTerminal, EchoesAndWritesLineFeedsAsCrLf) {
  PipeTerminal t;
  t.Type("ab\x7f" "c\r");
  auto written = t.terminal().Write("one\ntwo\n");
  ASSERT_TRUE(written.has_value());
  // Counts the 8 bytes passed in, not the 10 sent once each line feed has gained a carriage
  // return.
  EXPECT_EQ(*written, 8u);
  ASSERT_TRUE(t.terminal().ReadLine().has_value());
  // A backspace is echoed as back, space, back, which wipes the character from the screen.
  EXPECT_EQ(t.Output(), "one\r\ntwo\r\n>ab\b \bc\r\n");
}

TEST(CustomTerminal, LineLengthIsBounded) {
  PipeTerminal t;
  std::string typed(CustomTerminal::kMaxLine + 100, 'x');
  std::atomic<bool> lineRead{false};
  // The line may exceed what the pipe holds, so writing it from this thread could block before
  // ReadLine() starts to read.
  std::thread feeder([&] { t.Type(typed + "\r"); });
  std::thread drainer([&] {  // keeps the echo flowing until the line is read
    EXPECT_TRUE(testing::WaitUntil([&] {
      t.Output();
      return lineRead.load();
    }));
  });
  auto line = t.terminal().ReadLine();
  // Set before the joins, since the drainer runs until it sees this flag.
  lineRead = true;
  feeder.join();
  drainer.join();
  ASSERT_TRUE(line.has_value());
  // The 100 characters too many are dropped, and the line still succeeds.
  EXPECT_EQ(line->size(), CustomTerminal::kMaxLine);
}

TEST(PromptForPassword, StoresTheHiddenLineBetweenTheStatements) {
  Replaceable<ReadPasswordFn>::Override fake(readPassword, [](int fd) -> Result<std::string> {
    EXPECT_EQ(fd, 0);
    return std::string("pa ss\tword");
  });
  std::string target = "old";
  ::testing::internal::CaptureStdout();
  auto st = PromptForPassword(target, "Enter the Database password:", "Database password received");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(target, "pa ss\tword");
  // The fake prints nothing, so the blank line comes from PromptForPassword.
  EXPECT_EQ(out, "Enter the Database password:\n\nDatabase password received\n");
}

TEST(PromptForPassword, ReadErrorLeavesTheTargetAlone) {
  Replaceable<ReadPasswordFn>::Override fake(readPassword,
                                             [](int) -> Result<std::string> { return Fail("EOF"); });
  std::string target = "old";
  ::testing::internal::CaptureStdout();
  auto st = PromptForPassword(target, "Open", "Close");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "EOF");
  EXPECT_EQ(target, "old");
  // After a failed read neither the blank line nor the closing statement is printed.
  EXPECT_EQ(out, "Open\n");
}

}  // namespace
}  // namespace voltarine::updates
