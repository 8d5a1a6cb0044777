// The command line as the operator meets it: the driver runs GenerateCliApp
// and RunCliApp on a pseudo-terminal, with the real argument parsing, raw
// mode, the hidden password read and, where a case needs one, the scripted
// update service.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/identity.h"
#include "updates/pty_session.h"
#include "updates/update_server.h"

namespace voltarine::app {
namespace {

using testing::PtySession;

// Builds the argument list for cli_driver. The driver takes the base address as its first argument
// and hands the remaining ones to the command line parser, so an empty address must still be
// passed as an argument of its own; otherwise the command would be taken for the address.
std::vector<std::string> DriverArgs(const std::string& baseUrl, std::vector<std::string> args) {
  std::vector<std::string> argv{APP_CLI_DRIVER, baseUrl};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// "Field=value" lines printed by the driver after the run action.
std::map<std::string, std::string> ConfigLines(const std::string& output) {
  std::map<std::string, std::string> fields;
  // Reading starts at the line that confirms the password, which skips what was printed before it.
  // Without that line find gives npos, and npos + 1 wraps to 0, so the whole output is read;
  // unattended runs, where no password is typed, depend on this.
  std::istringstream in(output.substr(output.find("Database password received") + 1));
  for (std::string line; std::getline(in, line);) {
    // The pseudo-terminal turns each line feed into a carriage return and a line feed, and getline
    // removes only the latter.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto eq = line.find('=');
    // The first equals sign splits the line, so a value may contain more of them. Any other output
    // line with an equals sign becomes an entry too, which matters to a test that compares the
    // whole map.
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

// The outcome of one finished driver process. config is parsed from output; the driver prints the
// configuration fields only after a completed run action, so after a failed run they are absent.
struct DriverRun {
  int status = -1;
  std::string output;
  std::map<std::string, std::string> config;
};

// Runs the driver, types the password at the hidden prompt, collects the result.
DriverRun RunWithPassword(std::vector<std::string> args, const std::string& password = "s3cret pass") {
  // The empty base address switches the update check off, so the password is the first thing
  // asked.
  PtySession session(DriverArgs("", std::move(args)));
  DriverRun run;
  // The password is sent only once the prompt has appeared and the hidden state is reached, so
  // that it is not echoed into the output. If either wait fails nothing is typed, and the status
  // and output are still collected for the caller's assertions.
  if (session.ReadUntil("Enter the Database password:") && session.WaitForHidden()) {
    session.Send(password + "\r");
  }
  run.status = session.Finish();
  run.output = session.output();
  run.config = ConfigLines(run.output);
  return run;
}

// Compares the complete map, so a field that the driver starts or stops printing fails here as
// well as a changed default. The single key fills both BmrsUsername and BmrsPassword.
// ServerInterval is printed in nanoseconds: 100000000 is the 100ms default that the help shows.
TEST(CommandLine, DefaultsFillTheConfiguration) {
  DriverRun run = RunWithPassword({"run", "--key", "K", "--dbname", "D"});
  // A failed run ends the test here with the driver's output, since its map would differ in nearly
  // every field.
  ASSERT_EQ(run.status, 0) << run.output;
  const std::map<std::string, std::string> expected = {
      {"MaxSubscribers", "10000"},
      {"MaxSubscriptions", "10000"},
      {"SubscriberTokensFile", ""},
      {"AllowedOrigins", ""},
      {"Source", "bmrs"},
      {"IrisQueue", ""},
      {"IrisClientId", ""},
      {"IrisSecret", ""},
      {"IrisNamespace", "elexon-insights-iris"},
      {"IrisTokenUrl", ""},
      {"IrisAmqpHost", ""},
      {"IrisAmqpPort", "5671"},
      {"BmrsHost", "bmrs.test.invalid"},
      {"BmrsPort", "61613"},
      {"BmrsTopic", "/topic/bmrsTopic"},
      {"BmrsUsername", "K"},
      {"BmrsPassword", "K"},
      {"ClientId", GetDefaultClientId()},
      {"HeartbeatInSeconds", "240"},
      {"DbHost", "localhost"},
      {"DbUser", "postgres"},
      {"DbPassword", "s3cret pass"},
      {"DbPasswordFromLibpq", "0"},
      {"DbSslMode", "prefer"},
      {"DbPort", "5432"},
      {"DbName", "D"},
      {"MessageTTL", "129600"},
      {"ProductName", "Voltarine"},
      {"Version", "0.0.1-beta.4"},
      {"MacAddress", GetDefaultClientId()},
      {"AppServiceBaseUrl", ""},
      {"ServerAddress", "0.0.0.0"},
      {"ServerPort", "8080"},
      {"ServerInterval", "100000000"},
      {"MetricsPort", "0"},
  };
  EXPECT_EQ(run.config, expected) << run.output;
}

// Covers short options, long options and the "--name=value" form. Each case names just the fields
// it is about; the full set of defaults is compared in the test above.
TEST(CommandLine, OptionsAndAliasesSetTheirFields) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> fields;
  };
  // Intervals are expected in nanoseconds: "250ms" is 250000000 and "1m30s" is 90 seconds,
  // 90000000000. The port 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value.
  // Giving -c changes ClientId alone: MacAddress keeps the machine's default.
  const Case cases[] = {
      {{"run", "-k", "K", "-N", "D", "--maxsubscribers", "20", "--maxsubscriptions", "30", "--subscribertokens",
        "/etc/tokens", "--allowedorigins", "https://a.example,https://b.example"},
       {{"MaxSubscribers", "20"},
        {"MaxSubscriptions", "30"},
        {"SubscriberTokensFile", "/etc/tokens"},
        {"AllowedOrigins", "https://a.example,https://b.example"}}},
      {{"run", "-k", "K", "-N", "D", "-H", "dbserver", "-P", "6543"},
       {{"DbHost", "dbserver"}, {"DbPort", "6543"}, {"BmrsUsername", "K"}, {"DbName", "D"}}},
      {{"run", "-k", "K", "-N", "D", "--serverinterval", "250ms"}, {{"ServerInterval", "250000000"}}},
      {{"run", "-k", "K", "-N", "D", "-i", "1m30s"}, {{"ServerInterval", "90000000000"}}},
      {{"run", "-k", "K", "-N", "D", "-c", "client-7", "-b", "30", "-t", "60", "-U", "loader", "-s", "9090"},
       {{"ClientId", "client-7"},
        {"HeartbeatInSeconds", "30"},
        {"MessageTTL", "60"},
        {"DbUser", "loader"},
        {"ServerPort", "9090"},
        {"MacAddress", GetDefaultClientId()}}},
      {{"run", "--key=K2", "--dbname=D2", "--dbport=18446744073709551615", "--client-id", "x"},
       {{"BmrsPassword", "K2"}, {"DbName", "D2"}, {"DbPort", "18446744073709551615"}, {"ClientId", "x"}}},
      {{"run", "-k", "K", "-N", "D", "--dbsslmode", "verify-full", "--serveraddress", "127.0.0.1"},
       {{"DbSslMode", "verify-full"}, {"ServerAddress", "127.0.0.1"}, {"DbPasswordFromLibpq", "0"}}},
      {{"run", "-k", "K", "-N", "D", "--dbsslmode=disable", "--serveraddress=::1"},
       {{"DbSslMode", "disable"}, {"ServerAddress", "::1"}}},
      {{"run", "-k", "K", "-N", "D", "--metricsport", "9100"}, {{"MetricsPort", "9100"}, {"ServerPort", "8080"}}},
  };
  for (const Case& c : cases) {
    // Index 3 means that a case needs at least four arguments. With the short options it is "-N",
    // with the equals forms it is the third option.
    SCOPED_TRACE(c.args[3] + " " + c.args.back());
    DriverRun run = RunWithPassword(c.args);
    ASSERT_EQ(run.status, 0) << run.output;
    // A field that the driver did not print reads as empty text and so fails against the non-empty
    // values listed above.
    for (const auto& [field, value] : c.fields) EXPECT_EQ(run.config[field], value) << field;
  }
}

// A command line that cannot be run as given is a usage error (status 2,
// every required option missing named at once); an option's value that is
// refused is a configuration error (78).
TEST(CommandLine, FrameworkErrorsEndBeforeAnyPrompt) {
  // These are the statuses the driver derives from the error's kind, written as numbers so that a
  // change of the mapping is noticed.
  constexpr int kUsage = 2;
  constexpr int kConfiguration = 78;
  struct Case {
    std::vector<std::string> args;
    std::string error;
    int status;
  };
  // Missing, clashing or unexpected arguments are usage errors; a value that an option refuses is
  // a configuration error. Numeric cases sit just outside the accepted range: 0 and 65536 for a
  // port, 255 plus one in the last part of an address, 2^64 for the time to live. The clash of
  // --key with --key-file is expected although the named file does not exist, so it has to be
  // reported before the file is opened.
  const Case cases[] = {
      {{"run", "--dbname", "D"}, "Error running CLI App: --key or --key-file is required", kUsage},
      {{"run"}, "Error running CLI App: --key or --key-file is required; --dbname is required", kUsage},
      {{"run", "-k", "K", "--key-file", "/nonexistent", "-N", "D"},
       "Error running CLI App: --key and --key-file cannot be used together", kUsage},
      {{"run", "-k", "K", "-N", "D", "--dbsslmode", "on"},
       "Error running CLI App: --dbsslmode: on not in {disable,allow,prefer,require,verify-ca,verify-full}",
       kConfiguration},
      {{"run", "-k", "K", "-N", "D", "--serveraddress", "localhost"},
       "Error running CLI App: --serveraddress: \"localhost\" is not an IPv4 or IPv6 address", kConfiguration},
      {{"run", "-k", "K", "-N", "D", "--serveraddress", "10.0.0.256"},
       "Error running CLI App: --serveraddress: \"10.0.0.256\" is not an IPv4 or IPv6 address", kConfiguration},
      {{"run", "-k", "K", "-N", "D", "--metricsport", "0"},
       "Error running CLI App: --metricsport: Value 0 not in range 1 to 65535", kConfiguration},
      {{"run", "-k", "K", "-N", "D", "--metricsport", "65536"},
       "Error running CLI App: --metricsport: Value 65536 not in range 1 to 65535", kConfiguration},
      {{"run", "-k", "K"}, "Error running CLI App: --dbname is required", kUsage},
      {{"run", "-k", "K", "-N", "D", "-P", "-1"}, "Error running CLI App: --dbport: \"-1\" is not an unsigned integer",
       kConfiguration},
      {{"run", "-k", "K", "-N", "D", "-b", "1e3"},
       "Error running CLI App: --heartbeat: \"1e3\" is not an unsigned integer", kConfiguration},
      {{"run", "-k", "K", "-N", "D", "-t", "18446744073709551616"},
       "Error running CLI App: --ttl: \"18446744073709551616\" is out of range for an unsigned 64-bit integer",
       kConfiguration},
      {{"run", "-k", "K", "-N", "D", "-i", "10"},
       "Error running CLI App: --serverinterval: time: missing unit in duration \"10\"", kConfiguration},
      {{"run", "-k", "K", "-N", "D", "-i", "-5s"},
       "Error running CLI App: --serverinterval: time: negative duration \"-5s\" is not allowed", kConfiguration},
      {{"start"}, "Error running CLI App: The following argument was not expected: start", kUsage},
      {{"iris", "--check"},
       "Error running CLI App: --queue is required; --client-id is required; --secret-file is required; "
       "--dbname is required",
       kUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Nothing is typed in this session, so the driver has to end by itself.
    PtySession session(DriverArgs("", c.args));
    EXPECT_EQ(session.Finish(), c.status);
    // The line end belongs to the match: a further problem appended after the expected text would
    // fail the case. The first case thereby shows that --dbname, which was given, is not named as
    // missing.
    EXPECT_NE(session.output().find(c.error + "\r\n"), std::string::npos) << session.output();
    // Neither the password question nor the "> " prompt of the update question may have been
    // reached. A new case must therefore not have an error text that contains "password" or ">".
    EXPECT_EQ(session.output().find("password"), std::string::npos);
    EXPECT_EQ(session.output().find(">"), std::string::npos);
    // DbName is still empty even where -N was given, so a refused command line leaves the
    // configuration unfilled. The latch has not been counted down and the terminal has its echo
    // and line modes.
    EXPECT_NE(session.output().find("config-empty=1 latch-open=0 console-restored=1"), std::string::npos);
    // A usage error says where the options are.
    EXPECT_EQ(session.output().find("voltarine --help lists the commands") != std::string::npos,
              c.status == kUsage)
        << session.output();
  }
}

// A password prompt needs a terminal. With standard input redirected from a file the program must
// refuse and name --non-interactive as the way out, and not read the file's line as the answer.
TEST(CommandLine, StandardInputFromAFileIsRefused) {
  testing::TempDir dir;
  std::string file = (dir.path() / "answers.txt").string();
  { std::ofstream(file) << "s3cret\n"; }
  // The second argument is the working directory, left at its default here; the third names the
  // file that becomes standard input.
  PtySession session(DriverArgs("", {"run", "-k", "K", "-N", "D"}), "", file);
  // Status 1 is the general failure: the arguments themselves are valid, so neither 2 nor 78
  // applies.
  EXPECT_EQ(session.Finish(), 1);
  EXPECT_NE(session.output().find("Error running CLI App: error setting up terminal: "), std::string::npos)
      << session.output();
  EXPECT_NE(session.output().find("give --non-interactive"), std::string::npos) << session.output();
  EXPECT_EQ(session.output().find("Enter the Database password:"), std::string::npos);
}

TEST(CommandLine, HelpListsTheOptionsInOrderWithoutRunning) {
  // --key and --dbname are absent, yet the status is 0: asking for help must win over the check
  // for required options.
  PtySession session(DriverArgs("", {"run", "--help"}));
  EXPECT_EQ(session.Finish(), 0);
  const std::string& help = session.output();
  // The list has to follow the printed order. The client id is computed because its default
  // differs between machines. "NOT RUN" is written by the driver after the help, so finding it
  // last shows that the run action did not start.
  const std::vector<std::string> inOrder = {
      "-k,--key KEY",
      "-c,--client-id CLIENT_ID=" + GetDefaultClientId(),
      "-b,--heartbeat HEART_BEAT=240",
      "-t,--ttl TTL=129600 (1.5 days)",
      "-H,--dbhost DB_HOST_NAME=localhost",
      "-U,--dbuser DB_USER=postgres",
      "-N,--dbname DB_NAME REQUIRED",
      "-P,--dbport DB_PORT=5432",
      "-s,--serverport SERVER_PORT=8080",
      "-i,--serverinterval SERVER_INTERVAL=100ms",
      "--non-interactive",
      "--key-file FILE",
      "--dbpassword-file FILE",
      "--dbsslmode MODE",
      "--serveraddress SERVER_ADDRESS",
      "--metricsport PORT",
      "NOT RUN",
  };
  std::size_t at = 0;
  for (const auto& entry : inOrder) {
    std::size_t found = help.find(entry, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << entry << "\n" << help;
    // The next search starts behind the entry just found, so an option printed too early counts as
    // missing.
    at = found + entry.size();
  }
  EXPECT_NE(help.find("The Scripting Key KEY for the Elexon service"), std::string::npos);
  // These options are looked for anywhere in the help; their position is not part of the check.
  for (const char* option :
       {"--maxsubscribers N=10000", "--maxsubscriptions N=10000", "--subscribertokens FILE", "--allowedorigins LIST"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option << "\n" << help;
  }
  EXPECT_NE(help.find("The name DB_NAME of the PostgreSQL database t deposit the data."), std::string::npos);
  // No backquote may reach the operator: value names such as KEY and DB_NAME stand bare in the
  // descriptions.
  EXPECT_EQ(help.find('`'), std::string::npos);
  EXPECT_EQ(help.find("Enter the Database password:"), std::string::npos);
}

// An empty command line is not a usage error: it prints the application's help and ends with
// status 0.
TEST(CommandLine, NoCommandShowsTheApplicationHelp) {
  PtySession session(DriverArgs("", {}));
  EXPECT_EQ(session.Finish(), 0);
  EXPECT_NE(session.output().find("Voltarine v0.0.1-beta.4"), std::string::npos) << session.output();
  // The usage line names the program as typed; iris, the feed of today,
  // comes first, run under the heading of the legacy feed.
  EXPECT_NE(session.output().find("Usage: voltarine [OPTIONS] [SUBCOMMAND]"), std::string::npos)
      << session.output();
  // The two leading spaces and the trailing one aim at the command's own entry in the list, not at
  // the same letters inside a sentence.
  const std::size_t iris = session.output().find("  iris ");
  const std::size_t legacy = session.output().find("Legacy BMRS feed (switched off by Elexon in 2024):");
  const std::size_t run = session.output().find("  run ");
  EXPECT_NE(iris, std::string::npos) << session.output();
  EXPECT_NE(legacy, std::string::npos) << session.output();
  EXPECT_LT(iris, legacy);
  EXPECT_LT(legacy, run);
  EXPECT_NE(session.output().find("A Command Line Application to Extract Data from ELEXON and push it to "
                                  "PostgreSQL database and to Subscribed Client Apps"),
            std::string::npos);
  EXPECT_NE(session.output().find("NOT RUN"), std::string::npos);
}

// Exercises the attended path from the query to the question, with a scripted service and both
// answers. The driver runs as 0.0.1-beta.4, and the service names 0.0.1. Above the shared patch
// part the release ranks 3*16129 = 48387 against 2*16129 + 4*127 = 32766 for the beta, so it is
// offered. A change of the driver's version has to keep that order.
TEST(CommandLine, UpdateQuestionComesBeforeThePassword) {
  testing::UpdateServer server;
  ASSERT_TRUE(server.ready());
  server.Route(testing::QueryTarget("Voltarine"), 200, R"({"name":"0.0.1"})");
  server.Route(testing::DownloadTarget("Voltarine"), 200, "new program");

  {  // Declined: start-up goes on to the password.
    // A downloaded release is saved in the working directory, so each block runs in a fresh
    // temporary one that can be inspected afterwards.
    testing::TempDir cwd;
    PtySession session(DriverArgs(server.BaseUrl(), {"run", "-k", "K", "-N", "D"}), cwd.path().string());
    // N is printed before Y although the question is built with Y first. The ">" at the end is the
    // start of the prompt, so the whole question has been shown.
    ASSERT_TRUE(session.ReadUntil("N) No\r\nY) Yes\r\n>")) << session.output();
    // Typing starts only after raw mode is on; until then the terminal's own line handling would
    // treat the keys differently.
    ASSERT_TRUE(session.WaitForRaw());
    // The lower-case letter is deliberate input: the key is offered as "N", and the answer must
    // still be taken as No. The carriage return is what the Enter key sends in raw mode.
    session.Send("n\r");
    ASSERT_TRUE(session.ReadUntil("Enter the Database password:")) << session.output();
    ASSERT_TRUE(session.WaitForHidden());
    session.Send("pw\r");
    EXPECT_EQ(session.Finish(), 0) << session.output();
    EXPECT_EQ(ConfigLines(session.output())["AppServiceBaseUrl"], server.BaseUrl());
    // Declining must leave no file behind, not even an empty one.
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
  }
  {  // Accepted: the release is saved and start-up ends with the instructions.
    testing::TempDir cwd;
    PtySession session(DriverArgs(server.BaseUrl(), {"run", "-k", "K", "-N", "D"}), cwd.path().string());
    ASSERT_TRUE(session.ReadUntil("Y) Yes\r\n>")) << session.output();
    ASSERT_TRUE(session.WaitForRaw());
    session.Send("Y\r");
    // The instructions come back as an error so that start-up ends, which is why a successful
    // download still gives status 1 and the "Error running CLI App" prefix below.
    EXPECT_EQ(session.Finish(), 1);
    const std::string& out = session.output();
    EXPECT_NE(out.find("Update Download started.\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Error running CLI App: Successfully downloaded version 0.0.1 to this folder.\r\n"
                       "- Delete 'voltarine'\r\n- Rename 'voltarine_v0.0.1' to 'voltarine'\r\n"
                       "then run the app as usual\r\n"),
              std::string::npos)
        << out;
    // The password must not be asked for once the download has been accepted.
    EXPECT_EQ(out.find("Enter the Database password:"), std::string::npos);
    EXPECT_NE(out.find("config-empty=1 latch-open=0 console-restored=1"), std::string::npos) << out;
    // The saved file has to hold the served body byte for byte under the versioned name; the
    // program's own name, voltarine, is left to the operator.
    std::ifstream file(cwd.path() / "voltarine_v0.0.1");
    std::string content((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(content, "new program");
  }
}

// A file holding content, with the given mode; its path.
std::string WriteFile(const testing::TempDir& dir, const std::string& name, const std::string& content,
                      std::filesystem::perms mode) {
  std::filesystem::path path = dir.path() / name;
  { std::ofstream(path, std::ios::binary) << content; }
  // The mode is set after the content has been written. A mode given at creation would be narrowed
  // by the umask, and a file that is already read-only could not be filled by an ordinary user.
  std::filesystem::permissions(path, mode);
  return path.string();
}

// Mode 0600. The tests add single permission bits to it to obtain the modes that must be refused.
constexpr auto kOwnerOnly = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Runs the driver with standard input from /dev/null, as a service manager
// would: there is no terminal to ask at.
DriverRun RunUnattended(std::vector<std::string> args, const std::string& baseUrl = "",
                        const std::string& cwd = "") {
  // No input is sent at any point, so an unexpected question could not be answered.
  PtySession session(DriverArgs(baseUrl, std::move(args)), cwd, "/dev/null");
  DriverRun run;
  run.status = session.Finish();
  run.output = session.output();
  run.config = ConfigLines(run.output);
  return run;
}

// Shows where an unattended run gets its secrets: the first line of a file, or, for the database
// password alone, libpq. DbPasswordFromLibpq tells an intended empty password field from one that
// was read, so it is checked together with DbPassword.
TEST(CommandLine, UnattendedRunTakesSecretsFromFilesOrLeavesThePasswordToLibpq) {
  testing::TempDir dir;
  // The second line is there to show that it is not taken into the password.
  const std::string twoLines = WriteFile(dir, "pw", "pw one\nsecond line\n", kOwnerOnly);
  const std::string noLineEnd = WriteFile(dir, "pw2", "last line without end", kOwnerOnly);
  // A file that its owner can only read, mode 0400, has to be accepted as well as 0600. Both the
  // carriage return and the line feed must be cut from the key.
  const std::string key = WriteFile(dir, "key", "KEY-from-file\r\n", std::filesystem::perms::owner_read);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> fields;
  };
  const Case cases[] = {
      {"password file: its first line",
       {"run", "--non-interactive", "-k", "K", "-N", "D", "--dbpassword-file", twoLines},
       {{"DbPassword", "pw one"}, {"DbPasswordFromLibpq", "0"}, {"BmrsUsername", "K"}}},
      {"no password file: libpq finds the password",
       {"run", "--non-interactive", "-k", "K", "-N", "D"},
       {{"DbPassword", ""}, {"DbPasswordFromLibpq", "1"}}},
      {"key file, CRLF line end; a last line without line end",
       {"run", "--non-interactive", "--key-file", key, "-N", "D", "--dbpassword-file", noLineEnd},
       {{"BmrsUsername", "KEY-from-file"},
        {"BmrsPassword", "KEY-from-file"},
        {"DbPassword", "last line without end"},
        {"DbPasswordFromLibpq", "0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverRun run = RunUnattended(c.args);
    // The status is asserted first because the fields are meaningful only after a completed run.
    ASSERT_EQ(run.status, 0) << run.output;
    for (const auto& [field, value] : c.fields) EXPECT_EQ(run.config[field], value) << field;
    EXPECT_EQ(run.output.find("Enter the Database password:"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("error setting up terminal"), std::string::npos) << run.output;
  }
}

// Unattended, the update check may report but not decide: a newer release and a failed query both
// leave the status at 0. At a terminal the same failed query would be returned as an error and end
// start-up.
TEST(CommandLine, UnattendedRunLogsTheUpdateCheckWithoutAsking) {
  testing::UpdateServer server;
  ASSERT_TRUE(server.ready());
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* logged;
  };
  const Case cases[] = {
      {"newer release", 200, R"({"name":"0.0.1"})", "A new version 0.0.1 is available for download"},
      {"failed check", 500, "{}", "latest version check failed with status code: 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server lives across both cases, so the query's route is set again in each turn to give
    // that case's reply.
    server.Route(testing::QueryTarget("Voltarine"), c.status, c.body);
    // The download is made available on purpose: the empty directory checked below then means that
    // it was not fetched, not that it could not be.
    server.Route(testing::DownloadTarget("Voltarine"), 200, "new program");
    testing::TempDir cwd;
    DriverRun run = RunUnattended({"run", "--non-interactive", "-k", "K", "-N", "D"}, server.BaseUrl(),
                                  cwd.path().string());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(c.logged), std::string::npos) << run.output;
    // The closing log line is expected after the failed query too, since CheckAndLog writes it on
    // both paths.
    EXPECT_NE(run.output.find("Done checking new version"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Do you wish to download it?"), std::string::npos) << run.output;
    EXPECT_EQ(run.config["AppServiceBaseUrl"], server.BaseUrl());
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
  }
}

// A password file removes one question, not the terminal session: the update question is still
// asked, and start-up then runs to its end without the password prompt.
TEST(CommandLine, PasswordFileAtATerminalSkipsOnlyThePrompt) {
  testing::UpdateServer server;
  ASSERT_TRUE(server.ready());
  server.Route(testing::QueryTarget("Voltarine"), 200, R"({"name":"0.0.1"})");
  testing::TempDir dir;
  const std::string pw = WriteFile(dir, "pw", "from the file\n", kOwnerOnly);
  PtySession session(DriverArgs(server.BaseUrl(), {"run", "-k", "K", "-N", "D", "--dbpassword-file", pw}),
                     dir.path().string());
  ASSERT_TRUE(session.ReadUntil("N) No\r\nY) Yes\r\n>")) << session.output();
  ASSERT_TRUE(session.WaitForRaw());
  session.Send("n\r");
  // After the answer "n" nothing more is typed, so a password prompt would be left without input.
  EXPECT_EQ(session.Finish(), 0) << session.output();
  EXPECT_EQ(session.output().find("Enter the Database password:"), std::string::npos) << session.output();
  auto config = ConfigLines(session.output());
  EXPECT_EQ(config["DbPassword"], "from the file");
  EXPECT_EQ(config["DbPasswordFromLibpq"], "0");
}

// Secret files that others could read, that cannot be opened, that are not regular files or that
// hold no key must be refused with a message naming the option and the path. The same outcome is
// required with and without a terminal.
TEST(CommandLine, SecretFilesThatCannotBeTrustedAreRefused) {
  testing::TempDir dir;
  using std::filesystem::perms;
  // A recognisable value, so that the output can be searched for it: a refusal must not print what
  // the file holds.
  const std::string secret = "TOPSECRET-value";
  const std::string worldReadable = WriteFile(dir, "pw-644", secret + "\n", kOwnerOnly | perms::group_read |
                                                                                perms::others_read);
  // The modes 0640 and 0604 each add one bit to 0600, so the group's and the others' permission
  // are tested apart from each other.
  const std::string groupReadable = WriteFile(dir, "pw-640", secret + "\n", kOwnerOnly | perms::group_read);
  const std::string othersOnly = WriteFile(dir, "key-604", secret + "\n", kOwnerOnly | perms::others_read);
  // The file is not empty, but its first line is, which has to count as holding no key.
  const std::string emptyKey = WriteFile(dir, "key-empty", "\n", kOwnerOnly);
  const std::string missing = (dir.path() / "missing").string();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--dbpassword-file", worldReadable},
       "--dbpassword-file: " + worldReadable + " is accessible by group or others (mode 0644): make it readable "
       "by its owner only (chmod 600 " + worldReadable + ")"},
      {{"--dbpassword-file", groupReadable}, "--dbpassword-file: " + groupReadable +
                                                 " is accessible by group or others (mode 0640)"},
      {{"--key-file", othersOnly}, "--key-file: " + othersOnly + " is accessible by group or others (mode 0604)"},
      {{"--key-file", missing}, "--key-file: cannot open " + missing + ": No such file or directory"},
      {{"--key-file", dir.path().string()}, "--key-file: " + dir.path().string() + " is not a regular file"},
      {{"--key-file", emptyKey}, "--key-file: " + emptyKey + " holds no key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    for (bool unattended : {true, false}) {
      std::vector<std::string> args{"run", "-N", "D"};
      if (unattended) args.push_back("--non-interactive");
      // A key is added only where the case does not bring --key-file itself. The two together are
      // a usage error with status 2, which would hide the error that the case is about.
      if (c.args[0] != "--key-file") args.insert(args.end(), {"-k", "K"});
      args.insert(args.end(), c.args.begin(), c.args.end());
      // An empty third argument keeps the pseudo-terminal as standard input, so the second turn is
      // an attended run.
      PtySession session(DriverArgs("", args), "", unattended ? "/dev/null" : "");
      EXPECT_EQ(session.Finish(), 78);  // a configuration error: no restart mends it
      const std::string& out = session.output();
      EXPECT_NE(out.find("Error running CLI App: " + c.error), std::string::npos) << out;
      EXPECT_EQ(out.find(secret), std::string::npos) << out;
      // The colon is needed: the option name --dbpassword-file in the expected errors contains
      // "password" but not "password:".
      EXPECT_EQ(out.find("password:"), std::string::npos) << out;
      EXPECT_NE(out.find("config-empty=1 latch-open=0 console-restored=1"), std::string::npos) << out;
    }
  }
}

// The iris command: the IRIS options with the real service's defaults, the
// secret only from its file, and the shared options as run has them.
TEST(CommandLine, IrisCommandReadsItsSecretFromAFileAndKeepsTheSharedOptions) {
  // One secret file and one password file serve all cases, since reading does not change them.
  testing::TempDir dir;
  const std::string secret = WriteFile(dir, "secret", "iris-SECRET~value\n", kOwnerOnly);
  const std::string password = WriteFile(dir, "pw", "pw one\n", kOwnerOnly);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> fields;
  };
  const Case cases[] = {
      {"the real service's defaults",
       {"--queue", "q1", "--client-id", "cid"},
       {{"Source", "iris"},
        {"IrisQueue", "q1"},
        {"IrisClientId", "cid"},
        {"IrisSecret", "iris-SECRET~value"},
        {"IrisNamespace", "elexon-insights-iris"},
        {"IrisTokenUrl",
         "https://login.microsoftonline.com/4203b7a0-7773-4de5-b830-8b263a20426e/oauth2/v2.0/token"},
        {"IrisAmqpHost", ""},
        {"IrisAmqpPort", "5671"},
        {"DbName", "D"},
        {"DbPassword", "pw one"},
        {"ServerPort", "8080"},
        {"MessageTTL", "129600"}}},
      {"another tenant builds another token endpoint",
       {"--queue", "q1", "--client-id", "cid", "--tenant", "t-2"},
       {{"IrisTokenUrl", "https://login.microsoftonline.com/t-2/oauth2/v2.0/token"}}},
      {"everything pointed at loopback",
       {"--queue", "q1", "--client-id", "cid", "--namespace", "ns", "--token-url", "https://localhost:1/tok",
        "--amqp-host", "127.0.0.1:15671", "-s", "9000", "-t", "60", "--metricsport", "9100"},
       {{"IrisNamespace", "ns"},
        {"IrisTokenUrl", "https://localhost:1/tok"},
        {"IrisAmqpHost", "127.0.0.1"},
        {"IrisAmqpPort", "15671"},
        {"ServerPort", "9000"},
        {"MessageTTL", "60"},
        {"MetricsPort", "9100"}}},
      {"a bracketed IPv6 address", {"--queue", "q1", "--client-id", "cid", "--amqp-host", "[::1]:5671"},
       {{"IrisAmqpHost", "::1"}, {"IrisAmqpPort", "5671"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These arguments complete the command line, so a case lists only what it varies.
    std::vector<std::string> args{"iris", "--non-interactive", "-N", "D", "--dbpassword-file", password,
                                  "--secret-file", secret};
    args.insert(args.end(), c.args.begin(), c.args.end());
    DriverRun run = RunUnattended(args);
    ASSERT_EQ(run.status, 0) << run.output;
    for (const auto& [field, value] : c.fields) EXPECT_EQ(run.config[field], value) << field;
  }
  // run is unchanged: it reads BMRS.
  DriverRun run = RunUnattended({"run", "--non-interactive", "-k", "K", "-N", "D"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.config["Source"], "bmrs");
}

// Checks the iris command's own refusals. No case may print the secret, whether its file was
// acceptable or not.
TEST(CommandLine, IrisCommandRefusesWhatItCannotUse) {
  testing::TempDir dir;
  const std::string secret = WriteFile(dir, "secret", "TOPSECRET-value\n", kOwnerOnly);
  const std::string shared = WriteFile(dir, "shared", "TOPSECRET-value\n",
                                       kOwnerOnly | std::filesystem::perms::others_read);
  const std::string empty = WriteFile(dir, "empty", "\n", kOwnerOnly);
  struct Case {
    std::vector<std::string> args;
    std::string error;
    int status;  // 2: usage; 78: configuration
  };
  // In the fourth case the line end belongs to the match and shows that --secret-file, which was
  // given, is not named as missing. Port 70000 lies above 65535. --key is an option of run, so
  // iris reports it and its value as unexpected instead of ignoring them.
  const Case cases[] = {
      {{"--client-id", "c", "--secret-file", secret}, "--queue is required", 2},
      {{"--queue", "q", "--secret-file", secret}, "--client-id is required", 2},
      {{"--queue", "q", "--client-id", "c"}, "--secret-file is required", 2},
      {{"--secret-file", secret}, "--queue is required; --client-id is required\r\n", 2},
      {{"--queue", "q", "--client-id", "c", "--secret-file", shared},
       "--secret-file: " + shared + " is accessible by group or others (mode 0604)", 78},
      {{"--queue", "q", "--client-id", "c", "--secret-file", empty}, "--secret-file: " + empty + " holds no secret",
       78},
      {{"--queue", "q", "--client-id", "c", "--secret-file", secret, "--amqp-host", "localhost"},
       "\"localhost\" is not HOST:PORT", 78},
      {{"--queue", "q", "--client-id", "c", "--secret-file", secret, "--amqp-host", "h:70000"},
       "\"h:70000\" is not HOST:PORT (the port is 1 to 65535)", 78},
      {{"--queue", "q", "--client-id", "c", "--secret-file", secret, "--key", "K"},
       "The following arguments were not expected: K --key", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The database name is supplied here, so --dbname does not join the missing options that the
    // cases expect.
    std::vector<std::string> args{"iris", "-N", "D", "--non-interactive"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    PtySession session(DriverArgs("", args), "", "/dev/null");
    EXPECT_EQ(session.Finish(), c.status);
    const std::string& out = session.output();
    EXPECT_NE(out.find("Error running CLI App: "), std::string::npos) << out;
    // The prefix and the error are searched separately because several cases give just the
    // distinctive part of the message, without the option's name in front.
    EXPECT_NE(out.find(c.error), std::string::npos) << out;
    EXPECT_EQ(out.find("TOPSECRET"), std::string::npos) << out;
    // console-restored is left out of the match: with /dev/null as standard input the driver
    // cannot read terminal modes and prints 1 in any case.
    EXPECT_NE(out.find("config-empty=1 latch-open=0"), std::string::npos) << out;
  }
}

TEST(CommandLine, VersionIsPrintedAndNothingRuns) {
  PtySession session(DriverArgs("", {"--version"}));
  EXPECT_EQ(session.Finish(), 0);
  // The whole output is compared, so a log line or a prompt before or after the version would fail
  // the test.
  EXPECT_EQ(session.output(), "Voltarine v0.0.1-beta.4\r\nNOT RUN\r\n");
}

// A machine whose only interface is the loopback one (a container, a network
// namespace): the driver runs in a network namespace of its own.
TEST(CommandLine, MachineWithoutNetworkCardsNeedsTheClientId) {
  // Creating a network namespace usually needs privileges that a build machine or container may
  // not grant. The probe runs a trivial command the same way first, so such a machine skips the
  // test instead of failing it.
  if (std::system("/usr/bin/unshare --net /bin/true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "cannot make a network namespace here";
  }
  // Puts the unshare command in front of the driver's arguments, so the driver itself starts
  // inside the new namespace.
  auto inNamespace = [](std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/unshare", "--net"};
    for (auto& a : DriverArgs("", std::move(args))) argv.push_back(std::move(a));
    return argv;
  };
  {
    // The help shows the client id's default, which cannot come from a network card here. It must
    // print zeros and still succeed.
    PtySession session(inNamespace({"run", "--help"}));
    EXPECT_EQ(session.Finish(), 0);
    EXPECT_NE(session.output().find("-c,--client-id CLIENT_ID=0000000000000000"), std::string::npos)
        << session.output();
  }
  {
    PtySession session(inNamespace({"run", "--non-interactive", "-k", "K", "-N", "D", "-c", "given-id"}), "",
                       "/dev/null");
    EXPECT_EQ(session.Finish(), 0) << session.output();
    auto config = ConfigLines(session.output());
    EXPECT_EQ(config["ClientId"], "given-id");
    // The given id also fills MacAddress. On a machine with a card the option leaves that field at
    // the machine's own value, as the alias test expects.
    EXPECT_EQ(config["MacAddress"], "given-id");
  }
  {
    PtySession session(inNamespace({"run", "--non-interactive", "-k", "K", "-N", "D"}), "", "/dev/null");
    // The same command without -c has no id to fall back on and must fail with the general status
    // 1, since the arguments themselves are valid.
    EXPECT_EQ(session.Finish(), 1);
    EXPECT_NE(session.output().find("Error running CLI App: are you connected to the network?\r\n"),
              std::string::npos)
        << session.output();
  }
}

}  // namespace
}  // namespace voltarine::app
