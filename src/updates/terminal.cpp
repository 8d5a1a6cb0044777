/*
 * Reads operator input in two ways. The hidden password read leaves line editing to the terminal
 * driver and only turns echo off, while CustomTerminal does its own echo and editing byte by byte
 * on a console already in raw mode. Questions go out through Write, answers come back through
 * ReadLine, and the objective question repeats that pair until an answer matches a key. Bytes read
 * ahead and the last carriage return are kept in the terminal object, so one CustomTerminal should
 * serve successive questions on the same input.
 */
#include "updates/terminal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/ascii.h"
#include "updates/console.h"

namespace voltarine::updates {
namespace {

constexpr char kBackspace = 0x08, kDelete = 0x7f, kCtrlC = 0x03, kCtrlD = 0x04, kCtrlU = 0x15,
               kEscape = 0x1b;
constexpr std::size_t kMaxPassword = 64 * 1024;

std::string ErrnoText() { return std::strerror(errno); }

// Drops the last character (all bytes of a UTF-8 sequence) of line.
void DropLastChar(std::string& line) {
  // Takes bytes off the end until one that is not a continuation byte has gone: for C3 A9, A9
  // masks to 0x80 and the loop goes on, then C3 masks to 0xC0 and ends it.
  while (!line.empty()) {
    unsigned char last = static_cast<unsigned char>(line.back());
    line.pop_back();
    if ((last & 0xC0) != 0x80) break;  // not a continuation byte
  }
}

Result<std::string> ReadHiddenLine(int fd) {
  auto state = SavedConsoleState::Apply(fd, [](termios& t) {
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Needed when the console is already raw: ICANON and ISIG bring back line editing and the
    // signal keys, and ICRNL below turns Enter's carriage return into the '\n' that ends the loop.
    // state restores the earlier mode on every return.
    t.c_lflag |= ICANON | ISIG;
    t.c_iflag |= ICRNL;
  });
  if (!state) return std::unexpected(state.error());
  std::string line;
  while (true) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText());
    }
    if (n == 0) {
      // End of input after some typed bytes still yields those bytes; only an empty line becomes
      // an error.
      if (line.empty()) return Fail("EOF");
      return line;
    }
    if (c == '\n') return line;
    if (c == kBackspace) {
      if (!line.empty()) line.pop_back();
      continue;
    }
    // Tested before the append, so exactly 65536 bytes are accepted and one more fails.
    if (line.size() >= kMaxPassword) return Fail("password is too long");
    line.push_back(c);
  }
}

void WriteStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // The read that follows bypasses stdio, so without the flush the text could stay in the buffer
  // while the operator is already being waited for.
  std::fflush(stdout);
}

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

Replaceable<ReadPasswordFn> readPassword{ReadHiddenLine};

Status CustomTerminal::WriteRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(outFd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText());
    }
    // write may take only part of the bytes, so the rest goes round again.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Result<std::size_t> CustomTerminal::Write(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  for (char c : bytes) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  if (auto st = WriteRaw(out); !st) return std::unexpected(st.error());
  // Counts the caller's bytes, not the added carriage returns: "a\n" sends three bytes and returns
  // 2.
  return bytes.size();
}

Result<int> CustomTerminal::NextByte() {
  while (pending_.empty()) {
    char buf[256];
    ssize_t n = ::read(inFd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText());
    }
    if (n == 0) return kEndOfInput;
    pending_.assign(buf, static_cast<std::size_t>(n));
  }
  // The unsigned cast keeps byte 0xFF at 255, apart from kEndOfInput, which is -1.
  unsigned char c = static_cast<unsigned char>(pending_.front());
  pending_.erase(0, 1);
  return c;
}

Result<std::string> CustomTerminal::ReadLine() {
  if (auto st = WriteRaw(prompt_); !st) return std::unexpected(st.error());
  std::string line;
  enum { kText, kEscapeStart, kEscapeBody } state = kText;
  while (true) {
    auto next = NextByte();
    if (!next) return std::unexpected(next.error());
    if (*next == kEndOfInput) {
      // A partly typed line still counts as a line.
      if (!line.empty()) return line;
      return Fail("EOF");
    }
    char c = static_cast<char>(*next);
    // Kept in a member because the pair may span two calls: in "ab\r\n" the CR returns "ab", and
    // the next ReadLine skips the LF instead of returning an empty line.
    bool afterCR = lastWasCR_;
    lastWasCR_ = c == '\r';
    if (state == kEscapeStart) {  // ESC [ ... or ESC O x: cursor keys and the like
      state = (c == '[' || c == 'O') ? kEscapeBody : kText;
      continue;
    }
    if (state == kEscapeBody) {
      // A byte from 0x40 to 0x7e ends the sequence. In ESC [ 1 ; 5 C the digits and the semicolon
      // lie below that range and are swallowed, and C returns to plain text.
      if (c >= 0x40 && c <= 0x7e) state = kText;
      continue;
    }
    switch (c) {
      case '\n':
        if (afterCR) continue;
        [[fallthrough]];
      case '\r':
        if (auto st = WriteRaw("\r\n"); !st) return std::unexpected(st.error());
        return line;
      case kBackspace:
      case kDelete:
        if (!line.empty()) {
          DropLastChar(line);
          // Steps back, overwrites with a space and steps back again, which clears one column for
          // the one character dropped.
          if (auto st = WriteRaw("\b \b"); !st) return std::unexpected(st.error());
        }
        continue;
      case kCtrlU:
        while (!line.empty()) {
          DropLastChar(line);
          if (auto st = WriteRaw("\b \b"); !st) return std::unexpected(st.error());
        }
        continue;
      case kCtrlC:
        (void)WriteRaw("^C\r\n");  // the interruption is what gets reported
        return Fail("interrupted");
      case kCtrlD:
        if (line.empty()) return Fail("EOF");
        continue;
      case kEscape:
        state = kEscapeStart;
        continue;
      default:
        break;
    }
    // Compared as unsigned, since bytes of a UTF-8 sequence may be negative as char and would be
    // dropped here.
    if (static_cast<unsigned char>(c) < 0x20) continue;  // other control keys do nothing
    // Skipped before the echo too, so the screen does not show bytes that the line lacks.
    if (line.size() >= kMaxLine) continue;
    line.push_back(c);
    if (auto st = WriteRaw(std::string_view(&c, 1)); !st) return std::unexpected(st.error());
  }
}

Status PromptForPassword(std::string& target, std::string_view openingStatement,
                         std::string_view closingStatement) {
  WriteStdout(std::string(openingStatement) + "\n");
  auto line = readPassword(STDIN_FILENO);
  if (!line) return std::unexpected(line.error());
  // Assigned only after a successful read, which is what leaves target untouched on error.
  target = std::move(*line);
  // The operator's Enter was not echoed, so the leading line feed moves off the prompt line.
  WriteStdout("\n" + std::string(closingStatement) + "\n");
  return Ok();
}

std::string generateObjectivesQuestion(std::string_view statement, const Choices& choices) {
  // std::map orders its keys by unsigned byte value, in their own case.
  std::string keys = "Type in any of: ";
  std::string lines;
  for (const auto& [key, value] : choices) {
    std::string upper = AsciiUpper(key);
    // Each key adds a space before and a comma after, so A and B give "  A, B," after the colon,
    // and the loop below removes the last comma.
    keys += fmt::format(" {},", upper);
    lines += fmt::format("\n{}) {}", upper, value);
  }
  while (!keys.empty() && keys.back() == ',') keys.pop_back();
  return fmt::format("{} [{}]{}\n", statement, keys, lines);
}

Result<std::string> getInputFromTerminal(CustomTerminal& terminal, std::string_view text) {
  if (auto written = terminal.Write(text); !written) return std::unexpected(written.error());
  return terminal.ReadLine();
}

Result<std::string> getResponseForObjectiveQuestion(CustomTerminal& terminal, std::string_view question,
                                                    const Choices& choices) {
  while (true) {
    auto line = getInputFromTerminal(terminal, question);
    if (!line) return std::unexpected(line.error());
    // Only the typed answer is upper-cased, so " b " finds key "B" but no input finds a key "b".
    auto found = choices.find(AsciiUpper(TrimSpaces(*line)));
    if (found != choices.end()) return found->second;
    // There is no limit on attempts; the loop ends with a match or a terminal error, end of input
    // and Ctrl-C included.
    auto written = terminal.Write("Your answer is not among those provided. Try Again.\n");
    if (!written) return std::unexpected(written.error());
  }
}

Result<std::string> AskObjectivesQuestion(CustomTerminal& terminal, std::string_view statement,
                                          const Choices& choices) {
  return getResponseForObjectiveQuestion(terminal, generateObjectivesQuestion(statement, choices), choices);
}

}  // namespace voltarine::updates
