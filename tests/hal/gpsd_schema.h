// gpsd's JSON objects as its protocol documentation defines them: which
// members each class has, their kinds and units, which are required, and
// the rules that bind them (mode before the optional fields, no null for
// an unknown value). For checking what kestrel-hal sends gpsd's clients.
#pragma once

#include <string>
#include <vector>

#include "tests/hal/json.h"

namespace hal_test {

// Every way `object` breaks the definition of its class (TPV, SKY,
// VERSION, DEVICES, WATCH, POLL, ERROR), one sentence each; empty when it keeps
// it. An object of another class, or without one, is a problem too.
std::vector<std::string> gpsdProblems(const Json& object);

}  // namespace hal_test
