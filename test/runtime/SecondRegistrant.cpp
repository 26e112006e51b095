//===- test/runtime/SecondRegistrant.cpp - Another library of the product -===//
//
// Carries its own copy of the registration code (hidden, bound locally) and
// reaches the process-wide table only through the globals library.
//
//===----------------------------------------------------------------------===//
#include "runtime/TypeRegistry.h"

extern "C" __attribute__((visibility("default"))) uint16_t secondRegistrantRegister(const char *name) {
  return Q::Detail::getOrRegisterTypeIndex(llvm::StringRef(name), nullptr);
}

extern "C" __attribute__((visibility("default"))) const void *secondRegistrantTable() {
  return &Q::Detail::getTypeInfoTable();
}
