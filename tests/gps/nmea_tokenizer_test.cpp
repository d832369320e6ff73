/*
 * Splits lines with the tokenizer and checks the fields, the count and the exact pointers it
 * returns. Tokens are ranges into the caller's line, not copies, so the line must outlive them and
 * must stay unwritten. Each test keeps its line in an ExactLine for that reason, and the fixture
 * checks at the end that nothing was logged.
 */
#include "gps/nmea_tokenizer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/log_recorder.h"

namespace {

// The line sits in a heap block of exactly its size, so that AddressSanitizer
// catches a tokenizer that looks one character before or after its range.
class ExactLine {
 public:
  // An empty text still gets a one-byte block, with begin() equal to end(). No terminating NUL is
  // copied, so a tokenizer that relies on one reads past the block.
  explicit ExactLine(const std::string& text) : size_(text.size()), bytes_(new char[size_ ? size_ : 1]) {
    text.copy(bytes_.get(), size_);
  }
  const char* begin() const { return bytes_.get(); }
  const char* end() const { return bytes_.get() + size_; }
  std::string text() const { return std::string(begin(), size_); }

 private:
  // Must stay declared before bytes_, whose initializer reads it.
  size_t size_;
  std::unique_ptr<char[]> bytes_;
};

// Copies the fields out through nmea_tokenizer_get(), so the getter is checked along with the
// splitting.
std::vector<std::string> fields(const nmea_tokenizer& t) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < t.count; ++i) {
    const nmea_token tok = nmea_tokenizer_get(&t, i);
    out.emplace_back(tok.begin, tok.end);
  }
  return out;
}

// The identifier counts as a field: manyFields(25) ends in ",24*00" and CR LF.
std::string manyFields(int n) {
  std::string line = "$GPXYZ";
  for (int i = 1; i < n; ++i) line += "," + std::to_string(i);
  return line + "*00\r\n";
}

// The tokenizer runs for every line and has nothing to say: any log line,
// let alone an error, is a fault.
class NmeaTokenizer : public ::testing::Test {
 protected:
  // The members outlive the destructor's body, so log_ still holds what the test logged.
  ~NmeaTokenizer() override { EXPECT_TRUE(log_.lines().empty()); }
  kestrel_test::LogRecorder log_;
};

struct SplitCase {
  const char* name;
  std::string line;
  std::vector<std::string> fields;
};

// Framing is removed from the outside in: a leading dollar, a final LF with the CR before it, then
// a star third from the end with its two digits. Each is tried once, so in "A,B\r*5A" the CR that
// the checksum uncovers stays in the field.
TEST_F(NmeaTokenizer, SplitsFieldsAndStripsFraming) {
  // The identifier and the numbers 1 to 19; fields beyond the twentieth are dropped, not reported
  // as an error.
  std::vector<std::string> first20{"GPXYZ"};
  for (int i = 1; i < 20; ++i) first20.push_back(std::to_string(i));
  const SplitCase kCases[] = {
      {"dollar, checksum and CR LF removed", "$GPRMC,a,b*5A\r\n", {"GPRMC", "a", "b"}},
      {"adjacent commas give empty fields, a final comma gives none", "GPGSA,,,", {"GPGSA", "", ""}},
      {"only CR LF", "\r\n", {}},
      {"only LF", "\n", {}},
      {"empty range", "", {}},
      {"only a dollar", "$", {}},
      {"a dollar and a checksum", "$*5A\r\n", {}},
      {"leading comma gives an empty first field", ",a,b", {"", "a", "b"}},
      {"star not third from the end is kept", "A*4\n", {"A*4"}},
      {"star elsewhere is an ordinary character", "$GP*XY,1*2,3\r\n", {"GP*XY", "1*2", "3"}},
      {"CR without LF stays in the last field", "A,B\r", {"A", "B\r"}},
      {"lone CR before the checksum is kept", "A,B\r*5A", {"A", "B\r"}},
      {"LF CR is not a line end", "A,B\n\r", {"A", "B\n\r"}},
      {"no dollar: the first field is the whole id", "GPGGA,1\n", {"GPGGA", "1"}},
      {"only the first dollar is removed", "$$GPGGA,1", {"$GPGGA", "1"}},
      {"checksum of a line without fields", "$GPGGA*47\r\n", {"GPGGA"}},
      {"twenty-five fields keep the first twenty", manyFields(25), first20},
      {"exactly twenty fields", manyFields(20), first20},
  };
  for (const SplitCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const ExactLine line(c.line);
    nmea_tokenizer t;
    const int32_t n = nmea_tokenizer_init(&t, line.begin(), line.end());
    EXPECT_EQ(n, static_cast<int32_t>(c.fields.size()));
    EXPECT_EQ(t.count, n);
    EXPECT_EQ(fields(t), c.fields);
    EXPECT_EQ(line.text(), c.line) << "the line must not be written";
  }
}

// In this line the dollar is at offset 0, the identifier at 1 to 5 and "12" at 7 and 8, so that
// field's end is 9, one past its last character.
TEST_F(NmeaTokenizer, TokensPointIntoTheLine) {
  const ExactLine line("$GPGGA,12,,x\r\n");
  nmea_tokenizer t;
  ASSERT_EQ(nmea_tokenizer_init(&t, line.begin(), line.end()), 4);
  EXPECT_EQ(t.tokens[0].begin, line.begin() + 1);
  EXPECT_EQ(t.tokens[1].begin, line.begin() + 7);
  EXPECT_EQ(t.tokens[1].end, line.begin() + 9);
  EXPECT_EQ(t.tokens[2].begin, t.tokens[2].end) << "empty field between adjacent commas";
  EXPECT_EQ(t.tokens[3].end, line.end() - 2);
}

// The line has 25 fields but 20 are kept, so indexes 20 to 24 must give the empty token although
// the line had text there.
TEST_F(NmeaTokenizer, OutOfRangeIndexGivesTheSharedEmptyToken) {
  const ExactLine line(manyFields(25));
  nmea_tokenizer t;
  ASSERT_EQ(nmea_tokenizer_init(&t, line.begin(), line.end()), 20);
  const nmea_token last = nmea_tokenizer_get(&t, 19);
  EXPECT_EQ(std::string(last.begin, last.end), "19");

  const nmea_token empty = nmea_tokenizer_get(&t, -1);
  ASSERT_EQ(empty.begin, empty.end);
  EXPECT_EQ(*empty.begin, '\0') << "the decoder reads the first character of an empty field";
  // The extreme values would expose a range check that overflows or ignores the sign.
  for (int32_t i : {20, 21, 24, 1000, INT32_MAX, INT32_MIN}) {
    SCOPED_TRACE(i);
    const nmea_token tok = nmea_tokenizer_get(&t, i);
    EXPECT_EQ(tok.begin, empty.begin);
    EXPECT_EQ(tok.end, empty.end);
  }
}

TEST_F(NmeaTokenizer, EmptyRangeAndReuse) {
  nmea_tokenizer t;
  const ExactLine first("$GPGGA,1,2,3\r\n");
  ASSERT_EQ(nmea_tokenizer_init(&t, first.begin(), first.end()), 4);
  // Splitting a shorter line afterwards must not leave the old fields visible.
  EXPECT_EQ(nmea_tokenizer_init(&t, nullptr, nullptr), 0);
  EXPECT_EQ(t.count, 0);
  // Index 1 was a valid field of the first line; the getter has to go by the new count, whatever
  // the token array still holds.
  const nmea_token tok = nmea_tokenizer_get(&t, 1);
  EXPECT_EQ(tok.begin, tok.end);
}

}  // namespace
