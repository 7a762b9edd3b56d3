#pragma once
// The instants of stored events read again after the installation's zone files were remade to
// give the system's offsets: the earlier files (libical's own conversion of the system's compiled
// zones) gave other offsets in some years, and each stored event's instants were computed from its
// received text with them.
//
// An event is read again only when its stored instants are exactly those the earlier zone data
// gives for its text: an event the user has moved since, or one read in the sender's own zone
// definition (which the stored text no longer carries), keeps what it has.

#include <libical/ical.h>

#include <map>
#include <string>
#include <utility>

#include "calendar/CalendarRecords.h"
#include "calendar/IcalSupport.h"

namespace calendar {

// The zones as the earlier zone files defined them, read from the "earlier" folder of the zone
// folder (the build writes them there) on first use and kept for the object's life.
class EarlierZoneData {
 public:
  explicit EarlierZoneData(std::string folder) : folder_(std::move(folder)) {}
  EarlierZoneData(const EarlierZoneData&) = delete;
  EarlierZoneData& operator=(const EarlierZoneData&) = delete;

  // The earlier definition of a zone of the present zone data; null for UTC, a zone not of the zone
  // data, or one without an earlier definition.
  icaltimezone* earlierOf(const icaltimezone* present);

 private:
  std::string folder_;
  std::map<std::string, ZonePtr> zones_;  // by zone name; null when there is none
};

// `updated` becomes `stored` with the start, end and excluded dates its text `raw` gives with the
// present zone data, when the stored ones are those the earlier zone data gives and they differ.
// False when nothing is to change (or the text no longer reads as one event).
bool recomputedInstants(const EventRecord& stored, const std::string& raw, const icaltimezone* localZone,
                        EarlierZoneData& earlier, EventRecord& updated);

}  // namespace calendar
