//===- test/backends/plugins/DataObjectPlugin.cpp - Entry names on data ---===//
//
// A library whose symbols of the entry-point names are data, not functions:
// a host that called them would jump into non-executable memory.
//
//===----------------------------------------------------------------------===//

extern "C" __attribute__((visibility("default"))) const char Q_PLIX_getTargetTraits[16] = "not code";
extern "C" __attribute__((visibility("default"))) const char Q_PLIX_getTargetBackend[16] = "not code";
