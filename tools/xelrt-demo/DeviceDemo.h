//===- tools/xelrt-demo/DeviceDemo.h - Work on the CPU device -*- C++ -*-===//
#ifndef XELRT_TOOLS_XELRT_DEMO_DEVICEDEMO_H
#define XELRT_TOOLS_XELRT_DEMO_DEVICEDEMO_H

namespace llvm {
class raw_ostream;
} // namespace llvm

/// Plays a host using the driver: takes the process's CPU device context,
/// allocates a device and a host buffer, copies and fills them, runs a host
/// function and parallel tasks over them, synchronises and reads the result
/// back, printing each step. Returns 0 when the result is what the steps
/// compute, else 1.
int runDeviceDemo(llvm::raw_ostream &out);

#endif
