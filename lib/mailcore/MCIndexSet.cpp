/*
 * Implements IndexSet as a vector of Ranges that is sorted by location, disjoint and never
 * adjacent, so each maximal run of indexes is a single range. addRange and removeRange rebuild the
 * vector in one pass and swap it in. containsIndex binary-searches it, and isEqual and description
 * depend on this canonical form. A right bound saturates at UINT64_MAX, which stands for '*', and
 * the arithmetic checks for that value before adding one.
 */
#include "mailcore/MCIndexSet.h"

#include <algorithm>
#include <cinttypes>
#include <limits>

#include "mailcore/MCString.h"

namespace mailcore {

namespace {
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Inverse of RangeRightBound: the bounds 3 and 7 give location 3 and length 4.
Range fromBounds(uint64_t left, uint64_t right) { return Range{left, right - left}; }
}  // namespace

Range RangeMake(uint64_t location, uint64_t length) { return Range{location, length}; }

uint64_t RangeLeftBound(Range range) { return range.location; }

uint64_t RangeRightBound(Range range) {
  return range.length > kMax - range.location ? kMax : range.location + range.length;
}

IndexSet* IndexSet::indexSet() { return autoreleased(new IndexSet()); }

IndexSet* IndexSet::indexSetWithRange(Range range) {
  IndexSet* set = indexSet();
  set->addRange(range);
  return set;
}

IndexSet* IndexSet::indexSetWithIndex(uint64_t index) { return indexSetWithRange(RangeMake(index, 0)); }

unsigned int IndexSet::count() const {
  uint64_t total = 0;
  for (const Range& range : mRanges) {
    // A range holds length + 1 indexes. The sum saturates instead of wrapping.
    const uint64_t size = range.length == kMax ? kMax : range.length + 1;
    total = size > kMax - total ? kMax : total + size;
  }
  return total > std::numeric_limits<unsigned int>::max() ? std::numeric_limits<unsigned int>::max()
                                                           : static_cast<unsigned int>(total);
}

void IndexSet::addIndex(uint64_t index) { addRange(RangeMake(index, 0)); }

void IndexSet::removeIndex(uint64_t index) { removeRange(RangeMake(index, 0)); }

bool IndexSet::containsIndex(uint64_t index) const {
  // Finds the first range that starts after index. Only the range just before it can contain
  // index.
  const auto after = std::upper_bound(mRanges.begin(), mRanges.end(), index,
                                      [](uint64_t value, const Range& r) { return value < r.location; });
  if (after == mRanges.begin()) return false;
  return index <= RangeRightBound(*(after - 1));
}

void IndexSet::addRange(Range range) {
  uint64_t left = RangeLeftBound(range);
  uint64_t right = RangeRightBound(range);
  std::vector<Range> merged;
  merged.reserve(mRanges.size() + 1);
  bool placed = false;
  for (const Range& current : mRanges) {
    const uint64_t curLeft = RangeLeftBound(current);
    const uint64_t curRight = RangeRightBound(current);
    // A range lies wholly before or after the new one only if at least one index separates them.
    // The kMax tests keep the + 1 from wrapping.
    const bool before = curRight != kMax && curRight + 1 < left;
    const bool after = right != kMax && right + 1 < curLeft;
    if (before) {
      merged.push_back(current);
    } else if (after) {
      // The merged range is placed before the first range that lies wholly after it, or appended
      // at the end. Example: {1:3, 7:9} plus 4:5 absorbs 1:3 into 1:5, then places 1:5 before 7:9.
      if (!placed) merged.push_back(fromBounds(left, right));
      placed = true;
      merged.push_back(current);
    } else {  // touching or overlapping: absorb
      left = std::min(left, curLeft);
      right = std::max(right, curRight);
    }
  }
  if (!placed) merged.push_back(fromBounds(left, right));
  mRanges.swap(merged);
}

void IndexSet::removeRange(Range range) {
  const uint64_t left = RangeLeftBound(range);
  const uint64_t right = RangeRightBound(range);
  std::vector<Range> kept;
  for (const Range& current : mRanges) {
    const uint64_t curLeft = RangeLeftBound(current);
    const uint64_t curRight = RangeRightBound(current);
    if (curRight < left || curLeft > right) {
      kept.push_back(current);
      continue;
    }
    // A range cut by the removed one keeps its parts on either side. left - 1 and right + 1 cannot
    // wrap here because the comparisons before them held. Removing 4:5 from 1:10 leaves 1:3 and
    // 6:10.
    if (curLeft < left) kept.push_back(fromBounds(curLeft, left - 1));
    if (curRight > right) kept.push_back(fromBounds(right + 1, curRight));
  }
  mRanges.swap(kept);
}

void IndexSet::addIndexSet(const IndexSet* other) {
  if (other == nullptr) return;
  // Copies the ranges first, because addRange swaps out mRanges and adding a set to itself would
  // otherwise iterate that vector.
  const std::vector<Range> ranges = other->mRanges;
  for (const Range& range : ranges) addRange(range);
}

void IndexSet::removeAllIndexes() { mRanges.clear(); }

String* IndexSet::description() const {
  String* text = String::string();
  for (size_t i = 0; i < mRanges.size(); ++i) {
    if (i > 0) text->appendUTF8Characters(",");
    const uint64_t left = RangeLeftBound(mRanges[i]);
    const uint64_t right = RangeRightBound(mRanges[i]);
    text->appendUTF8Format("%" PRIu64, left);
    if (right == kMax) {
      text->appendUTF8Characters(":*");
    } else if (right != left) {
      text->appendUTF8Format(":%" PRIu64, right);
    }
  }
  return text;
}

bool IndexSet::isEqual(const Object* other) const {
  const auto* set = dynamic_cast<const IndexSet*>(other);
  // Because of the canonical form, equal sets have identical range lists.
  if (set == nullptr || set->mRanges.size() != mRanges.size()) return false;
  for (size_t i = 0; i < mRanges.size(); ++i) {
    if (set->mRanges[i].location != mRanges[i].location || set->mRanges[i].length != mRanges[i].length) return false;
  }
  return true;
}

Object* IndexSet::copy() const {
  auto* set = new IndexSet();
  set->mRanges = mRanges;
  return set;
}

}  // namespace mailcore
