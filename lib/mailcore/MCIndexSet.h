#pragma once
// Sets of unsigned 64-bit indexes (message numbers, UIDs) kept as sorted, merged ranges.

#include <cstdint>
#include <vector>

#include "mailcore/MCObject.h"

namespace mailcore {

class String;

// The indexes location .. location + length, both ends included (length 0 is one index;
// RangeMake(n, UINT64_MAX) is "n:*").
struct Range {
  uint64_t location;
  uint64_t length;
};

Range RangeMake(uint64_t location, uint64_t length);
uint64_t RangeLeftBound(Range range);
uint64_t RangeRightBound(Range range);  // saturates at UINT64_MAX

class IndexSet : public Object {
 public:
  IndexSet() = default;

  static IndexSet* indexSet();
  static IndexSet* indexSetWithRange(Range range);
  static IndexSet* indexSetWithIndex(uint64_t index);

  // Number of indexes (saturates at UINT32_MAX).
  unsigned int count() const;
  void addIndex(uint64_t index);
  void removeIndex(uint64_t index);
  bool containsIndex(uint64_t index) const;
  void addRange(Range range);
  void removeRange(Range range);
  void addIndexSet(const IndexSet* other);
  void removeAllIndexes();
  unsigned int rangesCount() const { return static_cast<unsigned int>(mRanges.size()); }
  const std::vector<Range>& allRanges() const { return mRanges; }

  // IMAP sequence-set text: "1:5,7,10:*".
  String* description() const override;
  bool isEqual(const Object* other) const override;
  Object* copy() const override;

 private:
  std::vector<Range> mRanges;
};

}  // namespace mailcore
