/*
 * Two functions build fresh lists on each call: rule texts the judge must refuse, each paired with
 * a piece of the fault message it must give, and rule texts it must take. A small builder writes
 * the long numeric lists both sides need. Many limits show up from both ends. The refused side
 * holds a value just outside a range while the accepted side holds the one just inside it.
 * Examples are INTERVAL=32768 against 32767, COUNT=2147483648 against 2147483647, BYSETPOS=367
 * against 366, BYSECOND=61 against 60 and UNTIL year 0000 against 0001.
 */
#pragma once
// The judge's table of rules (calendar::checkRecurrenceRule): rules it refuses, each with what its
// fault names, and rules it takes. Shared by the judge's own test and the test that the creation
// and the listing of a series find the same verdict.

#include <string>
#include <vector>

namespace ruletable {

// Appends the numbers from..to, comma separated, to `first`. With first "" and 1..3 it gives
// "1,2,3". When to is below from, `first` comes back unchanged.
inline std::string repeated(const std::string& first, int from, int to) {
  std::string text = first;
  // No comma goes before the first number, so a non-empty `first` is joined straight to it: first
  // "A" with 1..2 gives "A1,2". Callers pass "" and add their own prefix.
  for (int i = from; i <= to; ++i) text += (i == from ? "" : ",") + std::to_string(i);
  return text;
}

// One rule the judge must refuse. `named` only has to appear somewhere in the fault message; it is
// not the whole message. For example, ";;" must give a fault containing "empty part".
struct Refused {
  std::string rule;
  std::string named;  // the fault names this
};

// The refused rules are grouped by reason. Some text libical itself refuses. Some text libical
// would read otherwise than written: zero, signless or out-of-range day ordinals, impossible UNTIL
// dates and times, lower-case "t"/"z", a part given twice, empty list items and signed values.
// Other groups hold values outside RFC 5545's ranges, over-long lists, blanks anywhere, unknown
// scales, and leap months or shapes another scale lacks. The over-long lists each hold a few more
// entries than the accepted full list of the same part, built by adding duplicates. BYMONTHDAY has
// 32 against 31, BYHOUR has 25 against 24, and BYMONTH has 14 against 12.
inline std::vector<Refused> refusedRules() {
  return {
      // libical refuses these
      {"FREQ=MONTHLY;BYDAY=MO;BYSETPOS=0", "BYSETPOS"},
      {"FREQ=YEARLY;BYMONTH=13", "BYMONTH"},
      {"BYDAY=MO;INTERVAL=2", "FREQ is missing"},
      {"", "empty"},
      {"FREQ=FORTNIGHTLY", "FREQ"},
      {"FREQ=DAILY;COUNT=0", "COUNT"},
      {"FREQ=DAILY;COUNT=-3", "COUNT"},
      {"FREQ=DAILY;INTERVAL=0", "INTERVAL"},
      {"FREQ=DAILY;COUNT=2;UNTIL=20261231T000000Z", "COUNT and UNTIL"},
      {"FREQ=DAILY;X-NAME=1", "X-NAME"},
      {"FREQ=DAILY;BYFOO=1", "BYFOO"},
      {"FREQ=DAILY;WKST=XX", "WKST"},
      {"FREQ=DAILY;COUNT", "COUNT"},
      {"FREQ=DAILY ;COUNT=2", "FREQ"},
      {"FREQ=DAILY;UNTIL=2026123", "UNTIL"},
      {"FREQ=DAILY;UNTIL=20261231T0000Z", "UNTIL"},
      {"FREQ=DAILY;BYWEEKNO=1", "BYWEEKNO"},
      {"FREQ=MONTHLY;BYYEARDAY=1", "BYYEARDAY"},
      {"FREQ=WEEKLY;BYMONTHDAY=1", "BYMONTHDAY"},
      {"FREQ=DAILY;SKIP=FORWARD", "SKIP"},
      {"FREQ=YEARLY;BYMONTH=5L", "BYMONTH"},
      // libical reads these otherwise than written
      {"FREQ=WEEKLY;BYDAY=0MO", "BYDAY"},
      {"FREQ=WEEKLY;BYDAY=-0MO", "BYDAY"},
      {"FREQ=WEEKLY;BYDAY=256MO", "BYDAY"},
      {"FREQ=MONTHLY;BYDAY=255SU", "BYDAY"},
      {"FREQ=MONTHLY;BYDAY=54MO", "BYDAY"},
      {"FREQ=MONTHLY;BYDAY=-MO", "BYDAY"},
      {"FREQ=DAILY;UNTIL=20261301T000000Z", "UNTIL"},
      {"FREQ=DAILY;UNTIL=00000101T000000Z", "UNTIL"},
      {"FREQ=DAILY;UNTIL=20260231T000000Z", "UNTIL"},
      {"FREQ=DAILY;UNTIL=20250229", "UNTIL"},
      {"FREQ=DAILY;UNTIL=20261231T240000Z", "UNTIL"},
      {"FREQ=DAILY;UNTIL=20261231T235960Z", "UNTIL"},
      {"FREQ=DAILY;UNTIL=20261231t000000z", "UNTIL"},
      {"FREQ=SECONDLY;INTERVAL=86400", "INTERVAL"},
      {"FREQ=DAILY;INTERVAL=65537", "INTERVAL"},
      {"FREQ=MINUTELY;INTERVAL=43200", "INTERVAL"},
      {"FREQ=DAILY;INTERVAL=32768", "INTERVAL"},
      {"FREQ=DAILY;INTERVAL=+2", "INTERVAL"},
      {"FREQ=DAILY;COUNT=3x", "COUNT"},
      {"FREQ=DAILY;COUNT=2147483648", "COUNT"},
      {"FREQ=DAILY;COUNT=99999999999999999999", "COUNT"},
      {"FREQ=DAILY;FREQ=WEEKLY", "FREQ"},
      {"FREQ=DAILY;BYHOUR=1,2,3;BYHOUR=5", "BYHOUR"},
      {"FREQ=DAILY;COUNT=2;COUNT=3", "COUNT"},
      {"FREQ=DAILY;BYHOUR=", "BYHOUR"},
      {"FREQ=DAILY;BYHOUR=1,,2", "BYHOUR"},
      {"FREQ=DAILY;BYHOUR=1,", "BYHOUR"},
      {"FREQ=DAILY;BYHOUR=+5", "BYHOUR"},
      {"FREQ=DAILY;BYHOUR= 5", "BYHOUR"},
      {"FREQ=DAILY;BYHOUR=5x", "BYHOUR"},
      {"FREQ=DAILY;;COUNT=2", "empty part"},
      {"FREQ=DAILY;COUNT=2;;", "empty part"},
      {"FREQ=DAILY;=2", "no name"},
      {"FREQ=DAILY;WKST=", "WKST"},
      {"FREQ=DAILY;UNTIL=", "UNTIL"},
      // values outside RFC 5545's ranges
      {"FREQ=MINUTELY;BYSECOND=61", "BYSECOND"},
      {"FREQ=MINUTELY;BYSECOND=-1", "BYSECOND"},
      {"FREQ=HOURLY;BYMINUTE=60", "BYMINUTE"},
      {"FREQ=DAILY;BYHOUR=24", "BYHOUR"},
      {"FREQ=MONTHLY;BYMONTHDAY=0", "BYMONTHDAY"},
      {"FREQ=MONTHLY;BYMONTHDAY=32", "BYMONTHDAY"},
      {"FREQ=MONTHLY;BYMONTHDAY=-32", "BYMONTHDAY"},
      {"FREQ=YEARLY;BYYEARDAY=0", "BYYEARDAY"},
      {"FREQ=YEARLY;BYYEARDAY=367", "BYYEARDAY"},
      {"FREQ=YEARLY;BYYEARDAY=-367", "BYYEARDAY"},
      {"FREQ=YEARLY;BYWEEKNO=0", "BYWEEKNO"},
      {"FREQ=YEARLY;BYWEEKNO=54", "BYWEEKNO"},
      {"FREQ=YEARLY;BYWEEKNO=-54", "BYWEEKNO"},
      {"FREQ=YEARLY;BYMONTH=0", "BYMONTH"},
      {"FREQ=YEARLY;BYMONTH=-1", "BYMONTH"},
      {"FREQ=YEARLY;BYMONTH=1;BYSETPOS=367", "BYSETPOS"},
      {"FREQ=YEARLY;BYMONTH=1;BYSETPOS=-367", "BYSETPOS"},
      // longer lists than libical holds (duplicates are allowed, so a list can get there)
      {"FREQ=MONTHLY;BYMONTHDAY=" + repeated("", 1, 31) + ",-1", "BYMONTHDAY"},
      {"FREQ=DAILY;BYHOUR=" + repeated("", 0, 23) + ",0", "BYHOUR"},
      {"FREQ=YEARLY;BYMONTH=" + repeated("", 1, 12) + ",1,2", "BYMONTH"},
      // blanks inside a value, like every other blank
      {"FREQ=MONTHLY;BYDAY=1 MO", "blank"},
      {"FREQ=MONTHLY;BYDAY=+1 MO", "blank"},
      {"FREQ=WEEKLY;BYDAY=MO, TU", "blank"},
      {"FREQ=WEEKLY;BYDAY=MO ,TU", "blank"},
      {"FREQ=WEEKLY;BYDAY= MO", "blank"},
      {"FREQ=MONTHLY;BYDAY=2 TH", "blank"},
      {"FREQ=DAILY;COUNT=3 ", "blank"},
      {"FREQ=DAILY;BYMINUTE=5,\t6", "blank"},
      {"FREQ=DAILY;WKST=MO ", "blank"},
      {"FREQ=DAILY;UNTIL=20261231 ", "blank"},
      {"RSCALE=CHINESE ;FREQ=YEARLY", "blank"},
      {"FREQ=YEARLY;SKIP=OMIT ;RSCALE=GREGORIAN", "blank"},
      // calendar scales: unknown ones, leap months a scale lacks, shapes libical cannot walk
      {"RSCALE=KLINGON;FREQ=YEARLY", "RSCALE"},
      {"RSCALE=KLINGON;FREQ=DAILY", "RSCALE"},
      {"FREQ=YEARLY;BYMONTH=5L;RSCALE=GREGORIAN", "5L"},
      {"RSCALE=ISLAMIC-CIVIL;FREQ=YEARLY;BYMONTH=5L", "5L"},
      {"RSCALE=HEBREW;FREQ=DAILY;BYMONTH=6L", "6L"},
      {"RSCALE=CHINESE;FREQ=YEARLY;BYMONTH=12L", "12L"},
      {"RSCALE=CHINESE;FREQ=MONTHLY;BYMONTH=5L", "5L"},
      {"RSCALE=DANGI;FREQ=WEEKLY;BYMONTH=3L", "3L"},
      {"RSCALE=CHINESE;FREQ=YEARLY;BYWEEKNO=1", "BYWEEKNO"},
      {"RSCALE=CHINESE;FREQ=YEARLY;BYWEEKNO=" + repeated("", 1, 30), "BYWEEKNO"},
      {"RSCALE=HEBREW;FREQ=YEARLY;BYWEEKNO=" + repeated("", 1, 53), "BYWEEKNO"},
      {"RSCALE=ISLAMIC;FREQ=MONTHLY;INTERVAL=3;BYMONTH=1", "BYMONTH"},
      {"RSCALE=CHINESE;FREQ=MONTHLY;BYDAY=53MO", "BYDAY"},
      {"RSCALE=PERSIAN;FREQ=YEARLY;BYMONTH=1;BYDAY=-6FR", "BYDAY"},
      {"RSCALE=ISLAMIC-CIVIL;FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=31", "BYMONTHDAY"},
      {"RSCALE=HEBREW;FREQ=MONTHLY;BYMONTH=12;BYMONTHDAY=30;BYDAY=SU", "BYMONTHDAY"},
      {"RSCALE=BUDDHIST;FREQ=YEARLY;INTERVAL=3;BYMONTH=2;BYMONTHDAY=30,31", "BYMONTHDAY"},
  };
}

// Accepted rules include lower-case names and values and a final ";". They also include values
// exactly at each limit, leading zeros ("09") and a "+" on BYMONTHDAY, even though "+5" in BYHOUR
// and "+2" in INTERVAL are refused. A repeated value inside one list ("9,9") is taken, while a
// part named twice is refused. Rules that name no date at all are still accepted, such as the 31st
// of February or a numbered day in a weekly rule. The full lists built by `repeated` (every hour,
// month day, year day, week number, second and minute) are the largest that are taken.
inline std::vector<std::string> acceptedRules() {
  return {
      "FREQ=DAILY",
      "freq=daily;count=3",
      "FREQ=WEEKLY;INTERVAL=1;BYDAY=MO;",  // a final ";" is common
      "FREQ=DAILY;INTERVAL=32767",
      "FREQ=DAILY;COUNT=2147483647",
      "FREQ=DAILY;COUNT=1",
      "FREQ=YEARLY;BYMONTH=1;BYSETPOS=-366",
      "FREQ=YEARLY;BYMONTH=1;BYSETPOS=366",
      "FREQ=MONTHLY;BYMONTHDAY=-31",
      "FREQ=MONTHLY;BYMONTHDAY=31,+1",
      "FREQ=MINUTELY;BYSECOND=60",
      "FREQ=MINUTELY;BYSECOND=0",
      "FREQ=HOURLY;BYMINUTE=59",
      "FREQ=DAILY;BYHOUR=0,23",
      "FREQ=DAILY;BYHOUR=09,17",
      "FREQ=YEARLY;BYYEARDAY=366,-366,1,-1",
      "FREQ=YEARLY;BYWEEKNO=53,-53,1,-1",
      "FREQ=YEARLY;BYMONTH=12,1",
      "FREQ=YEARLY;BYDAY=53MO,-53SU,+1TU",
      "FREQ=MONTHLY;BYDAY=5MO,-5FR",
      "FREQ=WEEKLY;BYDAY=1MO",  // lists nothing (RFC 5545 numbers days of months and years), as libical reads it
      "FREQ=WEEKLY;BYDAY=su,mo;WKST=su",
      "FREQ=DAILY;UNTIL=20261231",
      "FREQ=DAILY;UNTIL=20240229T235959Z",
      "FREQ=DAILY;UNTIL=20261231T000000",
      "FREQ=DAILY;UNTIL=00010101T000000Z",
      "FREQ=DAILY;UNTIL=99991231T235959Z",
      "FREQ=MONTHLY;BYMONTHDAY=31;BYMONTH=2",  // names no date, read as written
      "FREQ=YEARLY;INTERVAL=4;BYMONTH=2;BYMONTHDAY=29",
      "FREQ=DAILY;BYHOUR=" + repeated("", 0, 23),
      "FREQ=MONTHLY;BYMONTHDAY=" + repeated("", 1, 31),
      "FREQ=YEARLY;BYYEARDAY=" + repeated("", 1, 366),
      "FREQ=MINUTELY;BYSECOND=" + repeated("", 0, 60),
      "FREQ=HOURLY;BYMINUTE=" + repeated("", 0, 59),
      "FREQ=YEARLY;BYWEEKNO=" + repeated("", 1, 53),
      "FREQ=MONTHLY;BYSETPOS=" + repeated("", 1, 31) + ";BYMONTHDAY=" + repeated("", 1, 31),
      "FREQ=DAILY;BYHOUR=9,9",
      "RSCALE=GREGORIAN;FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29;SKIP=FORWARD",
      // other calendar scales
      "RSCALE=CHINESE;FREQ=YEARLY",
      "RSCALE=HEBREW;FREQ=YEARLY;BYMONTH=5L;BYMONTHDAY=8;SKIP=FORWARD",
      "RSCALE=HEBREW;FREQ=DAILY",
      "RSCALE=hebrew;FREQ=DAILY;BYMONTH=5L;BYMONTHDAY=-1",
      "RSCALE=CHINESE;FREQ=SECONDLY;SKIP=FORWARD",
      "RSCALE=HEBREW;FREQ=SECONDLY;BYYEARDAY=" + repeated("", 1, 366),
      "RSCALE=HEBREW;FREQ=WEEKLY;COUNT=1000000;BYDAY=MO,TU,WE,TH,FR,SA,SU;BYHOUR=" + repeated("", 0, 23),
      "RSCALE=HEBREW;FREQ=YEARLY;INTERVAL=2;BYYEARDAY=" + repeated("", 1, 366),
      "RSCALE=ISLAMIC-CIVIL;FREQ=MONTHLY;BYMONTHDAY=30;SKIP=BACKWARD",
      "RSCALE=CHINESE;FREQ=MONTHLY;BYMONTHDAY=29,30",
      "RSCALE=ISLAMIC-CIVIL;FREQ=MONTHLY;BYMONTHDAY=31",  // names no day: every month is the daily walk's
      "RSCALE=HEBREW;FREQ=MONTHLY;BYMONTH=12;BYMONTHDAY=30",
      "RSCALE=BUDDHIST;FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30,31",
      "RSCALE=CHINESE;FREQ=DAILY;BYMONTHDAY=30",
      "RSCALE=PERSIAN;FREQ=MONTHLY;BYDAY=-5FR",
      "RSCALE=ETHIOPIC;FREQ=YEARLY;BYMONTH=12;BYMONTHDAY=1",
      "RSCALE=DANGI;FREQ=YEARLY;BYMONTH=5L",
      "RSCALE=CHINESE;FREQ=WEEKLY;BYMONTH=1;BYDAY=MO",
      "RSCALE=GREGORIAN;FREQ=MONTHLY;BYMONTHDAY=31;SKIP=BACKWARD",
  };
}

}  // namespace ruletable
