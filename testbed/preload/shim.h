// What the parts of the preload shim share: the real functions behind the
// interposed ones, the bench directory, and the bench's record files.
//
// The shim is the board's kernel beyond what umockdev covers, preloaded into
// every process on the simulated board (before umockdev's own preload).
// Each part has a file of its own:
// - system.cpp: paths under /system served from the bench's system/
//   directory, and the init_module and delete_module system calls;
// - attributes.cpp: writes to sysfs attributes, which replace the value;
// - input.cpp: reads and polls of evdev nodes;
// - i2c.cpp: the descriptors of I2C adapter nodes, and their copies;
// - calls.cpp: the interposed C library calls, which hand each call to the
//   parts concerned, and scandir(3), which the C library runs without its
//   own opendir (and so without umockdev's view of /dev).
//
// The bench directory is umockdev's, found through its UMOCKDEV_DIR
// variable at each call (a test creates its bench after start-up). Without
// a bench every call goes straight through. The state lives in files (see
// records.h) because the calls come from many processes.
//
// Written without the C++ library and without sanitizers: it is preloaded
// into programs of every kind, /bin/sh included.
#pragma once

#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/types.h>

namespace shim {

// Descriptors beyond this are passed through untracked.
constexpr int kMaxTrackedFd = 4096;

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using CloseFn = int (*)(int);
using SyscallFn = long (*)(long, ...);
using ReadFn = ssize_t (*)(int, void*, size_t);
using PollFn = int (*)(pollfd*, nfds_t, int);
using PpollFn = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*);

// The next definition of `name` after the shim's own (looked up when the
// shim is loaded; see common.cpp).
void* nextFunction(const char* name);
template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(nextFunction(name));
}

OpenFn realOpen();
WriteFn realWrite();

// The bench directory, or nullptr when there is none.
const char* benchRoot();
// Whether `path` is `dir` or lies under it.
bool startsWithDir(const char* path, const char* dir);
// Joins the bench root and `rel` into `out` (PATH_MAX bytes). False when
// there is no bench or the result would not fit.
bool benchPath(const char* rel, char* out);

// Reads the whole file `rel` of the bench into a malloc'ed, terminated
// buffer; nullptr when it is missing.
char* readRecord(const char* rel);
// Field `index` (0-based) of the tab-separated `line` (ending at '\n' or
// NUL) copied into `out`; false when the line has fewer fields.
bool field(const char* line, int index, char* out, size_t cap);
// Appends `n` bytes of `line` to the record file `rel` under an exclusive
// lock.
void appendRecord(const char* rel, const char* line, size_t n);

// --- system.cpp: /system and the kernel modules -----------------------------
// The path a /system path is served from (in `buffer`, PATH_MAX bytes), or
// `path` itself.
const char* redirect(const char* path, char* buffer);
// The init_module and delete_module system calls, answered from the bench.
long initModule(const void* image, unsigned long length, const char* params);
long deleteModule(const char* name, unsigned flags);

// --- attributes.cpp: sysfs attribute writes ---------------------------------
// After every open: remembers `fd` as a sysfs attribute when it is one
// opened for writing, and forgets any earlier use of the number.
void attributeOpened(int fd, const char* path, bool forWriting);
// After a dup: `to` is the attribute `from` is, or nothing tracked.
void attributeCopied(int from, int to);
void attributeClosed(int fd);
bool isAttribute(int fd);
// Performs a write to a tracked attribute. True when `fd` still is the
// attribute it was opened as (the result is then in `result`).
bool attributeWrite(int fd, const void* buf, size_t n, ssize_t* result);

// The device number of the bench's character device node `path` under /dev
// (as umockdev describes it), or 0 for anything else.
dev_t benchDevice(const char* path);

// --- input.cpp: evdev nodes -------------------------------------------------
// After every open(2) of `node` (benchDevice()) with `flags`: forgets any
// earlier use of `fd`; for an evdev node, returns the descriptor to give
// the program in place of `fd`, the read end of the open file's own queue
// (see evdev_clients.h), with `fd` hidden behind it.
int inputOpened(int fd, dev_t node, int flags);
// After an fopen(3) of `node`: the stream keeps `fd`, which reads as
// umockdev's node does (no queue of its own).
void inputStreamOpened(int fd, dev_t node);
// After a dup: `to` is the device `from` is, or none.
void inputCopied(int from, int to);
void inputClosed(int fd);
bool isInput(int fd);
// read(2) on a descriptor for which isInput() holds; `real` is the C
// library's read.
ssize_t inputRead(int fd, void* buf, size_t n, ReadFn real);
// Whether any of the entries is an evdev descriptor.
bool anyInput(const pollfd* fds, nfds_t n);
// Sets what poll reports for removed devices; returns the new count of
// ready entries (`ready` when nothing changed).
int inputPollResult(pollfd* fds, nfds_t n, int ready);


// --- i2c.cpp: I2C adapter nodes ---------------------------------------------
// After every open(2) of `node` (benchDevice()) with `flags`: forgets any
// earlier use of `fd`; for an adapter node, returns the descriptor to give
// the program in place of `fd`.
int i2cOpened(int fd, dev_t node, int flags);
// After a dup: `to` is a copy of what `from` is, or nothing tracked.
void i2cCopied(int from, int to);
void i2cClosed(int fd);
// The descriptor through which a request made on `fd` reaches umockdev.
int i2cRequestTarget(int fd);
// Makes `hidden` (umockdev's descriptor, now close-on-exec) the target of
// the requests made on `shown` and its copies, as for an adapter; the last
// close of a copy closes it. False (nothing done) when `shown` is beyond
// the tracked descriptors.
bool hideBehind(int hidden, int shown);

}  // namespace shim
