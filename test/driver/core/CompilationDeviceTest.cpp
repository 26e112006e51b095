//===- test/driver/core/CompilationDeviceTest.cpp - Compilation-device factory -===//
//
// The plug-in paths run against fake plug-ins registered with the stand-in
// plug-in library; the CUDA path meets a build without CUDA device code.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/CompilationDevice.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"
#include "TAVRIK/lib/Driver/DeviceContext/DriverVersion.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPUEntryPoints.h"
#include "platform/plugins/DevicePlugins.h"
#include "runtime/BinaryBuffer.h"
#include "test/support/FakeDriver.h"

#include <gtest/gtest.h>

using namespace Q;
using namespace Q::Driver;

namespace {

// Appends DeviceSyncModeHint to an expected message. The HIP device errors are compared whole and
// carry this suffix, while the Metal, unknown-API and missing-library texts are compared without
// it, so wrapping those too would break their checks.
std::string driverText(const std::string &message) { return message + DeviceSyncModeHint; }

/// What a plug-in's compile-only target might be.
class PluginCompilationDevice final : public CompilationDevice {
public:
  // The base always gets "npu" as its API, whatever name the plug-in was registered under, so a
  // device created through the "CUDA" registration below is built with "npu" too.
  explicit PluginCompilationDevice(llvm::StringRef arch) : CompilationDevice("npu", arch) {}
  Result<int32_t> getApiVersion() override { return 42; }
  // Points into this object, so the version must not be used after the device is destroyed.
  Result<const DriverVersion *> getDriverVersion() override { return &version; }
  Result<const char *> archName() override { return arch().c_str(); }
  // Compiles nothing: the binary is the first size bytes of the source, so "abc" with size 3 comes
  // back as "abc". A test can thus tell that its input reached this plug-in.
  Result<BinaryBufferRef> compileFunction(const char *source, size_t size, llvm::StringRef, int32_t,
                                          llvm::StringRef) override {
    return BinaryBufferRef::adopt(new BinaryBuffer(source, size));
  }
  DriverVersion version{"4.5.6"};
};

class Plugins : public testing::Test {
protected:
  // Registered plug-ins are static state that outlives a test. A leftover "CUDA" entry, for
  // example, would let creation succeed where UnknownApiWithoutAPlugin expects an error, so the
  // list is emptied both before and after each test.
  void SetUp() override { Plugin::clearTestPlugins(); }
  void TearDown() override { Plugin::clearTestPlugins(); }
};

TEST_F(Plugins, HipDescribesATargetAndRefusesRuntimeQuestions) {
  Result<std::unique_ptr<CompilationDevice>> created = CompilationDevice::create("hip", "gfx942");
  ASSERT_TRUE(created.ok()) << created.errorText();
  CompilationDevice &device = **created;
  EXPECT_EQ(device.api(), "hip");
  Result<const char *> arch = device.archName();
  ASSERT_TRUE(arch.ok());
  EXPECT_STREQ(*arch, "gfx942");

  Result<BinaryBufferRef> compiled = device.compileFunction("x", 1, "", 2, "");
  EXPECT_STREQ(compiled.errorText(),
               driverText("HIPCompilationDevice does not support runtime compilation. All HIP compilation is handled "
                          "by PLIX through the LLVM AMDGPU backend.")
                   .c_str());
  EXPECT_STREQ(device.getApiVersion().errorText(),
               driverText("HIPCompilationDevice does not have access to HIP runtime in compile-only mode").c_str());
  EXPECT_STREQ(device.getDriverVersion().errorText(),
               driverText("HIPCompilationDevice does not have access to HIP driver in compile-only mode").c_str());

  // A default StringRef has a null data pointer and length zero. Creation must accept it, and
  // archName() must still return a terminated empty string rather than null.
  Result<std::unique_ptr<CompilationDevice>> noArch = CompilationDevice::create("hip", llvm::StringRef());
  ASSERT_TRUE(noArch.ok());
  EXPECT_STREQ(*(*noArch)->archName(), "");
}

TEST_F(Plugins, MetalIsRefusedWithAStaticText) {
  // A named and an empty architecture get the same refusal, so the text does not depend on the
  // argument.
  for (const char *arch : {"apple-m3", ""}) {
    Result<std::unique_ptr<CompilationDevice>> created = CompilationDevice::create("metal", arch);
    ASSERT_FALSE(created.ok());
    EXPECT_STREQ(created.errorText(),
                 "Metal virtual device mode not yet implemented. Only CUDA is currently supported in compile-only "
                 "mode.");
    // The mask leaves only the kind of result in the tag. A borrowed error means the result points
    // at text it does not own, which fits only text that outlives it.
    EXPECT_EQ(created.tag() & ResultTagMask, ResultBorrowedError);
  }
}

TEST_F(Plugins, CudaWithoutThePtxCompilerNamesTheReason) {
  // Made without the compiler library; compiling names what is missing.
  Result<std::unique_ptr<CompilationDevice>> created = CompilationDevice::create("cuda", "sm_90a");
  ASSERT_TRUE(created.ok()) << created.errorText();
  EXPECT_STREQ(*(*created)->archName(), "sm_90a");
  const char ptx[] = ".version 8.0";
  // The array holds 13 bytes with its terminator; subtracting one passes the 12 characters of PTX
  // text alone.
  EXPECT_STREQ((*created)->compileFunction(ptx, sizeof(ptx) - 1, "", 3, "").errorText(),
               "Failed to open library \"libNVPTX.so\". Set VORLANT_NVPTX_LIBRARY_PATH to its location, or "
               "VORLANT_NVPTX_COMPILER_PATH to an external ptxas binary.");
}

TEST_F(Plugins, UnknownApiWithoutAPlugin) {
  // The counter is not reset between tests, so only its growth is checked: five names must add
  // five requests, for example from 12 to 17.
  uint64_t loadsBefore = Plugin::loadRequestCount();
  for (const char *api : {"rocm", "CUDA", "Hip", "", "metal2"}) {
    Result<std::unique_ptr<CompilationDevice>> created = CompilationDevice::create(api, "x");
    EXPECT_EQ(std::string(created.errorText()), "Unknown virtual device API: " + std::string(api));
  }
  EXPECT_EQ(Plugin::loadRequestCount(), loadsBefore + 5); // the plug-ins were asked each time
}

TEST_F(Plugins, APluginServesItsApiExactlyAsNamed) {
  Plugin::TestPlugin npu;
  npu.api = "npu";
  npu.makeCompilationDevice = [](llvm::StringRef arch) -> Result<std::unique_ptr<CompilationDevice>> {
    return std::unique_ptr<CompilationDevice>(new PluginCompilationDevice(arch));
  };
  Plugin::registerTestPlugin(npu);
  // Upper-case "CUDA" is no built-in name: it goes to the plug-ins.
  Plugin::TestPlugin upper = npu;
  // The copy keeps the same factory and differs in name only, so both registrations build the same
  // kind of device.
  upper.api = "CUDA";
  Plugin::registerTestPlugin(upper);

  for (const char *api : {"npu", "CUDA"}) {
    Result<std::unique_ptr<CompilationDevice>> created = CompilationDevice::create(api, "npu-v2");
    ASSERT_TRUE(created.ok()) << created.errorText();
    EXPECT_STREQ(*(*created)->archName(), "npu-v2");
    // The arrow binds before the outer star, so that star unwraps the returned version. The value
    // 42 shows that the fake answered.
    EXPECT_EQ(*(*created)->getApiVersion(), 42);
    Result<BinaryBufferRef> binary = (*created)->compileFunction("abc", 3, "", 0, "");
    ASSERT_TRUE(binary.ok());
    EXPECT_EQ((*binary)->bytes(), "abc");
  }
}

TEST_F(Plugins, APluginsOwnErrorIsNotPassedOn) {
  Plugin::TestPlugin failing;
  failing.api = "npu";
  failing.makeCompilationDevice = [](llvm::StringRef) -> Result<std::unique_ptr<CompilationDevice>> {
    return makeErrorMessage("npu toolkit missing");
  };
  Plugin::registerTestPlugin(failing);
  // This plug-in is registered but leaves makeCompilationDevice unset. Its API ends in the same
  // "Unknown" error as one whose factory fails.
  Plugin::TestPlugin noCompiler;
  noCompiler.api = "dsp";
  Plugin::registerTestPlugin(noCompiler);
  EXPECT_STREQ(CompilationDevice::create("npu", "v1").errorText(), "Unknown virtual device API: npu");
  EXPECT_STREQ(CompilationDevice::create("dsp", "v1").errorText(), "Unknown virtual device API: dsp");
}

TEST_F(Plugins, StandInHasNoPluginsOfItsOwn) {
  // Loading comes first, so the empty answers below hold after a load and not merely because none
  // was requested.
  Plugin::ensurePluginsLoaded();
  EXPECT_FALSE(Plugin::hasPluginForApi("cpu"));
  EXPECT_EQ(Plugin::deviceCount("gpu"), 0);
  EXPECT_FALSE(Plugin::getDevice("cpu", 0, -1).ok());
  EXPECT_FALSE(Plugin::getArchFromPlugins().ok());
  EXPECT_FALSE(Plugin::getCompilationDevice("cuda", "sm_80").ok());
}

TEST_F(Plugins, FakeDevicesAndArchitecturesAreServed) {
  Plugin::TestPlugin npu;
  npu.api = "npu";
  npu.deviceCount = 2;
  npu.makeDevice = [](int id) -> Result<RCRef<Device>> {
    if (id >= 2)
      return makeErrorMessage("no npu " + llvm::Twine(id));
    // The device is born with one reference and adopt takes it over without adding another, which
    // is why refCount() is expected to be 1 below.
    return RCRef<Device>::adopt(new Testing::FakeDevice("npu-device", id, "npu"));
  };
  npu.arch = {"acme", "npu-v2"};
  Plugin::registerTestPlugin(npu);

  EXPECT_TRUE(Plugin::hasPluginForApi("npu"));
  EXPECT_FALSE(Plugin::hasPluginForApi("NPU"));
  EXPECT_EQ(Plugin::deviceCount("npu"), 2);
  Result<RCRef<Device>> device = Plugin::getDevice("npu", 1, -1);
  ASSERT_TRUE(device.ok());
  EXPECT_EQ((*device)->id(), 1);
  EXPECT_EQ((*device)->api(), "npu");
  EXPECT_EQ((*device)->refCount(), 1);
  // The count is 2, so valid ids are 0 and 1, and id 2 fails in the factory. Its own message
  // reaches the caller here, whereas CompilationDevice::create replaces a factory's error.
  EXPECT_STREQ(Plugin::getDevice("npu", 2, -1).errorText(), "no npu 2");
  Result<std::pair<std::string, std::string>> arch = Plugin::getArchFromPlugins();
  ASSERT_TRUE(arch.ok());
  EXPECT_EQ(arch->first, "acme");
  EXPECT_EQ(arch->second, "npu-v2");
}

TEST(GPUEntryPointsTest, FailAsWithoutTheVendorLibraries) {
  // Counting, creation and the first architecture ask NVML first.
  const llvm::StringRef noNvml = "Failed to open library \"libnvidia-ml.so.1\"";
  // Each text is copied into a std::string while its temporary result is still alive; keeping the
  // bare errorText() pointers for the loop could leave them dangling.
  for (const std::string &text :
       {std::string(createCUDADevice(0).errorText()), std::string(getCUDADeviceCount().errorText()),
        std::string(getFirstCUDAArchName().errorText())})
    EXPECT_TRUE(llvm::StringRef(text).starts_with(noNvml)) << text;
  // Creating a compile-only device succeeds even though the NVML-dependent calls above fail.
  EXPECT_TRUE(createCUDACompilationDevice("sm_90").ok());
  // Only the start is compared, up to the colon and space, so the detail after it may differ
  // between systems.
  for (const std::string &text :
       {std::string(createHIPDevice(0).errorText()), std::string(getHIPDeviceCount().errorText()),
        std::string(getHIPArchName(0).errorText())})
    EXPECT_TRUE(llvm::StringRef(text).starts_with("Failed to open library \"libamdhip64.so\": ")) << text;
}

} // namespace
