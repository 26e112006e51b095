//===- test/driver/hip/HIPGraphBuilderTest.cpp - HIP graphs built node by node -===//
//
// The shared graph-builder contract on the fake libamdhip64.so. The kernel
// is an AMDGPU code object the test builds with clang-22 and lld-22.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/HIP/HIPDeviceGraphBuilder.h"
#include "test/driver/hip/HIPCodeObjects.h"
#include "test/support/GPUGraphBuilderContract.h"

using namespace Q;
using namespace Q::Driver;

namespace {

testing::Environment *const machine = testing::AddGlobalTestEnvironment(new Q::Testing::GraphBuilderMachine);

/// The code object, built once per process.
const std::string &addOneImage() {
  static const Q::Testing::ScratchFolder folder;
  static const std::string image = Q::Testing::buildCodeObject(folder, Q::Testing::AddOneKernelSource);
  return image;
}

} // namespace

namespace Q::Testing {
struct HipGraphApi {
  static constexpr const char *Name = "hip";
  using Builder = HIPDeviceGraphBuilder;
  static constexpr bool SiblingBuffersCopy = false;
  static RCRef<DeviceFunction> loadAddOne(DeviceContext &context) {
    return loadedOrNull(context.loadFunction("", "xelrt_add_one", addOneImage(), -1, "", 3));
  }
};
INSTANTIATE_TYPED_TEST_SUITE_P(Hip, GPUGraphBuilderContract, HipGraphApi);
} // namespace Q::Testing
