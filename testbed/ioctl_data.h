// Reaching a client's memory from an ioctl model: the argument of a request
// and the buffers it points at, through umockdev.
#pragma once

#include <umockdev.h>

#include <cstddef>
#include <cstring>

namespace testbed {

// Owns one mapping of client memory; what is written into it reaches the
// client when the request completes.
struct DataRef {
  UMockdevIoctlData* data = nullptr;
  DataRef() = default;
  explicit DataRef(UMockdevIoctlData* d) : data(d) {}
  DataRef(const DataRef&) = delete;
  DataRef& operator=(const DataRef&) = delete;
  ~DataRef() {
    if (data != nullptr) g_object_unref(data);
  }
};

// Follows the pointer at `offset` of `parent` to `len` bytes of the client's
// memory; null (EFAULT, as copy_from_user) when it cannot be mapped.
inline UMockdevIoctlData* resolve(UMockdevIoctlData* parent, size_t offset, size_t len) {
  GError* error = nullptr;
  UMockdevIoctlData* data = umockdev_ioctl_data_resolve(parent, offset, len, &error);
  if (error != nullptr) {
    g_error_free(error);
    return nullptr;
  }
  return data;
}

// The request's argument taken as a plain value (not a pointer).
inline unsigned long scalarArgument(UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  unsigned long value = 0;
  if (arg != nullptr && arg->data != nullptr &&
      static_cast<size_t>(arg->data_len) >= sizeof value) {
    memcpy(&value, arg->data, sizeof value);
  }
  return value;
}

}  // namespace testbed
