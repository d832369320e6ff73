// kestrel-sim's --eeprom FILE: the chip's 32 KiB kept in a file across runs.
//
// A missing or empty FILE is a chip not yet written (all 0xff); an existing
// FILE must be a regular file of exactly 32 KiB, and any other is refused
// and left untouched. A symbolic link is followed: the file it names is the
// one read, locked and written back.
//
// One run at a time may use a FILE. The run holds an exclusive lock
// (flock(2)) on "FILE.lock" beside it, and a second run is refused at once.
// The lock is not on FILE itself because the write-back renames a new file
// over FILE: a lock on the old one would be left behind with it. The lock
// file is removed when the run lets go of it; one left by a run that was
// killed holds no lock and is taken over.
//
// At exit the contents go to a temporary file of the run's own beside FILE
// ("FILE.XXXXXX", made by mkstemp(3), with FILE's permissions), which is
// then renamed over FILE, so that a failure leaves the earlier contents
// whole.
#pragma once

#include <sys/types.h>

#include <string>

#include "testbed/testbed.h"

namespace kestrel_sim {

class EepromFile {
 public:
  EepromFile() = default;
  ~EepromFile();  // lets go of the lock
  EepromFile(const EepromFile&) = delete;
  EepromFile& operator=(const EepromFile&) = delete;

  // Checks `path` as above, makes sure a file can be saved beside it, takes
  // the lock and reads the contents. Returns true, or false with a one-line
  // reason in `why` (FILE is then untouched and not locked).
  bool open(const std::string& path, std::string* why);

  bool isOpen() const { return lockFd_ >= 0; }
  // The contents read: empty for a chip not yet written, else 32 KiB.
  const std::string& image() const { return image_; }
  // The lock file's path, for a message ("" before open()).
  const std::string& lockPath() const { return lockPath_; }

  // Writes `bytes` to FILE through the run's temporary file. Returns true,
  // or false with the reason in `why`.
  bool save(const testbed::Bytes& bytes, std::string* why) const;

 private:
  bool lock(std::string* why);
  void release();

  std::string path_;      // FILE, its symbolic links followed
  std::string lockPath_;  // FILE.lock
  std::string image_;
  mode_t mode_ = 0644;    // FILE's permissions, or the umask's for a new one
  int lockFd_ = -1;
};

// The EEPROM's size: a --eeprom FILE holds exactly this many bytes, or none.
constexpr size_t kEepromFileBytes = 32768;

}  // namespace kestrel_sim
