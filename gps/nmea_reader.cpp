#include "gps/nmea_reader.h"

#include <string.h>

#include "gps/gps_internal.h"
#include "gps/nmea_decoder.h"

namespace {

// Both a position and an accuracy must be pending before a fix is announced.
constexpr uint16_t kFixReadyFlags = GPS_LOCATION_HAS_LAT_LONG | GPS_LOCATION_HAS_ACCURACY;

void post(nmea_reader* r, int code) {
  // The engine connects post_request before it registers any callback. A
  // reader fed by hand without it loses its requests, as a failed post would,
  // instead of calling through a null pointer.
  if (r->post_request) r->post_request(code);
}

// Decodes the completed line (its line feed stored last) and starts the next.
void end_line(nmea_reader* r) {
  nmea_reader_parse_line(r);
  if (r->nmea_cb) post(r, REQ_NMEA);
  r->line_length = 0;
}

// Line assembly: spans are copied whole up to each line feed, and the
// result is what feeding the bytes one at a time gives.
void feed_spans(nmea_reader* r, const char* data, size_t size) {
  const char* p = data;
  const char* const end = data + size;
  while (p < end) {
    if (r->discarding) {
      // Everything up to and including the next line feed is dropped.
      const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
      if (!lf) return;
      r->discarding = 0;
      p = lf + 1;
      continue;
    }
    const size_t room = static_cast<size_t>(NMEA_MAX_SIZE - r->line_length);
    if (room == 0) {
      // The line is full: drop it and everything up to the next line feed. A
      // line feed arriving now also only ends this line, so the next is lost
      // too; receivers never send lines this long, so this costs nothing.
      r->line_length = 0;
      r->discarding = 1;
      ++p;
      continue;
    }
    const size_t available = static_cast<size_t>(end - p);
    const size_t span = available < room ? available : room;
    const char* lf = static_cast<const char*>(memchr(p, '\n', span));
    const size_t taken = lf ? static_cast<size_t>(lf - p) + 1 : span;
    memcpy(r->line + r->line_length, p, taken);
    r->line_length += static_cast<int32_t>(taken);
    p += taken;
    if (lf) end_line(r);
  }
}

// The one entry of both nmea_reader_feed and nmea_reader_addc.
inline void feed(nmea_reader* r, const char* data, size_t size) {
  if (size == 1 && !r->discarding && r->line_length < NMEA_MAX_SIZE) {
    // One byte into a line with room, as nmea_reader_addc brings them.
    r->line[r->line_length++] = *data;
    if (*data == '\n') end_line(r);
    return;
  }
  feed_spans(r, data, size);
}

}  // namespace

extern "C" {

// Written by the reader thread only (and by set_callbacks before it starts).
KESTREL_EXPORT uint16_t flags = 0;

void nmea_reader_init(nmea_reader* r) {
  memset(r, 0, sizeof *r);
  r->date_year = -1;
  r->date_month = -1;
  r->date_day = -1;
  r->fix.size = sizeof r->fix;
  r->sv_status.size = sizeof r->sv_status;
}

void nmea_reader_addc(nmea_reader* r, int c) {
  const char byte = static_cast<char>(c);
  if (byte == '\n' && c != '\n') {
    // Not a byte value, though its low byte is a line feed: stored as an
    // ordinary character, it ends neither a line nor a skipped one.
    if (r->discarding) return;
    if (r->line_length == NMEA_MAX_SIZE) {
      r->line_length = 0;
      r->discarding = 1;
      return;
    }
    r->line[r->line_length++] = byte;
    return;
  }
  feed(r, &byte, 1);
}

void nmea_reader_add(nmea_reader* r, const char* s) {
  GPS_LOGD("%s: %s", __func__, s);
  for (const char* p = s; *p != '\0'; ++p) nmea_reader_addc(r, static_cast<unsigned char>(*p));
  nmea_reader_addc(r, '\n');
}

void nmea_reader_set_callbacks(nmea_reader* r, const GpsCallbacks* cb) {
  if (!cb) return;
  r->location_cb = cb->location_cb;
  if (r->location_cb) {
    GPS_LOGD("%s: sending latest fix to new callback", __func__);
    post(r, REQ_LOCATION);
    flags = 0;
  }
  r->sv_status_cb = cb->sv_status_cb;
  if (r->sv_status_cb) {
    GPS_LOGD("%s: sending latest sv_status to new callback", __func__);
    post(r, REQ_SV_STATUS);
    r->sv_status_updated = 0;
  }
  r->nmea_cb = cb->nmea_cb;
  if (r->nmea_cb) {
    GPS_LOGD("%s: sending latest nmea sentence to new callback", __func__);
    post(r, REQ_NMEA);
  }
}

}  // extern "C"

void nmea_reader_feed(nmea_reader* r, const char* data, size_t size) { feed(r, data, size); }

void nmea_reader_announce(nmea_reader* r) {
  const uint16_t f = flags;
  if ((f & kFixReadyFlags) == kFixReadyFlags) r->fix_ready = 1;
  if (f != 0 && r->fix_ready) {
    r->fix.flags = f;
    if (r->location_cb) {
      post(r, REQ_LOCATION);
      r->fix_ready = 0;
      flags = 0;
    } else {
      GPS_LOGE("no callback, keeping data until needed !");
    }
  }
  if (r->sv_status_updated && r->sv_status_cb) {
    post(r, REQ_SV_STATUS);
    r->sv_status_updated = 0;
  }
}
