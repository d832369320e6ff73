// kestrel-hal's command line: what each argument list asks for, and the
// refusals, each with a message naming what was wrong.
#include "hal/options.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/properties.h"
#include "tests/hal/text_support.h"

namespace {

using kestrel_hal::Command;
using kestrel_hal::ParseResult;
using kestrel_hal::parseCommandLine;
using hal_test::str;

// Puts the program name in front, because parseCommandLine takes an argc and argv pair whose first
// entry is not an argument. The vector is taken by value, so the insert leaves the caller's list
// as it was and the same list can be parsed again. The array of pointers is gone on return while
// the literals it points at live on, so a result may point at an argument's characters but not
// into the array.
ParseResult parse(std::vector<const char*> args) {
  args.insert(args.begin(), "kestrel-hal");
  return parseCommandLine(static_cast<int>(args.size()), args.data());
}

TEST(HalCommandLine, CommonOptionsGoBeforeOrAfterTheCommand) {
  // The same request in two spellings: options ahead of the command with each value as its own
  // argument, then options behind it with the value joined by '='. "debug" and "d" must both come
  // out as priority 3.
  for (const auto& args : {std::vector<const char*>{"--prop", "a.b=c", "--log-level", "debug",
                                                     "--module-dir", "/m", "--json", "gps"},
                           std::vector<const char*>{"gps", "--prop=a.b=c", "--log-level=d",
                                                     "--module-dir=/m", "--json"}}) {
    ParseResult r = parse(args);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.options.command, Command::Gps);
    ASSERT_EQ(r.options.common.properties.size(), 1u);
    EXPECT_EQ(std::string(r.options.common.properties[0].text), "a.b=c");
    // The key length counts up to the first '=', 3 for "a.b", while the text keeps the whole
    // "a.b=c"; the value therefore starts at text + keyLength + 1.
    EXPECT_EQ(r.options.common.properties[0].keyLength, 3u);
    EXPECT_EQ(r.options.common.logPriority, 3);
    EXPECT_EQ(hal_test::strings(r.options.common.moduleDirs), std::vector<std::string>{"/m"});
    EXPECT_TRUE(r.options.common.json);
  }
}

TEST(HalCommandLine, DefaultsAreSilentTextAndNoLimits) {
  ParseResult r = parse({"sensors"});
  ASSERT_TRUE(r.ok) << r.error;
  // 8 is the priority that the name "silent" gives.
  EXPECT_EQ(r.options.common.logPriority, 8);
  EXPECT_FALSE(r.options.common.json);
  EXPECT_TRUE(r.options.common.properties.empty());
  // No count limit is -1 and not 0, because `--count=0` is a request that sensors accepts.
  EXPECT_EQ(r.options.sensors.count, -1);
  EXPECT_DOUBLE_EQ(r.options.sensors.rateHz, 5);
  // Tells the default of 5 Hz from a typed `--rate 5`, which rateHz alone cannot do.
  EXPECT_FALSE(r.options.sensors.rateGiven);
  EXPECT_EQ(r.options.sensors.timeLimitSeconds, 0);
}

TEST(HalCommandLine, EachCommandTakesItsOwnOptions) {
  ParseResult g = parse({"gps", "--time", "2.5", "--nmea"});
  ASSERT_TRUE(g.ok) << g.error;
  EXPECT_DOUBLE_EQ(g.options.gps.timeLimitSeconds, 2.5);
  EXPECT_TRUE(g.options.gps.nmea);

  ParseResult s = parse({"sensors", "--rate", "50", "--count=0", "--time", "1"});
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_DOUBLE_EQ(s.options.sensors.rateHz, 50);
  EXPECT_TRUE(s.options.sensors.rateGiven);
  EXPECT_EQ(s.options.sensors.count, 0);
  EXPECT_DOUBLE_EQ(s.options.sensors.timeLimitSeconds, 1);

  ParseResult l = parse({"lights", "backlight", "0", "#80FF0000", "255", "--close"});
  ASSERT_TRUE(l.ok) << l.error;
  EXPECT_STREQ(l.options.lights.name, "backlight");
  // A plain number fills all three colour bytes under an alpha of 0xFF, so 0 gives 0xFF000000 and
  // 255 gives 0xFFFFFFFF. A '#' value is taken as written, with its own alpha of 0x80 here. The
  // values keep the order of the arguments.
  EXPECT_EQ(hal_test::vec(l.options.lights.colors), (std::vector<uint32_t>{0xFF000000u, 0x80FF0000u, 0xFFFFFFFFu}));
  EXPECT_TRUE(l.options.lights.close);
}

TEST(HalCommandLine, HelpWinsOverAnyMissingArgument) {
  // Without the help option two of these lines would be refused, one for having no command and the
  // other for having no light name.
  for (const auto& args : {std::vector<const char*>{"--help"}, std::vector<const char*>{"lights", "-h"},
                           std::vector<const char*>{"-h", "gps"}}) {
    ParseResult r = parse(args);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.options.common.help);
  }
  // The command is recorded along with the help flag, so a caller can pass it to usage() for the
  // text of lights.
  EXPECT_EQ(parse({"lights", "--help"}).options.command, Command::Lights);
  // So does --version, which takes no value.
  for (const auto& args : {std::vector<const char*>{"--version"}, std::vector<const char*>{"lights", "--version"}}) {
    ParseResult r = parse(args);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.options.common.version);
  }
  EXPECT_FALSE(parse({"--version=1"}).ok);
}

TEST(HalCommandLine, RefusesWithAMessageNamingTheFault) {
  struct Case {
    std::vector<const char*> args;
    const char* message;  // part of the error
  };
  // Some rows also fix a choice between faults. An option of one command is unknown ahead of that
  // command (`--time 5 gps`), a shortened name is not completed (`--ti`), and an option foreign to
  // the command is reported as unknown, without its "=1", before its value is looked at (`lights
  // --nmea=1`).
  const Case kCases[] = {
      {{}, "no command given"},
      {{"radio"}, "unknown command 'radio'"},
      {{"gps", "--rate", "5"}, "gps: unknown option '--rate'"},
      {{"--time", "5", "gps"}, "unknown option '--time'"},
      {{"lights", "backlight", "--nmea"}, "lights: unknown option '--nmea'"},
      {{"gps", "--time"}, "--time needs a value"},
      {{"gps", "--time", "0"}, "--time wants a number of seconds"},
      {{"gps", "--time", "-1"}, "--time wants"},
      {{"gps", "--time", "nan"}, "--time wants"},
      {{"gps", "--time", "1e9"}, "--time wants"},
      {{"gps", "--time", "3s"}, "--time wants"},
      {{"gps", "--nmea=yes"}, "--nmea takes no value"},
      {{"gps", "extra"}, "gps: unexpected argument 'extra'"},
      {{"sensors", "--rate", "0"}, "--rate wants a rate in Hz above 0"},
      {{"sensors", "--rate", "inf"}, "--rate wants"},
      {{"sensors", "--count", "-1"}, "--count wants a whole number"},
      {{"sensors", "--count", "99999999999999999999"}, "--count wants"},
      {{"sensors", "--count", "1.5"}, "--count wants"},
      {{"lights"}, "lights: no light name given"},
      {{"lights", "backlight", "256"}, "'256' is neither a brightness from 0 to 255 nor a colour"},
      {{"lights", "backlight", "#FFFFFF"}, "'#FFFFFF' is neither"},
      {{"--prop", "novalue", "gps"}, "--prop wants KEY=VALUE"},
      {{"--prop", "=x", "gps"}, "--prop wants KEY=VALUE"},
      {{"--log-level", "loud", "gps"}, "--log-level wants verbose, debug"},
      {{"--module-dir=", "gps"}, "--module-dir needs a directory"},
      {{"gps", "--count", "0"}, "--count wants a whole number of fixes, 1 or more"},
      {{"gps", "--count", "x"}, "--count wants a whole number of fixes"},
      {{"lights", "--count", "1"}, "lights: unknown option '--count'"},
      {{"gps", "--ti", "5"}, "gps: unknown option '--ti'"},
      {{"gps", "--gpsd=1"}, "gps: unknown option '--gpsd'"},
      {{"gps", "--json=1"}, "--json takes no value"},
      {{"lights", "backlight", "--nmea=1"}, "lights: unknown option '--nmea'"},
      {{"gps", "-x"}, "gps: unknown option '-x'"},
      {{"gps", "--prop"}, "--prop needs a value"},
  };
  for (const Case& c : kCases) {
    std::string joined;
    for (const char* a : c.args) joined += std::string(a) + " ";
    SCOPED_TRACE(joined);
    ParseResult r = parse(c.args);
    EXPECT_FALSE(r.ok);
    // Looks for a part of the message, so a row can hold just the words that matter to it and the
    // rest of the wording may change.
    EXPECT_NE(str(r.error).find(c.message), std::string::npos) << r.error;
  }
}

TEST(HalCommandLine, GpsStopsAfterAGivenNumberOfFixes) {
  ParseResult r = parse({"gps", "--count", "3"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.options.gps.count, 3);
  EXPECT_EQ(parse({"gps"}).options.gps.count, -1);
}

TEST(HalCommandLine, EachParseStartsAfreshWhereverTheLastOneStopped) {
  // getopt keeps its place between calls: a parse that stopped half way
  // through its arguments, or inside a cluster of short options, must not
  // leave the next one starting there.
  const std::vector<std::vector<const char*>> kLines = {
      {"sensors", "--rate", "50", "--count", "7"},
      {"gps", "--time", "0", "--nmea", "--count", "2"},
      {"-hx", "gps"},
      {"lights", "backlight", "--close", "10", "20"},
      {"gps", "--time"},
      {"sensors", "--rate", "50", "--count", "7"},
  };
  // With several rounds the first line is also parsed straight after the last one, and not just in
  // a fresh process. The second line stops at `--time 0` with `--nmea --count 2` still unread.
  for (int round = 0; round < 3; ++round) {
    ParseResult s = parse(kLines[0]);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(s.options.sensors.count, 7);
    EXPECT_FALSE(parse(kLines[1]).ok);
    // Refused although -h comes first in the cluster: help excuses a missing argument, not the
    // unknown option x behind it.
    EXPECT_FALSE(parse(kLines[2]).ok);
    ParseResult l = parse(kLines[3]);
    ASSERT_TRUE(l.ok) << l.error;
    // 10 is 0x0A and 20 is 0x14, each repeated in three bytes. `--close` stands between the name
    // and the values, and both values must still be collected in order.
    EXPECT_EQ(hal_test::vec(l.options.lights.colors), (std::vector<uint32_t>{0xFF0A0A0Au, 0xFF141414u}));
    EXPECT_EQ(str(parse(kLines[4]).error), "--time needs a value");
    // The same line as the first of the list, now read right after a parse that ended for want of
    // a value.
    ParseResult again = parse(kLines[5]);
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_DOUBLE_EQ(again.options.sensors.rateHz, 50);
  }
}

TEST(HalCommandLine, TheBoardOffersNoneOfTheStandInsControls) {
  // Differs from parse() in naming Offer::Board; parse() leaves the third argument out, and with
  // that default the same three options are accepted.
  const auto board = [](std::vector<const char*> args) {
    args.insert(args.begin(), "kestrel-hal");
    return parseCommandLine(static_cast<int>(args.size()), args.data(), kestrel_hal::Offer::Board);
  };
  for (const char* option : {"--prop=a=b", "--module-dir=/m", "--log-level=debug"}) {
    SCOPED_TRACE(option);
    ParseResult r = board({"gps", option});
    EXPECT_FALSE(r.ok);
    // Cuts at the first '=', so "--prop=a=b" becomes "--prop"; the message has to name the option
    // without its value.
    const std::string name = std::string(option).substr(0, std::string(option).find('='));
    EXPECT_EQ(str(r.error), "gps: unknown option '" + name + "'");
  }
  ParseResult r = board({"gps", "--json", "--count", "5", "--time", "30"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.options.gps.count, 5);
  for (Command c : {Command::None, Command::Gps, Command::Sensors, Command::Lights}) {
    const std::string help = str(kestrel_hal::usage(c, kestrel_hal::Offer::Board));
    for (const char* option : {"--prop", "--module-dir", "--log-level"}) {
      EXPECT_EQ(help.find(option), std::string::npos) << option << " in\n" << help;
      // The default usage must contain the option. Without this half, a renamed option would let
      // the check above pass while finding nothing.
      EXPECT_NE(str(kestrel_hal::usage(c)).find(option), std::string::npos) << option;
    }
  }
}

// The usage line of each command names every option of its own, as the
// parser's table has them, and no other (OPTIONS stands for those of every
// command); the help below it describes every option the command takes.
TEST(HalCommandLine, EveryUsageLineListsTheCommandsOwnOptions) {
  for (kestrel_hal::Offer offer : {kestrel_hal::Offer::Development, kestrel_hal::Offer::Board}) {
    for (Command c : {Command::Gps, Command::Sensors, Command::Lights}) {
      const std::string help = str(kestrel_hal::usage(c, offer));
      SCOPED_TRACE(help);
      // The usage line runs to the first blank line, so it may be wrapped over several lines and
      // still be read whole.
      const std::string line = help.substr(0, help.find("\n\n"));
      // Searching backwards from position 0 can match at the very start only, which makes this a
      // test for the prefix.
      ASSERT_EQ(line.rfind("Usage: kestrel-hal ", 0), 0u);
      EXPECT_EQ(line.substr(line.size() - 10), " [OPTIONS]");
      std::vector<std::string> named;
      // Collects the names behind each "--": the name ends at the first character that is neither
      // a lower-case letter nor a hyphen, so "--nmea]" would give "nmea". The next search goes on
      // from that end, and a name with a hyphen inside stays in one piece.
      for (size_t at = 0; (at = line.find("--", at)) != std::string::npos;) {
        const size_t end = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 2);
        named.push_back(line.substr(at + 2, end - at - 2));
        at = end;
      }
      // The flag chooses the set: true gives the names compared with the usage line, false those
      // the help must describe.
      std::vector<std::string> own = hal_test::strings(kestrel_hal::commandOptionNames(c, true, offer));
      std::sort(named.begin(), named.end());
      std::sort(own.begin(), own.end());
      // Both lists are sorted, so order does not matter, but a name missing, added or listed twice
      // on one side makes them differ.
      EXPECT_EQ(named, own);
      for (const std::string& option : hal_test::strings(kestrel_hal::commandOptionNames(c, false, offer))) {
        // The blanks on both sides keep a longer name with the same beginning from passing for
        // this one.
        EXPECT_NE(help.find(" --" + option + " "), std::string::npos) << option;
      }
    }
  }
}

TEST(HalCommandLine, AMessageStaysOneLineWhateverTheArgumentHolds) {
  ParseResult r = parse({"radio\nx"});
  EXPECT_FALSE(r.ok);
  // The newline, byte 0x0a, has to appear as the four characters \x0a, so the message cannot break
  // into two lines.
  EXPECT_EQ(str(r.error), "unknown command 'radio\\x0ax'");
  r = parse({"gps", "--time", "5\r"});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(str(r.error).find("'5\\x0d'"), std::string::npos) << r.error;
}

TEST(HalCommandLine, DoubleDashEndsOptionsSoANameMayStartWithADash) {
  // Without the "--" the name would be read as a cluster of short options, as `-x` is refused for
  // gps. A light name with no values behind it is accepted.
  ParseResult r = parse({"lights", "--", "-odd"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_STREQ(r.options.lights.name, "-odd");
}

TEST(HalLightValue, BrightnessBecomesOpaqueGreyAsTheFrameworkSendsIt) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t color;
  };
  // Decimal values end at 255, and 128 is 0x80, hence 0xFF808080. Behind a '#' exactly eight hex
  // digits of either case are wanted: "#FF10203" has seven and "#FF1020304" nine, so both are
  // refused.
  const Case kCases[] = {
      {"0", true, 0xFF000000u},     {"1", true, 0xFF010101u},     {"128", true, 0xFF808080u},
      {"255", true, 0xFFFFFFFFu},   {"007", true, 0xFF070707u},   {"#00000000", true, 0},
      {"#ff102030", true, 0xFF102030u}, {"#FFFFFFFF", true, 0xFFFFFFFFu},
      {"256", false, 0},            {"1000", false, 0},           {"-1", false, 0},
      {"", false, 0},               {"12a", false, 0},            {" 12", false, 0},
      {"#", false, 0},              {"#FF10203", false, 0},       {"#FF1020304", false, 0},
      {"#GG102030", false, 0},      {"0x10", false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // Starts at a value that no row produces, so the last check also shows that a refused text
    // leaves the output untouched.
    uint32_t color = 0xDEADBEEF;
    EXPECT_EQ(kestrel_hal::parseLightValue(c.text, &color), c.ok);
    EXPECT_EQ(color, c.ok ? c.color : 0xDEADBEEF);
  }
}

TEST(HalCount, NeverAboveItsMaximum) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* text;
    int64_t max;
    int64_t value;  // -1: refused
  };
  // Rows come in pairs around the maximum, such as 15 and 16 for a maximum of 15.
  // 9223372036854775808 is one more than int64_t can hold, so it must be refused without the sum
  // overflowing. A negative maximum refuses even 0, and with kMin, taking a digit from the maximum
  // would overflow too.
  const Case kCases[] = {
      {"5", 0, -1},  {"0", 0, 0},   {"00", 0, 0},  {"9", 9, 9},   {"10", 9, -1},  {"1", 5, 1},
      {"6", 5, -1},  {"15", 15, 15}, {"16", 15, -1}, {"9223372036854775807", kMax, kMax},
      {"9223372036854775808", kMax, -1}, {"1", -1, -1}, {"0", kMin, -1}, {"1", kMin, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " at most " + std::to_string(c.max));
    // -1 is also the table's mark for a refusal, so one comparison covers both the parsed value
    // and an output left alone.
    int64_t value = -1;
    EXPECT_EQ(kestrel_hal::parseCount(c.text, c.max, &value), c.value >= 0);
    EXPECT_EQ(value, c.value);
  }
}

TEST(HalPositive, PlainDecimalNumbersOnly) {
  struct Case {
    const char* text;
    double value;  // 0: refused
  };
  // strtod by itself would skip the leading blanks and take the hex, "inf" and "nan" rows, so
  // these must be ruled out separately. "1e400" is beyond the range of a double, and 0 is refused
  // because the value has to be positive.
  const Case kCases[] = {
      {"5", 5},    {"+5", 5},     {"0.5", 0.5},  {".5", 0.5},   {"5.", 5},     {"1e3", 1000},
      {"1E-3", 0.001}, {"\n5", 0}, {"\v5", 0},   {"\f5", 0},    {"\r5", 0},    {" 5", 0},
      {"\t5", 0},  {"0x10", 0},    {"0X1p3", 0},  {"inf", 0},    {"nan", 0},    {"5 ", 0},
      {"", 0},     {"-5", 0},      {"0", 0},      {"1e400", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    double value = 0;
    EXPECT_EQ(kestrel_hal::parsePositive(c.text, 1e9, &value), c.value > 0);
    // The comparison is exact on purpose: "1E-3" must give the same double as the literal 0.001.
    EXPECT_EQ(value, c.value);
  }
}

TEST(HalLogLevel, NamesLettersAndNumbers) {
  struct Case {
    const char* text;
    int priority;  // -1: refused
  };
  // A level is a full name or its first letter, in either case, or a number from 2 to 8. "errors"
  // shows that a name with more behind it does not match.
  const Case kCases[] = {{"verbose", 2}, {"V", 2},   {"debug", 3}, {"d", 3},    {"INFO", 4},
                         {"warn", 5},    {"error", 6}, {"e", 6},   {"fatal", 7}, {"silent", 8},
                         {"s", 8},       {"6", 6},   {"2", 2},     {"8", 8},     {"1", -1},
                         {"9", -1},      {"", -1},   {"errors", -1}, {"x", -1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    int priority = -1;
    EXPECT_EQ(kestrel_hal::parseLogLevel(c.text, &priority), c.priority >= 0);
    EXPECT_EQ(priority, c.priority);
  }
}

TEST(HalProperty, KeyAndValueLengthsAreThoseThePropertyStoreTakes) {
  struct Case {
    std::string text;
    size_t keyLength;  // 0: refused
  };
  // Both maximums count the closing null, so the longest key and value are one character shorter,
  // and one more is refused. An empty value is accepted, an empty key is not, and "k=a=b" splits
  // at the first '=' with "a=b" as the value.
  const Case kCases[] = {
      {"ro.kernel.android.gps=/dev/ttyACM0", 21},
      {"k=", 1},
      {"k=a=b", 1},
      {std::string(PROPERTY_KEY_MAX - 1, 'k') + "=" + std::string(PROPERTY_VALUE_MAX - 1, 'v'),
       PROPERTY_KEY_MAX - 1},
      {std::string(PROPERTY_KEY_MAX, 'k') + "=v", 0},
      {"k=" + std::string(PROPERTY_VALUE_MAX, 'v'), 0},
      {"=v", 0},
      {"novalue", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // Neither the null pointer nor 99 is a result of any row, so a refusal that writes to the
    // property is noticed.
    kestrel_hal::Property p = {nullptr, 99};
    EXPECT_EQ(kestrel_hal::parseProperty(c.text.c_str(), &p), c.keyLength > 0);
    // Compares pointers, not characters: the property refers to the caller's own text, which must
    // therefore outlive it.
    EXPECT_EQ(p.text, c.keyLength > 0 ? c.text.c_str() : nullptr);
    EXPECT_EQ(p.keyLength, c.keyLength > 0 ? c.keyLength : 99u);
  }
}

}  // namespace
