// kestrel-sim's input files: read and checked before the command starts, so
// that a bad file stops the run with one line saying why instead of
// showing up later as a silent board.
#pragma once

#include <string>
#include <vector>

#include "testbed/nmea_capture.h"
#include "testbed/sim/eeprom_file.h"
#include "testbed/sim/evemu_replay.h"
#include "testbed/sim/options.h"

namespace kestrel_sim {

// What the files the options name hold, ready for the board.
struct Inputs {
  std::vector<testbed::NmeaBurst> bursts;  // empty: no --nmea
  // One line per jump in the capture's time that is replayed as a short
  // pause instead of as the capture says (see replayableBursts).
  std::vector<std::string> captureNotes;
  std::vector<Vector3> samples;            // the input accelerometer's samples
  std::vector<EvemuReport> recording;      // --evemu: reports replayed in place of samples
  EepromFile eeprom;                       // --eeprom: locked while the run lasts
};

// Reads and checks every file the options name: --nmea (readable, not
// empty, holding NMEA sentences), --accel-file (readable samples), --evemu
// (an evemu recording of events the accelerometer can report),
// --eeprom (EepromFile::open: missing, empty or 32 KiB, a place where the
// contents can be saved at exit, and no other run using it). Returns true,
// or false with a one-line reason naming the option and the file in `why`.
bool loadInputs(const Options& o, Inputs* in, std::string* why);

// Reads the whole file at `path`. Returns true, or false with the reason
// ("is a directory", the system's error text) in `why`.
bool readInputFile(const std::string& path, std::string* out, std::string* why);

// Cuts a capture into bursts (testbed::splitCapture) and makes their gaps
// replayable: a time that goes back, or jumps ahead by more than a minute
// (a receiver restarted, captures joined), becomes a gap of one second,
// and a line describing it is added to `notes`. Returns false with the
// reason in `why` when the capture holds no NMEA sentence ("$" and a
// five-character address).
bool replayableBursts(const std::string& capture, std::vector<testbed::NmeaBurst>* bursts,
                      std::vector<std::string>* notes, std::string* why);

}  // namespace kestrel_sim
