#pragma once
// The receiver of the ProgressEvents of one operation that the front end started.

#include "runtime/ProgressEvent.h"

class AbstractCallback {
 public:
  virtual ~AbstractCallback() = default;

  // Called synchronously on the producer's thread; the event is gone when this returns, so a
  // receiver copies what it keeps.
  virtual void notify(const ProgressEvent& event) = 0;
};
