//===- runtime/AsyncTask.h - Tasks of executors and waiters -----*- C++ -*-===//
//
// The move-only task that waiters of asynchronous values and executor tasks
// are made of: a 40-byte callable with inline storage, shared with the
// asynchronous runtime. Each task is taken over and run once.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_RUNTIME_ASYNCTASK_H
#define XELRT_RUNTIME_ASYNCTASK_H

#include "runtime/InlineCallable.h"

namespace Q::Corvel {

class AsyncTask : public InlineCallable<void()> {
public:
  using InlineCallable::InlineCallable;
  AsyncTask() = default;

  /// Runs the task once and destroys it.
  void runAndReset() {
    (*this)();
    reset();
  }
};

static_assert(sizeof(AsyncTask) == 40, "AsyncTask is shared with the runtime");

} // namespace Q::Corvel

#endif
