// The GPS receiver's terminal.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testbed/testbed.h"

namespace {

using testbed::Board;

// Reads until at least `want` bytes have arrived. The 1000 ms limit applies to each wait, so it
// starts again whenever data comes in. A timeout, end of file or error returns what was gathered
// so far, and the caller's comparison then fails instead of the test hanging.
std::string readFor(int fd, size_t want) {
  std::string got;
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) break;
    char buf[512];
    const ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

// A program's view of the port: raw, as a GPS reader sets it up.
int openRaw(const char* path) {
  // O_NOCTTY keeps the port from becoming the test process's controlling terminal, whose hang-up
  // would send it SIGHUP.
  const int fd = open(path, O_RDONLY | O_NOCTTY);
  if (fd < 0) return fd;
  termios t{};
  tcgetattr(fd, &t);
  // Raw mode delivers bytes without waiting for a newline and leaves "\r\n" as it is; with input
  // translation on, the '\r' could arrive as '\n'.
  cfmakeraw(&t);
  cfsetspeed(&t, B9600);
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

TEST(Terminal, IsATerminalWhoseSettingsTheBoardSees) {
  Board board;
  board.gpsReceiver();
  const int fd = openRaw("/dev/ttyGPS");
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(isatty(fd));
  const auto settings = board.terminal().settings();
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(cfgetispeed(&*settings), static_cast<speed_t>(B9600));
  EXPECT_EQ(settings->c_lflag & ICANON, 0u);
  close(fd);
}

TEST(Terminal, DeliversWhatTheReceiverSendsAtAnyChunking) {
  const std::string capture = testing::TempDir() + "/capture.nmea";
  const std::string text =
      "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"
      "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n";
  // The temporary stream is closed at the end of this statement, so the capture is fully on disk
  // before replay() opens it.
  std::ofstream(capture) << text;
  // The text is 137 bytes long: 1 sends single bytes, 7 cuts across fields and leaves a last piece
  // of 4, and 512 exceeds the whole.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{512}}) {
    SCOPED_TRACE(chunk);
    Board board;
    board.gpsReceiver("/dev/ttyACM0");
    const int fd = openRaw("/dev/ttyACM0");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(board.terminal("/dev/ttyACM0").replay(capture, chunk));
    EXPECT_EQ(readFor(fd, text.size()), text);
    close(fd);
  }
}

TEST(Terminal, HangUpEndsTheReadersStream) {
  Board board;
  board.gpsReceiver();
  const int fd = openRaw("/dev/ttyGPS");
  ASSERT_GE(fd, 0);
  board.terminal().hangUp();
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  EXPECT_NE(p.revents & (POLLHUP | POLLERR | POLLIN), 0);
  char c;
  // Both end of file (0) and an error (-1) count as the end of the stream; only a delivered byte
  // would fail.
  EXPECT_LE(read(fd, &c, 1), 0);
  EXPECT_FALSE(board.terminal().write("x"));
  close(fd);
}

TEST(Terminal, HangUpReachesAProgramRunningOnTheBoard) {
  // A program must not inherit the board's end of the terminal: holding it
  // open, it would never see the receiver go away.
  Board board;
  board.gpsReceiver();
  auto reader = board.start({"/bin/cat", "/dev/ttyGPS"});
  ASSERT_NE(reader, nullptr);
  ASSERT_TRUE(board.terminal().write("$GPGGA\n"));
  // Seeing the output proves that cat has the port open, so the hang-up below reaches a reader
  // already in place.
  ASSERT_TRUE(reader->waitForOutput("$GPGGA", testbed::Millis(5000)));
  board.terminal().hangUp();
  const auto r = reader->wait(testbed::Millis(5000));
  EXPECT_FALSE(r.timedOut);
  EXPECT_TRUE(r.exited());
}

}  // namespace
