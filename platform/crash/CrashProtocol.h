//===- platform/crash/CrashProtocol.h - What a crashing client sends -*- C++ -*-===//
//
// The client and its handler talk over one SOCK_SEQPACKET socket pair. The
// handler sends Ready once its database is usable; a crashing client sends
// one CrashMessage and waits for Acknowledged, which the handler sends as soon
// as the report is on disk. The client closing its end tells the handler the
// process ended without a crash.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLATFORM_CRASH_CRASHPROTOCOL_H
#define XELRT_PLATFORM_CRASH_CRASHPROTOCOL_H

#include <cstdint>

namespace Q::Crash {

/// The handler finds its end of the socket at this descriptor.
constexpr int HandlerSocketFd = 3;

constexpr char Ready = 'R';
constexpr char Acknowledged = 'A';

constexpr uint32_t CrashMessageMagic = 0x56435231; // "VCR1"
constexpr unsigned MaxCrashFrames = 128;

struct CrashMessage {
  uint32_t magic;
  int32_t signal;
  int32_t signalCode;
  int32_t pid;
  int32_t tid;
  uint32_t frameCount;
  /// 0 when the signal was sent rather than raised by a fault.
  uint64_t faultAddress;
  /// The crashing thread's frames, innermost (the faulting instruction) first.
  uint64_t frames[MaxCrashFrames];
};

} // namespace Q::Crash

#endif
