// The demonstration as a user stops it: Ctrl-C, which the terminal sends to
// the demonstration and to the programs it runs alike.
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testbed/testbed.h"

namespace {

using std::chrono::seconds;
using testbed::Process;

TEST(HalDemo, CtrlCStopsItAtOnceWithStatus130) {
  // The demonstration in a process group of its own, as a terminal's
  // foreground job, with SIGINT at its default action, as from a shell.
  signal(SIGINT, SIG_DFL);
  std::unique_ptr<Process> p =
      Process::start({"/usr/bin/setsid", KESTREL_DEMO_SCRIPT, "--no-build", "--host-tree",
                      KESTREL_BUILD_DIR},
                     Process::environmentOffBoard());
  ASSERT_TRUE(p);
  // The GPS step replays its capture for about 2.5 s; Ctrl-C comes within.
  ASSERT_TRUE(p->waitForOutput("=== 1. GPS", seconds(20))) << p->out() << p->err();
  std::this_thread::sleep_for(seconds(1));
  ASSERT_EQ(kill(-p->pid(), SIGINT), 0);
  const testbed::RunResult r = p->wait(seconds(30));
  ASSERT_TRUE(r.exited()) << "ended by signal " << r.termSignal << "\n" << r.out;
  EXPECT_EQ(r.status, 130) << r.out;
  EXPECT_NE(r.err.find("demo: interrupted\n"), std::string::npos) << r.err;
  // Nothing judged, no later step, no summary.
  EXPECT_EQ(r.out.find("PASS"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("=== 2."), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("steps worked"), std::string::npos) << r.out;
}

}  // namespace
