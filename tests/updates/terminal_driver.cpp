// Runs one terminal operation as the program does, for tests under a
// pseudo-terminal:
//   terminal_driver password            PromptForPassword with the program's texts
//   terminal_driver ask                 a yes/no question on a raw-mode line terminal
//   terminal_driver startup <base> <v>  StartupChecks without a terminal of its own
// Prints the outcome ("got=[...]", "answer=...", "ok" or "error=...") and the
// terminal's echo and line modes afterwards ("modes echo=1 icanon=1").
#include <cstdio>
#include <cstring>
#include <string>

#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "updates/console.h"
#include "updates/terminal.h"
#include "updates/update_check.h"

namespace {

void PrintModes() {
  termios t{};
  if (tcgetattr(STDIN_FILENO, &t) != 0) {
    fmt::print("modes none\n");
    return;
  }
  fmt::print("modes echo={} icanon={}\n", (t.c_lflag & ECHO) ? 1 : 0, (t.c_lflag & ICANON) ? 1 : 0);
}

int Report(const voltarine::Status& st) {
  if (!st) {
    fmt::print("error={}\n", st.error().text());
    PrintModes();
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace voltarine::updates;
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "password") {
    std::string password;
    if (int rc = Report(PromptForPassword(password, "Enter the Database password:", "Database password received"))) {
      return rc;
    }
    fmt::print("got=[{}]\n", password);
  } else if (mode == "ask") {
    auto raw = MakeRaw(STDIN_FILENO);
    if (!raw) return Report(std::unexpected(raw.error()));
    CustomTerminal terminal(STDIN_FILENO, STDIN_FILENO, ">");
    auto answer = AskObjectivesQuestion(terminal, "Do you agree?", {{"Y", "Yes"}, {"N", "No"}});
    (*raw)->Restore();
    if (!answer) return Report(std::unexpected(answer.error()));
    fmt::print("answer={}\n", *answer);
  } else if (mode == "startup" && argc == 4) {
    if (int rc = Report(StartupChecks(nullptr, argv[3], "Voltarine", argv[2]))) return rc;
    fmt::print("ok\n");
  } else {
    std::fprintf(stderr, "usage: terminal_driver password | ask | startup <base> <version>\n");
    return 2;
  }
  std::fflush(stdout);
  PrintModes();
  return 0;
}
