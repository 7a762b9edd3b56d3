#pragma once
// The random draws the seeded comparisons of rules share: a chance, a number in a range, and the
// parts of a rule drawn alike wherever a rule has several times a day and picks among them.

#include <random>
#include <set>
#include <vector>

namespace rfctest {

inline bool chance(std::mt19937& random, double p) {
  return std::uniform_real_distribution<double>(0, 1)(random) < p;
}

inline int between(std::mt19937& random, int lowest, int highest) {
  return std::uniform_int_distribution<int>(lowest, highest)(random);
}

// Two or three hours of the day, as a BYHOUR list.
inline std::vector<int> drawHours(std::mt19937& random) {
  std::set<int> hours;
  while (hours.size() < 2 || (hours.size() < 3 && chance(random, 0.5))) hours.insert(between(random, 0, 23));
  return {hours.begin(), hours.end()};
}

// BYSETPOS positions from both ends, such as 1 and -1, which pick instances where dates meet.
inline std::vector<int> drawSetPositions(std::mt19937& random) {
  std::set<int> positions;
  if (chance(random, 0.6)) positions.insert(1);
  if (chance(random, 0.6)) positions.insert(-1);
  while (positions.empty() || chance(random, 0.3)) {
    positions.insert(between(random, 1, 6) * (chance(random, 0.5) ? -1 : 1));
  }
  return {positions.begin(), positions.end()};
}

}  // namespace rfctest
