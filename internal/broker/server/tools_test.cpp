/*
 * Runs real shell scripts and checks what a tool run reports: its text, its error message, and the
 * exit status or deadline wrapped underneath. The deadline test drives a fake clock, so no test
 * waits out the real time limit. The other tests check how a command line is rewritten to start
 * through systemd-run, how a process table laid out in a temporary directory is searched for
 * dnsmasq, and how startup output becomes one line.
 */
#include "internal/broker/server/tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "internal/base/exec/exec.h"
#include "internal/testsupport/tempdir.h"
#include "internal/testsupport/wait.h"

namespace zevra::broker::server {
namespace {

namespace context = base::context;
using base::errors::Error;

ToolRun sh(const std::string& script, const context::Context& ctx = context::Background()) {
  return runTool(ctx, "/bin/sh", {"-c", script});
}

// On success the text is stdout exactly as printed, newline included, and stderr is dropped. On
// failure stdout is dropped and the trimmed stderr becomes both the text and the end of the
// message. Blank stderr, as in the exit 4 case, leaves the text empty and the exit status in the
// message.
TEST(RunTool, Outcomes) {
  const struct {
    const char* script;
    std::string text;
    std::string err;  // empty: success
    int code;         // the exit status underneath a failure
  } cases[] = {
      {"printf 'eth0 up\\n'", "eth0 up\n", "", 0},
      {"printf 'ignored'; echo '  usage  ' >&2; exit 2", "usage", "/bin/sh: usage", 2},
      {"echo ' line one\nline two ' >&2; exit 3", "line one\nline two", "/bin/sh: line one\nline two", 3},
      {"printf 'out only'; exit 1", "", "/bin/sh: exit status 1", 1},
      {"echo '   ' >&2; exit 4", "", "/bin/sh: exit status 4", 4},
      {"echo 'warning only' >&2", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ToolRun r = sh(c.script);
    EXPECT_EQ(r.text, c.text);
    if (c.err.empty()) {
      EXPECT_TRUE(r.err.ok()) << r.err.message();
      continue;
    }
    ASSERT_FALSE(r.err.ok());
    EXPECT_EQ(r.err.message(), c.err);
    // The message may show stderr alone, so the exit code has to be reachable through the wrapped
    // error.
    const base::exec::Exit* exit = base::errors::As<base::exec::Exit>(r.err);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->code, c.code);
  }
}

TEST(RunTool, ProgramThatDoesNotStart) {
  ToolRun r = runTool(context::Background(), "/nonexistent/zevra-tool", {"x"});
  EXPECT_EQ(r.text, "");
  ASSERT_FALSE(r.err.ok());
  // Just the prefix is compared, since the rest is the system's own wording.
  EXPECT_EQ(r.err.message().rfind("/nonexistent/zevra-tool: ", 0), 0u) << r.err.message();
}

// Runs script under a deadline that passes only once the script has got
// as far as touching its marker file, however slowly it starts on a busy
// machine: the deadline runs on a clock of the test's own, moved on then.
ToolRun runPastDeadline(const std::string& script) {
  testsupport::TempDir tmp("zevra-tool");
  const std::string marker = tmp.File("started");
  base::time::FakeClock clock;
  auto [ctx, cancel] = context::WithTimeout(context::Background(), kToolTimeLimit, clock);
  // The marker is touched after the script's own commands, so their output is already written when
  // the deadline passes. The sleep then keeps the shell alive to be killed.
  auto running = std::async(std::launch::async, [&, c = ctx] { return sh(script + "; : > '" + marker + "'; sleep 30", c); });
  testsupport::WaitFor([&marker] {
    struct stat st;
    return ::stat(marker.c_str(), &st) == 0;
  });
  // This has to come before get(), which would otherwise block until the sleep ends by itself.
  clock.Advance(kToolTimeLimit);
  ToolRun r = running.get();
  cancel();
  return r;
}

// The caller's shorter deadline wins over the tool limit; a tool that runs
// past it is killed.
TEST(RunTool, KilledAtTheDeadline) {
  // Both runs are killed, but what the tool said on stderr takes the place of the signal in the
  // message.
  const struct {
    const char* script;
    std::string text;
    std::string err;
  } cases[] = {
      {":", "", "/bin/sh: signal: killed"},
      {"echo 'still waiting' >&2", "still waiting", "/bin/sh: still waiting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ToolRun r = runPastDeadline(c.script);
    EXPECT_EQ(r.text, c.text);
    ASSERT_FALSE(r.err.ok());
    EXPECT_EQ(r.err.message(), c.err);
    // The cause stays recognisable even where the message shows nothing but the tool's stderr.
    EXPECT_TRUE(base::errors::Is(r.err, context::ErrDeadlineExceeded));
  }
}

TEST(Outside, Rewrites) {
  char tmpl[] = "/tmp/zevra-bus-XXXXXX";
  // An ordinary file stands for the bus socket: it is enough that something exists at the path.
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string bus = tmpl;
  const Argv restart = {"systemctl", "restart", "dnsmasq"};

  // With the flag off the command comes back unchanged, and an empty command stays empty even with
  // it on.
  EXPECT_EQ(outsideFor(restart, false, bus), restart);
  EXPECT_EQ(outsideFor({}, true, bus), Argv{});
  EXPECT_EQ(outsideFor(restart, true, bus),
            (Argv{"systemd-run", "--wait", "--collect", "--quiet", "--pipe", "--service-type=oneshot", "-p",
                  "KillMode=process", "--description=zevra: systemctl restart dnsmasq", "--", "systemctl",
                  "restart", "dnsmasq"}));

  // A script's dollar signs reach it as they are written, not read as the
  // service's environment.
  const Argv script = {"/bin/sh", "-c", "t=\"${1%/*}\"; echo \"$t\" $HOME $$", "sh", "/etc/hosts"};
  const Argv rewritten = outsideFor(script, true, bus);
  // The last five words are the program's own command line, after systemd-run's options. Each
  // dollar sign is doubled, so $$ becomes $$$$, and systemd turns every pair back into one.
  EXPECT_EQ(Argv(rewritten.end() - 5, rewritten.end()),
            (Argv{"/bin/sh", "-c", "t=\"$${1%/*}\"; echo \"$$t\" $$HOME $$$$", "sh", "/etc/hosts"}));

  // Without the bus the rewritten command fails, saying why, as a tool run.
  ::unlink(tmpl);
  Argv no_bus = outsideFor(restart, true, bus);
  ASSERT_FALSE(no_bus.empty());
  // The replacement is itself a shell command that prints the reason to stderr and exits with a
  // failure, hence the /bin/sh prefix below.
  ToolRun r = runTool(context::Background(), no_bus[0], Argv(no_bus.begin() + 1, no_bus.end()));
  EXPECT_EQ(r.text,
            "this machine has no system bus (the dbus package is not installed), and the zevra starts programs "
            "through it");
  ASSERT_FALSE(r.err.ok());
  EXPECT_EQ(r.err.message(), "/bin/sh: " + r.text);

  // The process-wide flag starts off: commands run as they are.
  EXPECT_FALSE(OutsideSandbox());
  EXPECT_EQ(outside(restart), restart);
}

TEST(Tools, DnsmasqRunningLooksAtEachProcessName) {
  testsupport::TempDir tmp("proc-test");
  const std::string proc = tmp.Path();
  auto process = [&](const std::string& pid, const std::string& comm) {
    std::filesystem::create_directories(proc + "/" + pid);
    std::ofstream(proc + "/" + pid + "/comm") << comm;
  };
  process("self", "dnsmasq\n");  // not a process id
  // The whole name has to match; a longer name that starts with dnsmasq does not count.
  process("12", "dnsmasq-helper\n");
  EXPECT_FALSE(dnsmasqRunningIn(proc));
  // White space around the name is ignored.
  process("345", "  dnsmasq\n");
  EXPECT_TRUE(dnsmasqRunningIn(proc));
  EXPECT_FALSE(dnsmasqRunningIn(proc + "/missing"));
}

TEST(Tools, StartupCommandOutputIsFoldedOntoOneLine) {
  // The newline and the indentation after it shrink to a single space, and the ends are trimmed.
  StartupOutput two = runStartupCmdWith({"/bin/sh", "-c", "printf 'dnsmasq\\n   running\\n'"});
  EXPECT_TRUE(two.err.ok()) << two.err.message();
  EXPECT_EQ(two.text, "dnsmasq running");

  StartupOutput failed = runStartupCmdWith({"/bin/sh", "-c", "echo ' not  there ' >&2; exit 3"});
  EXPECT_FALSE(failed.err.ok());
  EXPECT_EQ(failed.text, "not there");

  // With nothing printed, the error's own text is what the caller gets to show.
  StartupOutput silent = runStartupCmdWith({"/bin/sh", "-c", "exit 3"});
  EXPECT_EQ(silent.text, "exit status 3");

  StartupOutput missing = runStartupCmdWith({"/nonexistent/zevra-tool"});
  EXPECT_FALSE(missing.err.ok());
  EXPECT_EQ(missing.text, missing.err.message());
}

}  // namespace
}  // namespace zevra::broker::server
