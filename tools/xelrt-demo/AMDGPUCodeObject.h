//===- tools/xelrt-demo/AMDGPUCodeObject.h - The demo kernel for AMD GPUs -*- C++ -*-===//
#ifndef XELRT_TOOLS_XELRT_DEMO_AMDGPUCODEOBJECT_H
#define XELRT_TOOLS_XELRT_DEMO_AMDGPUCODEOBJECT_H

#include "runtime/Result.h"

#include "llvm/ADT/StringRef.h"

#include <string>

/// The linker of AMDGPU code objects: LLVM 22's ld.lld, by its absolute path
/// when installed there, else "ld.lld-22" on PATH; empty when there is none.
/// (Older ld.lld versions refuse the objects LLVM 22 writes.)
std::string findAMDGPULinker();

/// Plays a kernel compiler for an AMD GPU of architecture \p arch ("gfx942"):
/// builds the kernel xelrt_demo_add(data, n), which adds the module's global
/// "addend" to each of the first n words at data, one thread a word; has the
/// library's AMDGPU back end link in what it needs of the device libraries and
/// emit an object; and links that into a code object with \p linker (the back
/// end's linker arguments, run as a child process with a time limit, in a
/// private temporary folder that is removed on every path). The code object's
/// bytes, or what failed.
Q::Result<std::string> buildAMDGPUDemoCodeObject(llvm::StringRef arch, const std::string &linker);

#endif
