// Test support: a CustomTerminal whose keys come from a pipe and whose output
// goes to one, so questions can be answered and their text read back.
#pragma once

#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "updates/terminal.h"

namespace voltarine::testing {

using updates::CustomTerminal;

class PipeTerminal {
 public:
  PipeTerminal() {
    EXPECT_EQ(pipe(in_), 0);
    EXPECT_EQ(pipe(out_), 0);
    fcntl(out_[0], F_SETFL, O_NONBLOCK);
    terminal_ = std::make_unique<CustomTerminal>(in_[0], out_[1], ">");
  }
  ~PipeTerminal() {
    for (int fd : {in_[0], in_[1], out_[0], out_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  CustomTerminal& terminal() { return *terminal_; }
  void Type(const std::string& keys) { ASSERT_EQ(write(in_[1], keys.data(), keys.size()), ssize_t(keys.size())); }
  void EndInput() {
    close(in_[1]);
    in_[1] = -1;
  }
  void CloseOutput() {
    close(out_[0]);
    out_[0] = -1;
  }
  std::string Output() {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(out_[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    return all;
  }

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::unique_ptr<CustomTerminal> terminal_;
};

}  // namespace voltarine::testing
