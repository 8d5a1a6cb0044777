// Questions put to the operator at start: a hidden password entry and a
// multiple-choice question answered by typing one of a few keys.
//
// CustomTerminal is the line terminal that questions are written to and
// answers read from. It works on a console in raw mode (the caller sets the
// mode, see console.h): it shows its prompt, echoes what is typed, handles
// backspace, and writes every line feed as carriage return plus line feed. It
// reads from inFd and writes to outFd (both may be the same terminal).
// One thread at a time.
//
// The password entry talks to the process's standard input and output
// directly and reads the hidden line through the replaceable readPassword.
//
// Errors of the terminal and of the hidden read are returned unchanged; an
// answer that matches no key is not an error (the question is asked again).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "core/result.h"
#include "updates/replaceable.h"

namespace voltarine::updates {

class CustomTerminal {
 public:
  // Longest line ReadLine keeps; further typed bytes are dropped.
  static constexpr std::size_t kMaxLine = 4096;

  CustomTerminal(int inFd, int outFd, std::string prompt)
      : inFd_(inFd), outFd_(outFd), prompt_(std::move(prompt)) {}

  // Shows the prompt, lets the operator type and edit one line with echo and
  // returns it without the line end. Ctrl-C gives the error "interrupted";
  // the end of input (or Ctrl-D on an empty line) gives "EOF".
  [[nodiscard]] Result<std::string> ReadLine();

  // Writes text, each line feed as CR LF; the count is of the given bytes.
  [[nodiscard]] Result<std::size_t> Write(std::string_view bytes);

 private:
  [[nodiscard]] Status WriteRaw(std::string_view bytes);
  // The next input byte (0-255), kEndOfInput, or a read error.
  static constexpr int kEndOfInput = -1;
  [[nodiscard]] Result<int> NextByte();

  int inFd_;
  int outFd_;
  std::string prompt_;
  std::string pending_;       // bytes read past the last returned line
  bool lastWasCR_ = false;    // a line feed right after CR ends no second line
};

// Choices: answer key (upper case to be answerable) -> value shown and returned.
using Choices = std::map<std::string, std::string>;

// Reads one line from the terminal on fd without echo, restoring the console
// afterwards; the line without its end, or an error (not a terminal, EOF).
using ReadPasswordFn = Result<std::string>(int fd);
extern Replaceable<ReadPasswordFn> readPassword;

// Writes the opening statement, reads the hidden line into target (left as it
// was on error), then writes a line feed and the closing statement.
[[nodiscard]] Status PromptForPassword(std::string& target, std::string_view openingStatement,
                                       std::string_view closingStatement);

// "<statement> [Type in any of:  K1, K2]\nK1) v1\nK2) v2\n", keys in byte order.
std::string generateObjectivesQuestion(std::string_view statement, const Choices& choices);

// Writes text, then reads one line.
[[nodiscard]] Result<std::string> getInputFromTerminal(CustomTerminal& terminal, std::string_view text);

// Asks until an answer (spaces trimmed, upper-cased) is a key; its value.
[[nodiscard]] Result<std::string> getResponseForObjectiveQuestion(CustomTerminal& terminal,
                                                                  std::string_view question,
                                                                  const Choices& choices);

[[nodiscard]] Result<std::string> AskObjectivesQuestion(CustomTerminal& terminal, std::string_view statement,
                                                        const Choices& choices);

}  // namespace voltarine::updates
