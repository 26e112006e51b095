//===- tools/xelrt-demo/GpuDemo.cpp - A kernel on a CUDA or HIP GPU --------===//
//
// One run over the device context for either API; only the making of the
// kernel's binary differs.
//
//===----------------------------------------------------------------------===//
#include "tools/xelrt-demo/GpuDemo.h"
#include "tools/xelrt-demo/AMDGPUCodeObject.h"
#include "tools/xelrt-demo/AddendKernelPtx.h"

#include "TAVRIK/lib/Driver/DeviceContext/CompilationDevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/Device.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceFunction.h"
#include "runtime/BinaryBuffer.h"

#include "llvm/ADT/StringRef.h"
#include "llvm/Support/raw_ostream.h"

#include <string>

using namespace Q;
using namespace Q::Driver;

namespace {

/// The kernel the demo runs, in PTX for the CUDA compilation device.
const std::string KernelPtx = Demo::addendKernelPtx("xelrt_demo_add");

int fail(llvm::raw_ostream &out, const char *step, const char *error) {
  out << "  " << step << " failed: " << error << "\n";
  return 1;
}

void printWords(llvm::raw_ostream &out, const int32_t *words, size_t count) {
  out << "[";
  for (size_t i = 0; i < count; ++i)
    out << (i ? ", " : "") << words[i];
  out << "]";
}

/// What making the kernel for a GPU came to.
enum class Built { Ok, Skipped, Failed };

/// The PTX kernel compiled for \p arch by the CUDA compilation device.
Built buildCudaKernel(llvm::raw_ostream &out, const char *arch, std::string &binary) {
  Result<std::unique_ptr<CompilationDevice>> compiler = CompilationDevice::create("cuda", arch);
  if (!compiler) {
    fail(out, "making the PTX compiler", compiler.errorText());
    return Built::Failed;
  }
  Result<BinaryBufferRef> cubin = (*compiler)->compileFunction(KernelPtx.data(), KernelPtx.size(), "", 3, "");
  if (!cubin) {
    fail(out, "compiling the kernel", cubin.errorText());
    return Built::Failed;
  }
  binary = (*cubin)->bytes().str();
  out << "  compiled xelrt_demo_add to a cubin of " << binary.size() << " bytes\n";
  return Built::Ok;
}

/// The same kernel for \p arch through the AMDGPU back end and LLVM 22's
/// linker.
Built buildHipKernel(llvm::raw_ostream &out, const char *arch, std::string &binary) {
  std::string linker = findAMDGPULinker();
  if (linker.empty()) {
    out << "  no ld.lld of LLVM 22 to link an AMDGPU code object (install lld-22): nothing to run\n";
    return Built::Skipped;
  }
  Result<std::string> codeObject = buildAMDGPUDemoCodeObject(arch, linker);
  if (!codeObject) {
    fail(out, "building the code object", codeObject.errorText());
    return Built::Failed;
  }
  binary = codeObject.takeValue();
  out << "  compiled xelrt_demo_add by the AMDGPU back end and linked it with " << linker << " to a code object of "
      << binary.size() << " bytes\n";
  return Built::Ok;
}

/// The steps every GPU takes with its kernel binary: load, copy in, set the
/// addend, launch one block of four threads, copy out, check.
int runKernel(llvm::raw_ostream &out, DeviceContext &context, llvm::StringRef binary) {
  Result<RCRef<DeviceFunction>> kernel = context.loadFunction("xelrt-demo", "xelrt_demo_add", binary, -1, "", 3);
  if (!kernel)
    return fail(out, "loading the kernel", kernel.errorText());

  int32_t words[4] = {1, 2, 3, 4};
  Result<RCRef<DeviceBuffer>> buffer = context.enqueueCreateBuffer(sizeof(words));
  if (!buffer)
    return fail(out, "allocating", buffer.errorText());
  out << "  in:  ";
  printWords(out, words, 4);
  out << "\n";
  uint64_t data = (*buffer)->ptr();
  if (Result<void> copied = context.enqueueCopyToDevice(data, words, sizeof(words)); !copied)
    return fail(out, "copying in", copied.errorText());
  int32_t one = 1;
  if (Result<void> set = (*kernel)->copyToNamedConstant("addend", &one, sizeof(one)); !set)
    return fail(out, "setting the constant", set.errorText());
  uint32_t count = 4;
  void *args[] = {&data, &count};
  if (Result<void> launched = context.enqueueFunctionExecDirect(**kernel, 1, 1, 1, 4, 1, 1, 0, nullptr, 0, args);
      !launched)
    return fail(out, "launching", launched.errorText());
  if (Result<void> copied = context.enqueueCopyFromDevice(words, data, sizeof(words)); !copied)
    return fail(out, "copying out", copied.errorText());
  if (Result<void> synced = context.synchronize(); !synced)
    return fail(out, "synchronising", synced.errorText());
  out << "  out: ";
  printWords(out, words, 4);
  bool right = words[0] == 2 && words[1] == 3 && words[2] == 4 && words[3] == 5;
  out << (right ? " (each word plus 1, as the kernel computes)\n" : " WRONG: expected [2, 3, 4, 5]\n");
  return right ? 0 : 1;
}

} // namespace

int runGpuDemo(llvm::raw_ostream &out, llvm::StringRef api) {
  bool hip = api == "hip";
  const char *name = hip ? "HIP" : "CUDA";
  Result<RCRef<DeviceContext>> context = DeviceContext::create(api, 0);
  if (!context) {
    // The first line says why; the rest are the driver's debugging hints.
    llvm::StringRef why = llvm::StringRef(context.errorText()).split('\n').first;
    out << "  no " << name << " GPU here (" << why << "): nothing to run\n";
    return 0;
  }
  Result<const char *> arch = (*context)->device().archName();
  if (!arch)
    return fail(out, "reading the GPU's architecture", arch.errorText());
  out << "  " << name << " GPU 0 (" << *arch << ")\n";
  std::string binary;
  switch (hip ? buildHipKernel(out, *arch, binary) : buildCudaKernel(out, *arch, binary)) {
  case Built::Ok:
    return runKernel(out, **context, binary);
  case Built::Skipped:
    return 0;
  case Built::Failed:
    return 1;
  }
  return 1;
}
