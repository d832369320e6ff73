// The kernel's side of the ioctls on mocked nodes, installed with umockdev.
#pragma once

#include <string>

#include "testbed/board_state.h"

namespace testbed {

// Installs i2c-dev's requests (I2C_FUNCS, I2C_SLAVE, I2C_RDWR, I2C_SMBUS and
// the option requests) for adapter `ctx->bus` on the node `devnode`.
// Returns true; false (with a message on standard error) when umockdev
// refuses.
bool attachI2cHandler(Board::State& state, HandlerContext* ctx, const std::string& devnode);

// Installs evdev's requests for input device `ctx->input` on `devnode`:
// EVIOCGNAME, EVIOCGVERSION, EVIOCGID here, the others through
// testbed/evdev_requests.h. Returns as above.
bool attachInputHandler(Board::State& state, HandlerContext* ctx, const std::string& devnode);

}  // namespace testbed
