// A malloc that this test program can make fail for the allocations one
// loaded module makes. The program exports its own `malloc`, which the
// module's operator new reaches (in the host build the module's new is its
// own and calls malloc; in the sanitizer builds it is the runtime's, which
// this does not reach). Every other caller gets the C library's allocation.
#pragma once

namespace sensors_test {

// From now on, the `nth` allocation (counting from 1) that the module
// holding `addressInModule` asks malloc for fails (returns null). Returns
// false when no loaded module holds that address.
bool failModuleAllocation(const void* addressInModule, int nth);

// Ends the failure armed last. Returns whether it happened (the module made
// at least `nth` allocations meanwhile).
bool stopFailingAllocations();

}  // namespace sensors_test
