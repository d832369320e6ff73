// The platform log: logcat's threadtime lines on stderr, the filter, capture.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "host/log.h"
#include "host/standin/standin.h"
#include "tests/support/log_recorder.h"

namespace {

// Runs `body` with standard error sent to a temporary file; returns what it printed.
template <typename Body>
std::string capture_stderr(Body body) {
  // Text already buffered must go to the real standard error before descriptor 2 is switched to
  // the file.
  fflush(stderr);
  FILE* tmp = tmpfile();
  // This duplicate is the only way back to the original standard error once dup2 has replaced
  // descriptor 2.
  int saved = dup(2);
  dup2(fileno(tmp), 2);
  body();
  // Flushed while descriptor 2 is still the file; later, the buffered rest of the body's output
  // would miss the capture.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string out;
  // The duplicated descriptor shares its file position with tmp, which therefore stands at the end
  // of what was written.
  rewind(tmp);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
  fclose(tmp);
  return out;
}

class Log : public ::testing::Test {
 protected:
  // The minimum priority is process-wide, so a test that raises it would otherwise silence the
  // output later tests capture.
  void TearDown() override { standin::set_log_min_priority(ANDROID_LOG_VERBOSE); }
};

TEST_F(Log, PrintsOneThreadtimeLinePerCall) {
  std::string out = capture_stderr([] {
    __android_log_print(ANDROID_LOG_DEBUG, "libkestrel-gps", "fix %d at %s", 3, "noon");
  });
  const std::string pid = std::to_string(getpid());
  const std::string tid = std::to_string(gettid());
  std::regex line("^\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} +" + pid + " +" + tid +
                  " D libkestrel-gps: fix 3 at noon\n$");
  // regex_match must cover the whole output, so a second line would fail as well.
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST_F(Log, ShowsEachLetterAndSplitsLines) {
  std::string out = capture_stderr([] {
    // Counts through the priorities, relying on their constants being consecutive from VERBOSE to
    // FATAL.
    for (int prio = ANDROID_LOG_VERBOSE; prio <= ANDROID_LOG_FATAL; ++prio)
      __android_log_print(prio, "t", "p");
    // One call with two lines of text must give two lines, each with its own header, hence "Efirst
    // Esecond" below.
    __android_log_print(ANDROID_LOG_ERROR, "t", "first\nsecond\n");
  });
  std::regex letter(" ([VDIWEF]) t       : (\\w+)\n");
  std::string seen;
  for (std::sregex_iterator it(out.begin(), out.end(), letter), end; it != end; ++it)
    seen += (*it)[1].str() + (*it)[2].str() + " ";
  EXPECT_EQ(seen, "Vp Dp Ip Wp Ep Fp Efirst Esecond ");
}

TEST_F(Log, FilterHidesLowerPrioritiesButCaptureSeesAll) {
  kestrel_test::LogRecorder log;
  log.expectError("t", "shown");
  standin::set_log_min_priority(ANDROID_LOG_INFO);
  std::string out = capture_stderr([] {
    __android_log_print(ANDROID_LOG_DEBUG, "t", "hidden");
    __android_log_print(ANDROID_LOG_ERROR, "t", "shown");
  });
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find(" E t       : shown"), std::string::npos) << out;
  // The filter acts on standard error only: the recorder holds both messages, in call order.
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0].priority, ANDROID_LOG_DEBUG);
  EXPECT_EQ(log.lines()[0].text, "hidden");
  EXPECT_EQ(log.lines()[1].tag, "t");
}

TEST_F(Log, TruncatesLongMessagesLikeThePlatform) {
  kestrel_test::LogRecorder log;
  standin::set_log_min_priority(ANDROID_LOG_SILENT);
  std::string big(5000, 'x');
  __android_log_print(ANDROID_LOG_DEBUG, "t", "%s", big.c_str());
  ASSERT_EQ(log.lines().size(), 1u);
  // 1023 characters are what a 1024-byte buffer holds beside its terminating null.
  EXPECT_EQ(log.lines()[0].text.size(), 1023u);
}

}  // namespace
