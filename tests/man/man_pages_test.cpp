// The manual pages as man shows them: rendered by man-db and groff with
// every warning on, and held against what each program says it takes.
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/process.h"

namespace {

using testbed::Process;
using testbed::RunResult;

constexpr char kMan[] = "/usr/bin/man";
constexpr size_t kWidth = 80;

struct Page {
  const char* file;
  const char* program;  // the program it documents, as built
};
const Page kPages[] = {
    {"i2c-nvstash.1", KESTREL_NVSTASH_PATH},
    {"tiltwatch.1", KESTREL_TILTWATCH_PATH},
    {"kestrel-sim.1", KESTREL_SIM_PATH},
    {"kestrel-hal.1", KESTREL_HAL_PATH},
};

// Runs argv off the board with `extra` added to the environment.
RunResult run(std::vector<std::string> argv, std::vector<std::string> extra = {}) {
  std::vector<std::string> env = Process::environmentOffBoard();
  env.insert(env.end(), extra.begin(), extra.end());
  auto p = Process::start(argv, env);
  if (!p) return RunResult{};
  return p->wait(testbed::Millis(30000));
}

// The page as `man --warnings -l` shows it at 80 columns in `locale`.
RunResult render(const std::string& file, const std::string& locale) {
  return run({kMan, "--warnings", "-l", std::string(KESTREL_MAN_DIR) + "/" + file},
             {"MANWIDTH=80", "LC_ALL=" + locale});
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

// The options a help or usage text names: words that start with one or
// two dashes and a letter.
std::set<std::string> optionsIn(const std::string& text) {
  std::set<std::string> out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '-' || (i > 0 && text[i - 1] != ' ' && text[i - 1] != '[' && text[i - 1] != '|' &&
                           text[i - 1] != '\n')) {
      continue;
    }
    size_t j = i + (i + 1 < text.size() && text[i + 1] == '-' ? 2 : 1);
    if (j >= text.size() || !isalpha(static_cast<unsigned char>(text[j]))) continue;
    while (j < text.size() && (isalnum(static_cast<unsigned char>(text[j])) || text[j] == '-')) ++j;
    out.insert(text.substr(i, j - i));
  }
  return out;
}

TEST(ManPages, RenderWithoutAWarningInEveryPart) {
  ASSERT_EQ(access(kMan, X_OK), 0) << "man-db is missing: run scripts/setup";
  for (const Page& page : kPages) {
    for (const char* locale : {"C", "C.UTF-8"}) {
      SCOPED_TRACE(std::string(page.file) + " in " + locale);
      const RunResult r = render(page.file, locale);
      ASSERT_TRUE(r.exited()) << r.err;
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "") << "man or groff warned";
      for (const char* part : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES",
                               "EXAMPLES", "SEE ALSO"}) {
        EXPECT_NE(r.out.find(std::string("\n") + part + "\n"), std::string::npos) << part;
      }
      if (std::string(locale) == "C") {
        for (const std::string& line : lines(r.out)) {
          EXPECT_LE(line.size(), kWidth) << line;
        }
      }
    }
  }
}

TEST(ManPages, DocumentEveryOptionTheProgramsTake) {
  // What each program says it takes: kestrel-hal's and kestrel-sim's help
  // texts, the usage texts of the two tools.
  struct Source {
    const char* page;
    std::vector<std::vector<std::string>> runs;
    std::set<std::string> alsoDocumented;  // named in the usage only as words
    size_t leastFound;                     // options the help names, at least
  };
  const Source kSources[] = {
      {"kestrel-hal.1",
       {{KESTREL_HAL_PATH, "--help"}, {KESTREL_HAL_PATH, "gps", "--help"},
        {KESTREL_HAL_PATH, "sensors", "--help"}, {KESTREL_HAL_PATH, "lights", "--help"}},
       {"gps", "sensors", "lights"}, 14},
      {"kestrel-sim.1", {{KESTREL_SIM_PATH, "--help"}}, {}, 20},
      {"i2c-nvstash.1", {{KESTREL_NVSTASH_PATH, "-x"}}, {"-force", "-v", "ADDRESS"}, 5},
      {"tiltwatch.1", {{KESTREL_TILTWATCH_PATH}}, {"i2cbus", "loop"}, 0},
  };
  for (const Source& source : kSources) {
    SCOPED_TRACE(source.page);
    const RunResult page = render(source.page, "C");
    ASSERT_EQ(page.status, 0) << page.err;
    std::set<std::string> named;
    for (const std::vector<std::string>& argv : source.runs) {
      const RunResult help = run(argv);
      ASSERT_TRUE(help.exited()) << help.err;
      const std::set<std::string> options = optionsIn(help.out + help.err);
      named.insert(options.begin(), options.end());
    }
    EXPECT_GE(named.size(), source.leastFound) << "the help names fewer options than it did";
    named.insert(source.alsoDocumented.begin(), source.alsoDocumented.end());
    for (const std::string& option : named) {
      EXPECT_NE(page.out.find(option), std::string::npos) << option << " is not documented";
    }
  }
}

}  // namespace
