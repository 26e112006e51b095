//===- platform/otel/InternalLog.cpp - The SDK's own diagnostics ----------===//
#include "platform/otel/InternalLog.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace otel {

namespace {
// Keeps one process-wide log handler and level, and filters messages before handing them on.
// internalLog compares levels without taking the mutex, then copies the handler's shared_ptr under
// it and calls Handle after the lock is released. A handler may therefore log or replace itself
// from within Handle without deadlock, and calls from several threads may overlap.
struct GlobalState {
  std::mutex mutex;
  std::shared_ptr<LogHandler> handler = std::make_shared<DefaultLogHandler>();
  std::atomic<int> level{static_cast<int>(InternalLogLevel::Warning)};
};

// Never destroyed: threads still exporting at exit may log.
GlobalState &state() {
  static GlobalState *global = new GlobalState();
  return *global;
}

const char *levelName(InternalLogLevel level) {
  switch (level) {
  case InternalLogLevel::Error:
    return "Error";
  case InternalLogLevel::Warning:
    return "Warning";
  case InternalLogLevel::Info:
    return "Info";
  case InternalLogLevel::Debug:
    return "Debug";
  case InternalLogLevel::None:
    break;
  }
  return "None";
}
} // namespace

void DefaultLogHandler::Handle(InternalLogLevel level, std::string_view message) noexcept {
  // The line is built first and written in one call, so that other threads' output to the stream
  // does not split it.
  std::string line = std::string("[") + levelName(level) + "] xelrt-otel: " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void NoopLogHandler::Handle(InternalLogLevel, std::string_view) noexcept {}

std::shared_ptr<LogHandler> GlobalLogHandler::GetLogHandler() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().handler;
}

void GlobalLogHandler::SetLogHandler(std::shared_ptr<LogHandler> handler) {
  std::lock_guard<std::mutex> lock(state().mutex);
  // Null installs the no-op handler, so the stored handler is not null.
  state().handler = handler ? std::move(handler) : std::make_shared<NoopLogHandler>();
}

InternalLogLevel GlobalLogHandler::GetLogLevel() {
  // Relaxed order is enough because the level guards no other data.
  return static_cast<InternalLogLevel>(state().level.load(std::memory_order_relaxed));
}

void GlobalLogHandler::SetLogLevel(InternalLogLevel level) {
  state().level.store(static_cast<int>(level), std::memory_order_relaxed);
}

void internalLog(InternalLogLevel level, std::string_view message) {
  // Larger numbers are more verbose: at Warning (2), Error (1) passes and Info (3) is dropped.
  // None (0) would pass every threshold, so it is refused by name.
  if (level == InternalLogLevel::None || static_cast<int>(level) > static_cast<int>(GlobalLogHandler::GetLogLevel()))
    return;
  if (std::shared_ptr<LogHandler> handler = GlobalLogHandler::GetLogHandler())
    handler->Handle(level, message);
}

} // namespace otel
