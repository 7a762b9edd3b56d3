#include "runtime/ProgressEvent.h"

ProgressEvent::ProgressEvent(int type, int current, int total, const void* /*unused*/)
    : type(type), current(current), total(total) {}

int ProgressEvent::percent() const {
  const double done = static_cast<std::uint32_t>(current);
  const double whole = static_cast<std::uint32_t>(total);
  if (whole == 0) return 0;
  // Dividing first keeps the callers' rounding: 29 of 100 shows as 28.
  const double shown = done / whole * 100.0;
  return shown >= 100.0 ? 100 : static_cast<int>(shown);
}
