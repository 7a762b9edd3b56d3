#pragma once
// The judgement of a recurrence rule (an RRULE value) on its text as written.
//
// libical reads some rules other than as they are written: it keeps INTERVAL in 16 bits (86400
// becomes 20864), reads BYDAY=0MO as every Monday, turns UNTIL=20261301T000000Z into a date of the
// next year and drops UNTIL=00000101T000000Z (the rule then never ends), takes the last of two
// parts of one name, reads "COUNT=3x" as 3 and an empty BYHOUR value as hour 0. A series must
// never be listed as another rule than the one its sender or user wrote, so such a rule is refused
// as a rule libical rejects is: the text is read here part by part, each value checked against
// the ranges RFC 5545 gives, and then compared with what libical read.
//
// Rules of another calendar scale are refused where the scale is unknown or the shape is one no
// walk lists right and boundedly (scaleShapeFault in CalendarScales.h). libical's iterator refuses
// no other rule whatever its start: where it finds no first date from a series' DTSTART, the rule
// names none and the series lists nothing. A blank inside a value is refused like every other blank. This is the one place that refuses rules: the creation of a
// series and its listing both ask it.
//
// The judgement needs no DTSTART: whether a rule that reads as written ever names a date (30
// February, a 6th Monday of the month) is the expansion's business.

#include <string>

namespace calendar {

struct RuleVerdict {
  bool accepted = false;
  // Why the rule is refused, naming the part ("BYMONTH value 13 is outside 1..12"); empty when
  // accepted.
  std::string fault;
};

// Judges the RRULE value `rrule` ("FREQ=WEEKLY;BYDAY=MO,TH"). Pure and thread-safe; costs about
// what one libical reading of the text costs.
RuleVerdict checkRecurrenceRule(const std::string& rrule);

}  // namespace calendar
