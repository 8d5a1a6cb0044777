// Terminal prompts on a real pseudo-terminal: the hidden password read, the
// raw-mode question, the start-up check making its own terminal, and the
// console given back afterwards.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "updates/pty_session.h"
#include "updates/update_server.h"

namespace voltarine::updates {
namespace {

using testing::PtySession;

// Runs the terminal driver as a child process on a pseudo-terminal and compares what it wrote, CR
// LF included. The interactive tests wait for the prompt, then for the terminal mode, and then
// send keys; keys sent before the mode switch could be echoed or edited by the wrong rules.
// Finish() collects the remaining output and the exit status, and the driver's closing "modes"
// line shows whether the console was restored. The start-up tests add a scripted update server and
// an empty folder for the child to run in.
TEST(HiddenPassword, TypedCharactersAreNotEchoed) {
  PtySession session({TERMINAL_DRIVER, "password"});
  ASSERT_TRUE(session.ReadUntil("Enter the Database password:\r\n"));
  ASSERT_TRUE(session.WaitForHidden());
  // Hidden input is still read in line mode, so the terminal itself does the editing: 0x7f erases
  // the x and leaves "hunter2 y", and the carriage return ends the line.
  session.Send("hunter2 x\x7fy\r");
  EXPECT_EQ(session.Finish(), 0);
  const std::string& out = session.output();
  // The closing statement follows on a new line, and nothing typed shows
  // before the driver prints what it got.
  EXPECT_EQ(out.substr(0, out.find("got=")),
            "Enter the Database password:\r\n\r\nDatabase password received\r\n")
      << out;
  EXPECT_NE(out.find("got=[hunter2 y]\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("modes echo=1 icanon=1"), std::string::npos) << out;
}

TEST(HiddenPassword, EndOfInputIsAnErrorAndEchoComesBack) {
  PtySession session({TERMINAL_DRIVER, "password"});
  ASSERT_TRUE(session.ReadUntil("Enter the Database password:\r\n"));
  ASSERT_TRUE(session.WaitForHidden());
  session.Send("\x04");  // Ctrl-D on an empty line
  EXPECT_EQ(session.Finish(), 1);
  EXPECT_NE(session.output().find("error=EOF\r\nmodes echo=1 icanon=1"), std::string::npos) << session.output();
}

TEST(HiddenPassword, InterruptGivesTheConsoleBack) {
  PtySession session({TERMINAL_DRIVER, "password"});
  ASSERT_TRUE(session.ReadUntil("Enter the Database password:\r\n"));
  ASSERT_TRUE(session.WaitForHidden());
  session.Send("abc\x03");  // Ctrl-C ends the program...
  // Waits for the program to go before the mode is checked. The status is ignored, since Finish()
  // returns -1 for a program ended by a signal.
  session.Finish();
  // ...and echo is on again for the shell that comes back.
  EXPECT_TRUE(session.WaitForMode([](const termios& t) { return (t.c_lflag & ECHO) != 0; },
                                  std::chrono::seconds(5)));
}

TEST(HiddenPassword, StandardInputFromAFileIsAnError) {
  testing::TempDir dir;
  // The file holds a complete line, so the failure comes from standard input not being a terminal
  // and not from a lack of input.
  std::string file = (dir.path() / "pw.txt").string();
  { std::ofstream(file) << "secret\n"; }
  PtySession session({TERMINAL_DRIVER, "password"}, "", file);
  EXPECT_EQ(session.Finish(), 1);
  EXPECT_NE(session.output().find("error=" + std::string(std::strerror(ENOTTY))), std::string::npos)
      << session.output();
  EXPECT_EQ(session.output().find("secret"), std::string::npos);
}

TEST(QuestionOnTerminal, AnswersAsTheOperatorTypesThem) {
  struct Case {
    std::vector<std::string> answers;  // one per time the question is shown
    std::string value;
  };
  // "Yes" is the value of a choice, not its key, so it is refused and the question comes again; so
  // does an empty line.
  const Case cases[] = {
      {{"y"}, "Yes"},
      {{" Y "}, "Yes"},
      {{"Yes", "Y"}, "Yes"},
      {{"", "N"}, "No"},
  };
  const std::string question = "Do you agree? [Type in any of:  N, Y]\r\nN) No\r\nY) Yes\r\n>";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers.front() + "|" + c.value);
    PtySession session({TERMINAL_DRIVER, "ask"});
    // Grows to the whole output expected so far. ReadUntil() searches from the start of the
    // output, so waiting for the question alone would match its first showing again and send the
    // second answer too early.
    std::string expected;
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      if (i > 0) expected += "Your answer is not among those provided. Try Again.\r\n";
      expected += question;
      ASSERT_TRUE(session.ReadUntil(expected)) << session.output();
      ASSERT_TRUE(session.WaitForRaw());
      // Raw mode passes Enter on as a carriage return, without turning it into a line feed.
      session.Send(c.answers[i] + "\r");
      expected += c.answers[i] + "\r\n";  // echoed by the line terminal
    }
    EXPECT_EQ(session.Finish(), 0);
    EXPECT_EQ(session.output(), expected + "answer=" + c.value + "\r\nmodes echo=1 icanon=1\r\n");
  }
}

// The service offers 0.0.1 while the tests run as 0.0.1-beta.4, so there is an update to ask
// about.
class StartupOnTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ready());
    server.Route(testing::QueryTarget("Voltarine"), 200, R"({"name":"0.0.1"})");
    server.Route(testing::DownloadTarget("Voltarine"), 200, "release 0.0.1");
  }
  testing::UpdateServer server;
  testing::TempDir cwd;
};

TEST_F(StartupOnTerminal, OwnTerminalHasItsPromptAndIsGivenBack) {
  PtySession session({TERMINAL_DRIVER, "startup", server.BaseUrl(), "0.0.1-beta.4"}, cwd.path().string());
  ASSERT_TRUE(session.ReadUntil("N) No\r\nY) Yes\r\n> ")) << session.output();
  ASSERT_TRUE(session.WaitForRaw());
  session.Send("Y\r");
  // A finished download also exits with 1: StartupChecks hands its instructions back as an error,
  // so the old program does not carry on.
  EXPECT_EQ(session.Finish(), 1);
  EXPECT_NE(session.output().find("> Y\r\nUpdate Download started.\r\n"), std::string::npos) << session.output();
  // Printed after the console was given back, so line feeds are CR LF again.
  EXPECT_NE(session.output().find("error=Successfully downloaded version 0.0.1 to this folder.\r\n- Delete "
                                  "'voltarine'\r\n- Rename 'voltarine_v0.0.1' to 'voltarine'\r\nthen run the app "
                                  "as usual\r\n\r\nmodes echo=1 icanon=1"),
            std::string::npos)
      << session.output();
  std::ifstream file(cwd.path() / "voltarine_v0.0.1");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "release 0.0.1");
}

TEST_F(StartupOnTerminal, DeclinedUpdateGoesOnWithTheConsoleRestored) {
  PtySession session({TERMINAL_DRIVER, "startup", server.BaseUrl(), "0.0.1-beta.4"}, cwd.path().string());
  ASSERT_TRUE(session.ReadUntil("> ")) << session.output();
  ASSERT_TRUE(session.WaitForRaw());
  session.Send("n\r");
  EXPECT_EQ(session.Finish(), 0);
  EXPECT_NE(session.output().find("ok\r\nmodes echo=1 icanon=1"), std::string::npos) << session.output();
  // Declining leaves no file behind, not even an empty one.
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

}  // namespace
}  // namespace voltarine::updates
