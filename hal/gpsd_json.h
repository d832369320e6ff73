// gpsd's JSON protocol, as kestrel-hal speaks it: the report objects made
// from what the GPS module reports, the objects a server answers its clients
// with, and the clients' requests. Pure formatting and parsing, no I/O.
//
// Every object is one line of JSON with its "class" first. A field the
// module does not vouch for is left out, never written as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/gps.h"

namespace kestrel_hal {

// The protocol revision whose objects and fields these are.
constexpr int kGpsdProtoMajor = 3;
constexpr int kGpsdProtoMinor = 14;

// The fix mode gpsd reports: 1 no fix, 2 two-dimensional, 3 three-
// dimensional. A fix with a position and an altitude counts as 3D, one with
// a position only as 2D, one without a position as no fix.
int gpsdMode(const GpsLocation& fix);

// TPV: class, device (when not empty), mode, time (ISO 8601 UTC with
// milliseconds; left out when it is 0, no time known yet, or 1970 or
// before, or past the year 9999), then as
// the fix's flags vouch for them: lat, lon (degrees), altMSL and alt
// (metres above mean sea level, the receiver's altitude above the geoid as
// the module passes it on; only with a 3D fix), speed (m/s), track
// (degrees from true north),
// eph (the module's horizontal accuracy, metres). A value that is not a
// finite number is left out.
std::string gpsdTpv(const GpsLocation& fix, std::string_view device);

// SKY: class, device (when not empty), satellites: one object per satellite
// with PRN, el, az (degrees), ss (signal to noise, dB-Hz) and used (whether
// the module counts it in the fix; the module's mask holds PRNs 1 to 32
// only, so a satellite above 32 is never marked used). An entry whose PRN
// is 0 or less is no satellite and is left out. num_svs is taken as 0 when
// negative and GPS_MAX_SVS when larger.
std::string gpsdSky(const GpsSvStatus& svs, std::string_view device);

// What a server says first: VERSION with `release`, `rev` and the protocol
// revision above.
std::string gpsdVersion(std::string_view release, std::string_view rev);
// DEVICES listing one DEVICE: its path, driver and activation time (ms
// since 1970).
std::string gpsdDevices(std::string_view path, std::string_view driver, int64_t activatedMs);
// ERROR with `message`.
std::string gpsdError(std::string_view message);

// A client's watch settings.
struct GpsdWatch {
  bool enable = false;
  bool json = false;
};
// WATCH echoing the settings.
std::string gpsdWatchJson(const GpsdWatch& watch);

// Applies the argument of "?WATCH=..." to `watch`: a JSON object whose
// "enable" and "json" members, when present, must be true or false; other
// members of gpsd's watch (nmea, raw, scaled, device, ...) are read and
// not acted on. Returns true, or false with `error` set (watch unchanged)
// when the text is not one flat JSON object or a member has the wrong kind.
bool applyGpsdWatch(std::string_view argument, GpsdWatch* watch, std::string* error);

// One request of a client: "?NAME;" or "?NAME=ARGUMENT;". `text` is the
// whole request as sent, without its terminator.
struct GpsdRequest {
  std::string text;
  std::string name;      // empty when the text does not start with '?'
  std::string argument;  // after '=', when there is one
  bool hasArgument = false;
};

// Takes the first whole request from the front of `buffer` (what a client
// has sent so far) and removes it with its terminator: ';' or a line end,
// outside any JSON string or object of the argument. Blanks and line ends
// before a request are dropped. Returns false, leaving the request's bytes
// in `buffer`, when no whole request is there yet.
bool takeGpsdRequest(std::string* buffer, GpsdRequest* request);

// What the server tells its clients about itself and its one device.
struct GpsdServer {
  std::string release;
  std::string rev;
  std::string devicePath;
  std::string driver;
  int64_t activatedMs = 0;
};

// The lines (each a JSON object and a newline) that answer `request`:
// ?WATCH gives DEVICES (when it leaves the watch enabled) and WATCH, after
// applying its argument to `watch`; ?VERSION gives VERSION; ?DEVICES gives
// DEVICES; anything else, or a bad argument, ERROR.
std::string answerGpsdRequest(const GpsdRequest& request, const GpsdServer& server,
                              GpsdWatch* watch);

}  // namespace kestrel_hal
