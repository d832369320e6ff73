// The receiver's serial port and the reader thread: navigation from start to
// stop. Both entries run on a host thread; start and stop are serialised.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Starts navigation: posts GPS_STATUS_ENGINE_ON, opens "/dev/ttyGPS" (left
// as it is set up) or else the device named by "ro.kernel.android.gps"
// (default "/dev/ttyACM0", set up as a raw 9600-baud line when it is a
// terminal), posts GPS_STATUS_SESSION_BEGIN and starts the reader thread,
// which feeds every byte received to the engine's reader. Returns 0 in every
// case: a device that cannot be opened, or a thread that cannot be created,
// is logged. A start while the reader thread runs is ignored (and returns 0).
int kestrel_gps_start(void);

// Stops navigation: ends the reader thread and waits for it, closes the
// port, posts GPS_STATUS_SESSION_END. Returns 0, also when nothing ran.
int kestrel_gps_stop(void);

#ifdef __cplusplus
}
#endif

// Ends navigation without reporting it: the reader thread is ended and
// joined, the port closed. Init calls it before it starts the engine state
// afresh, so that no reader thread is left feeding a reader being reset.
// No result.
void gps_navigation_end();

// Body of the reader thread; `arg` is the engine state. Reads the port until
// stop wakes it, the port reports an error or a hang-up, or the wait fails
// otherwise than by a signal (each logged in one line). Returns nullptr.
void* reader_thread_main(void* arg);
