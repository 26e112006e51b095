//===- runtime/Export.h - Symbol visibility of the library ------*- C++ -*-===//
//
// libXELRT.so is built with hidden visibility: only what carries XELRT_API
// (the XEL_RT_ functions and the Q:: entry points) is exported.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_RUNTIME_EXPORT_H
#define XELRT_RUNTIME_EXPORT_H

#ifndef XELRT_API
#define XELRT_API __attribute__((visibility("default")))
#endif

#endif
