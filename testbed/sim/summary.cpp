/*
 * Turns the record of a run into indented text, appending one section after another to a single
 * string. Module calls, attribute writes and ended processes share one vector of lines, cleared
 * between sections, which list() cuts to the limit. I2C goes its own way: its counts come from the
 * tallies and its lines from the recorded transfers, which can be fewer.
 */
#include "testbed/sim/summary.h"

#include <algorithm>
#include <linux/i2c.h>

#include <cstdio>
#include <csignal>
#include <cstring>
#include <map>

namespace kestrel_sim {

namespace {

const char* requestName(testbed::I2cRequest r) {
  switch (r) {
    case testbed::I2cRequest::Funcs: return "I2C_FUNCS";
    case testbed::I2cRequest::Slave: return "I2C_SLAVE";
    case testbed::I2cRequest::Rdwr: return "I2C_RDWR";
    case testbed::I2cRequest::Smbus: return "I2C_SMBUS";
    case testbed::I2cRequest::Other: return "other";
  }
  return "other";
}

// Two digits are a minimum, not a limit: 5 gives 0x05 and 0x3ff stays 0x3ff.
std::string hex(unsigned long v) {
  char buf[24];
  snprintf(buf, sizeof buf, "0x%02lx", v);
  return buf;
}

// One transfer on one line: "I2C_RDWR 0x50 w[00 40] r[64 bytes] -> 2".
std::string describe(const testbed::I2cTransfer& t) {
  std::string s = requestName(t.request);
  switch (t.request) {
    case testbed::I2cRequest::Slave:
      s += " " + hex(t.argument);
      break;
    case testbed::I2cRequest::Rdwr:
      for (const testbed::I2cMessage& m : t.messages) {
        s += " " + hex(m.addr) + ((m.flags & I2C_M_RD) ? " r" : " w");
        // Up to four bytes are spelled out; a fifth turns the whole message into "[5 bytes]", and
        // an empty one shows as "[]".
        if (m.data.size() > 4) {
          s += "[" + std::to_string(m.data.size()) + " bytes]";
        } else {
          s += "[";
          for (size_t i = 0; i < m.data.size(); ++i) {
            // Exactly room for a separator, two hex digits and the terminator.
            char b[4];
            snprintf(b, sizeof b, "%s%02x", i ? " " : "", m.data[i]);
            s += b;
          }
          s += "]";
        }
      }
      break;
    case testbed::I2cRequest::Smbus: {
      char b[64];
      snprintf(b, sizeof b, " %s 0x%02x reg 0x%02x", t.smbusReadWrite ? "read" : "write",
               t.slave, t.smbusCommand);
      s += b;
      break;
    }
    default:
      break;
  }
  s += " -> " + std::to_string(t.result);
  // Either ending closes the parenthesis, so the busy note stays inside it.
  if (t.error != 0) {
    s += std::string(" (") + strerror(t.error) + (t.deviceBusy ? "; the chip was busy)" : ")");
  }
  return s;
}

// With 22 items and a limit of 20, prints 20 lines and "... and 2 more"; exactly 20 items get no
// such line.
void list(std::string& out, const std::vector<std::string>& items, size_t maxItems) {
  for (size_t i = 0; i < items.size() && i < maxItems; ++i) out += "    " + items[i] + "\n";
  if (items.size() > maxItems) {
    out += "    ... and " + std::to_string(items.size() - maxItems) + " more\n";
  }
}

}  // namespace

std::string printable(const std::string& bytes) {
  std::string out;
  // Unsigned, so that 0xff prints as \xff; a negative char would be sign-extended and fill the
  // buffer with extra f digits.
  for (unsigned char c : bytes) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      // Escaped too, so that a backslash followed by n in the data reads differently from a
      // newline.
      case '\\': out += "\\\\"; break;
      default:
        // Bytes from 0x7f up are escaped one by one, so a UTF-8 é shows as \xc3\xa9.
        if (c < 0x20 || c >= 0x7f) {
          char b[8];
          snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string summarize(const Seen& seen, size_t maxItems) {
  std::string out = "kestrel-sim: what the board saw\n";
  std::vector<std::string> items;
  for (const testbed::KernelModuleCall& c : seen.moduleCalls) {
    const bool load = c.op == testbed::KernelModuleCall::Op::Load;
    std::string s = std::string(load ? "init_module " : "delete_module ") +
                    (c.name.empty() ? "(no module name in the image)" : c.name);
    s += c.result == 0 ? ": ok" : std::string(": ") + strerror(c.error);
    items.push_back(s);
  }
  out += "  kernel modules: " + (items.empty() ? std::string("none") : std::to_string(items.size()) + " calls") + "\n";
  list(out, items, maxItems);

  items.clear();
  for (const testbed::AttributeWrite& w : seen.attributeWrites) {
    items.push_back(w.path + " <- \"" + printable(w.value) + "\"");
  }
  out += "  attribute writes: " + (items.empty() ? std::string("none") : std::to_string(items.size())) + "\n";
  list(out, items, maxItems);

  std::map<int, std::vector<std::string>> perBus;
  // Grouping keeps the recorded order within a bus. The loop below walks the tallies, so a bus
  // without one prints nothing.
  for (const testbed::I2cTransfer& t : seen.transfers) perBus[t.bus].push_back(describe(t));
  if (seen.tallies.empty()) out += "  I2C: no transfers\n";
  // A transfer that finds the EEPROM in its write cycle is how software
  // polls for its acknowledge, not a fault: counted apart.
  for (const auto& [bus, tally] : seen.tallies) {
    out += "  I2C bus " + std::to_string(bus) + ": " + std::to_string(tally.requests) +
           (tally.requests == 1 ? " request, " : " requests, ") + std::to_string(tally.failed) +
           " failed";
    if (tally.polls > 0) {
      out += "; " + std::to_string(tally.polls) +
             (tally.polls == 1 ? " acknowledge poll" : " acknowledge polls") +
             " while the chip was busy";
    }
    out += "\n";
    // The first ones; those past the record's limit are counted only.
    const std::vector<std::string>& lines = perBus[bus];
    const size_t shown = std::min(lines.size(), maxItems);
    for (size_t i = 0; i < shown; ++i) out += "    " + lines[i] + "\n";
    // The rest is counted from the tally, which list() does not know: 150 requests with 100
    // recorded and a limit of 20 give 20 lines and "... and 130 more".
    if (tally.requests > shown) out += "    ... and " + std::to_string(tally.requests - shown) + " more\n";
  }
  items.clear();
  for (const EndedProcess& p : seen.ended) {
    // endDescendants sends no other signals and leaves out processes that none reached, so two
    // names are enough.
    items.push_back(p.name + " (pid " + std::to_string(p.pid) + ") by " +
                    (p.signal == SIGKILL ? "SIGKILL" : "SIGTERM"));
  }
  out += "  processes ended by kestrel-sim: " +
         (items.empty() ? std::string("none") : std::to_string(items.size())) + "\n";
  list(out, items, maxItems);
  // These lines are neither cut at the limit nor escaped.
  for (const std::string& line : seen.extra) out += "  " + line + "\n";
  return out;
}

}  // namespace kestrel_sim
