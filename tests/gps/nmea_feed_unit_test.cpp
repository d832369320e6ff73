// Whole reads handed to the reader (nmea_reader_feed, the reader thread's
// entry) against the same bytes fed one at a time through nmea_reader_addc:
// the lines, the requests, what each request would deliver and the reader's
// line state must be the same wherever the reads were cut.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gps/nmea_reader.h"
#include "host/log.h"
#include "host/standin/standin.h"
#include "tests/gps/nmea_fixture.h"

namespace nmea_test {
namespace {

std::vector<std::string> captureLines() {
  std::vector<std::string> lines;
  for (const char* name : {"bu353s4.log", "GPSmap-76S.log", "bu353-glonass.log", "sirfstarv-nmea.log"}) {
    std::ifstream in(std::string(NMEA_DATA_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot open capture " << name;
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  }
  return lines;
}

// Receiver lines mixed with what line assembly must get right: lines of 82,
// 83 and 84 characters and far longer, bare line feeds, lines cut short,
// NUL, CR and high bytes.
std::string mixedStream(std::mt19937& rng, size_t pieces) {
  const std::vector<std::string> lines = captureLines();
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  static const char kNoiseChars[] = "\n\r\0\xff,$*0123456789GPRMCA";
  const std::string kNoise(kNoiseChars, sizeof kNoiseChars - 1);
  std::string s;
  for (size_t i = 0; i < pieces; ++i) {
    switch (pick(8)) {
      case 0: {
        const size_t length = 80 + pick(6) + (pick(4) == 0 ? pick(300) : 0);
        std::string l = lines[pick(lines.size())];
        l.pop_back();
        while (l.size() < length) l += l;
        l.resize(length);
        s += l + "\n";
        break;
      }
      case 1: s += "\n"; break;
      case 2: s += lines[pick(lines.size())].substr(0, pick(40)); break;
      case 3:
        for (size_t n = pick(12); n > 0; --n) s += kNoise[pick(kNoise.size())];
        break;
      default: s += lines[pick(lines.size())]; break;
    }
  }
  return s;
}

// The reader's line state after a read.
struct LineState {
  int32_t line_length;
  int32_t discarding;
  std::string line;
  bool operator==(const LineState& o) const {
    return line_length == o.line_length && discarding == o.discarding && line == o.line;
  }
};

struct Outcome {
  std::vector<int> posts;
  std::vector<GpsLocation> fixes;
  std::vector<GpsSvStatus> sv_reports;
  std::vector<std::string> sentences;
  std::vector<LineState> states;  // after each read
};

class NmeaFeed : public ReaderTest {
 protected:
  // Feeds the reads from a fresh reader, whole or byte by byte.
  Outcome run(const std::string& stream, const std::vector<size_t>& reads, bool whole) {
    ::flags = 0;
    reset();
    useCallbacks(kAll);
    Outcome r;
    size_t at = 0;
    for (size_t n : reads) {
      if (whole) {
        nmea_reader_feed(&reader_, stream.data() + at, n);
      } else {
        feed(std::string_view(stream).substr(at, n));
      }
      at += n;
      r.states.push_back(LineState{reader_.line_length, reader_.discarding,
                                   std::string(reader_.line, static_cast<size_t>(reader_.line_length))});
      EXPECT_EQ(reader_.line[NMEA_MAX_SIZE], '\0') << "the last byte of the buffer is never written";
    }
    r.posts = posts_;
    r.fixes = fixes_;
    r.sv_reports = sv_reports_;
    r.sentences = sentences_;
    return r;
  }
};

TEST_F(NmeaFeed, WholeReadsGiveWhatSingleBytesGive) {
  standin::set_log_min_priority(ANDROID_LOG_ERROR);  // unknown sentences log at debug
  std::mt19937 rng(30394);
  const std::string stream = mixedStream(rng, 3000);
  struct Cut {
    const char* name;
    size_t largest;  // reads of 1 to largest bytes; 0: the empty read too
  };
  const Cut kCuts[] = {{"single bytes", 1}, {"up to 7", 7}, {"up to 90", 90}, {"up to 512", 512}, {"empty reads too", 0}};
  for (const Cut& c : kCuts) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> reads;
    std::uniform_int_distribution<size_t> size(c.largest ? 1 : 0, c.largest ? c.largest : 100);
    for (size_t at = 0; at < stream.size();) {
      reads.push_back(std::min(size(rng), stream.size() - at));
      at += reads.back();
    }
    const Outcome bytes = run(stream, reads, false);
    const Outcome whole = run(stream, reads, true);
    ASSERT_GT(bytes.fixes.size(), 50u);
    EXPECT_EQ(whole.sentences, bytes.sentences);
    EXPECT_EQ(whole.posts, bytes.posts);
    EXPECT_EQ(whole.fixes, bytes.fixes);
    EXPECT_EQ(whole.sv_reports, bytes.sv_reports);
    EXPECT_TRUE(whole.states == bytes.states) << "line state after some read differs";
  }
  standin::set_log_min_priority(ANDROID_LOG_VERBOSE);
}

// The 83-character rule at the edges of a read: the line feed that would
// end a full line, cut into a read of its own or not.
TEST_F(NmeaFeed, OverlongLineDropsTheNextWhereverTheReadEnds) {
  std::string full = "$GPXYZ,";
  full.resize(83, 'x');
  const std::string stream = full + "\n$GPXYZ,next\n$GPXYZ,after\n";
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    reset();
    useCallbacks(kNmea);
    nmea_reader_feed(&reader_, stream.data(), cut);
    nmea_reader_feed(&reader_, stream.data() + cut, stream.size() - cut);
    EXPECT_EQ(sentences_, std::vector<std::string>{"$GPXYZ,after\n"});
    EXPECT_EQ(reader_.line_length, 0);
    EXPECT_EQ(reader_.discarding, 0);
  }
}

}  // namespace
}  // namespace nmea_test
