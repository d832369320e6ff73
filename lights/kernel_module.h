// Loading and unloading Linux kernel modules.
#pragma once

namespace kestrel_lights {

// Reads the whole module file at `path` and hands its image to the kernel
// (init_module, no parameters). Returns 0 when the kernel accepted it;
// -errno when the file cannot be opened, sized or read, -ENOMEM when no
// buffer can be had for it, -EIO when it ends before its stated size, and
// -errno of init_module when the kernel refuses it. Logs nothing.
int load_kernel_module(const char* path);

// Asks the kernel to unload module `name` without waiting for its users
// (delete_module with O_NONBLOCK). Returns 0, or -errno of delete_module.
// Logs nothing.
int unload_kernel_module(const char* name);

}  // namespace kestrel_lights
