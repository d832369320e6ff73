// The few lines kestrel-sim prints at the end: what the board saw.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "testbed/sim/proc_table.h"
#include "testbed/testbed.h"

namespace kestrel_sim {

struct Seen {
  std::vector<testbed::KernelModuleCall> moduleCalls;
  std::vector<testbed::AttributeWrite> attributeWrites;
  std::vector<testbed::I2cTransfer> transfers;  // the first ones, listed
  std::map<int, testbed::I2cTally> tallies;     // all of them, counted
  std::vector<EndedProcess> ended;  // processes kestrel-sim had to end
  std::vector<std::string> extra;  // lines of the feeders and the EEPROM file
};

// The summary text, one item per line, each line starting with two blanks
// under a heading. Long lists are cut after `maxItems` with a count of the
// rest.
constexpr size_t kListedItems = 20;
std::string summarize(const Seen& seen, size_t maxItems = kListedItems);

// `bytes` printable: C escapes for control characters and quotes.
std::string printable(const std::string& bytes);

}  // namespace kestrel_sim
