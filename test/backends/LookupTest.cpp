//===- test/backends/LookupTest.cpp - Traits lookup and the accelerator ---===//
//
// Runs twice, each in its own process: with the accelerator package present
// and without it (XELRT_TEST_EXPECT_ACCELERATOR says which; the package
// root comes from the configuration). The package answer is read once per
// process, so each answer needs its own process.
//
//===----------------------------------------------------------------------===//
#include "PLIX/backends/SaveTemps.h"
#include "PLIX/backends/TargetTraits.h"
#include "TestCompiler.h"
#include "TestSupport.h"

#include "llvm/Support/FileSystem.h"
#include "llvm/TargetParser/Triple.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace Q;
using namespace Q::PLIX;
using namespace Q::PLIX::testing;

namespace {

bool acceleratorExpected() {
  const char *value = std::getenv("XELRT_TEST_EXPECT_ACCELERATOR");
  return value && llvm::StringRef(value) == "1";
}

constexpr const char *PleaseInstall = "please install ZARVO for accelerator support";

TEST(LookupTargetTraits, TableOverTriples) {
  const bool accelerator = acceleratorExpected();
  const struct {
    const char *triple;
    const TargetTraits *singleton;
    bool needsPackage;
  } rows[] = {
      {"x86_64-unknown-linux-gnu", getHostTargetTraits(), false},
      {"aarch64-unknown-linux-gnu", getHostTargetTraits(), false},
      {"nvptx64-nvidia-cuda", getNVPTXTargetTraits(), true},
      {"amdgcn-amd-amdhsa", getAMDGPUTargetTraits(), true},
      {"air64-apple-macosx14.0.0", getMetalTargetTraits(), true},
      {"riscv64-unknown-linux-gnu", nullptr, false},
  };

  // The host needs no package: its lookup does not ask whether one is there.
  ::testing::internal::CaptureStderr();
  for (const auto &row : rows) {
    SCOPED_TRACE(row.triple);
    Result<const TargetTraits *> traits = lookupTargetTraits(getTargetTraitsRegistry(), llvm::Triple(row.triple));
    if (!row.singleton) {
      ASSERT_FALSE(traits);
      EXPECT_EQ(std::string(traits.errorText()),
                "target '" + std::string(row.triple) + "' is not supported by this build");
      continue;
    }
    if (row.needsPackage && !accelerator) {
      ASSERT_FALSE(traits);
      EXPECT_STREQ(traits.errorText(), PleaseInstall);
      continue;
    }
    ASSERT_TRUE(traits) << traits.errorText();
    // The registered instance, which answers like the singleton.
    EXPECT_NE(*traits, row.singleton);
    EXPECT_EQ((*traits)->getName(), row.singleton->getName());
    EXPECT_EQ(*traits, (*traits)->getTraitsFor(llvm::Triple(row.triple)));
  }
  ::testing::internal::GetCapturedStderr();
}

// Both failures of a lookup own their texts.
TEST(LookupTargetTraits, ErrorsOwnTheirTexts) {
  Result<const TargetTraits *> unsupported =
      lookupTargetTraits(getTargetTraitsRegistry(), llvm::Triple("riscv64-unknown-linux-gnu"));
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.tag() & 3, 1) << "an owned text";
  if (acceleratorExpected())
    return;
  Result<const TargetTraits *> refused =
      lookupTargetTraits(getTargetTraitsRegistry(), llvm::Triple("nvptx64-nvidia-cuda"));
  ASSERT_FALSE(refused);
  EXPECT_STREQ(refused.errorText(), PleaseInstall);
  EXPECT_EQ(refused.tag() & 3, 1) << "an owned text";
}

// Host lookups never consult the package: in a fresh process whose package
// root is empty, lookups of host triples come first, then the package is
// installed, and the first GPU lookup finds it. Had a host lookup asked, the
// process would hold the answer "not installed". Runs in its own CTest entry
// (XELRT_TEST_HOST_FIRST), before any other lookup of that process.
TEST(LookupHostFirst, HostLookupsLeaveThePackageUnasked) {
  if (!std::getenv("XELRT_TEST_HOST_FIRST"))
    GTEST_SKIP() << "needs a process of its own";
  const char *root = std::getenv("VORLANT_ZARVO_PACKAGE_ROOT");
  ASSERT_NE(root, nullptr);
  std::string library = std::string(root) + "/lib/libzarvo.so";
  llvm::sys::fs::remove(library);
  for (const char *triple : {"x86_64-unknown-linux-gnu", "aarch64-unknown-linux-gnu", "armv7-unknown-linux-gnueabihf",
                             "i686-pc-linux-gnu"}) {
    Result<const TargetTraits *> traits = lookupTargetTraits(getTargetTraitsRegistry(), llvm::Triple(triple));
    ASSERT_TRUE(traits) << triple << ": " << traits.errorText();
    EXPECT_EQ((*traits)->getName(), "host") << triple;
  }
  ASSERT_FALSE(llvm::sys::fs::create_directories(std::string(root) + "/lib"));
  writeFile(library, "");
  Result<const TargetTraits *> nvptx =
      lookupTargetTraits(getTargetTraitsRegistry(), llvm::Triple("nvptx64-nvidia-cuda"));
  llvm::sys::fs::remove(library);
  ASSERT_TRUE(nvptx) << nvptx.errorText();
  EXPECT_EQ((*nvptx)->getName(), "nvptx");
}

TEST(LookupTargetTraits, ThePackageAnswerHoldsForTheProcess) {
  const char *root = std::getenv("VORLANT_ZARVO_PACKAGE_ROOT");
  ASSERT_NE(root, nullptr);
  llvm::Triple nvptx("nvptx64-nvidia-cuda");
  Result<const TargetTraits *> first = lookupTargetTraits(getTargetTraitsRegistry(), nvptx);
  EXPECT_EQ(bool(first), acceleratorExpected());
  if (acceleratorExpected())
    return;
  // Installing the package now changes nothing for this process.
  std::string library = std::string(root) + "/lib/libzarvo.so";
  ASSERT_FALSE(llvm::sys::fs::create_directories(std::string(root) + "/lib"));
  writeFile(library, "");
  Result<const TargetTraits *> second = lookupTargetTraits(getTargetTraitsRegistry(), nvptx);
  llvm::sys::fs::remove(library);
  ASSERT_FALSE(second);
  EXPECT_STREQ(second.errorText(), PleaseInstall);
}

// Save-temps files take the target's assembly suffix, found by the same
// lookup: GPU targets need the package.
TEST(SaveTemps, GPUAssemblyTakesItsTargetSuffix) {
  const struct {
    const char *triple, *cpu, *suffix;
  } rows[] = {
      {"nvptx64-nvidia-cuda", "sm_80", ".ptx"},
      {"amdgcn-amd-amdhsa", "gfx942", ".amdgcn"},
      {"x86_64-unknown-linux-gnu", "", ".s"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.triple);
    Result<std::unique_ptr<TestCompiler>> created = TestCompiler::create(row.triple, row.cpu);
    ASSERT_TRUE(created) << created.errorText();
    TestCompiler &compiler = **created;
    TempDirectory dir;
    compiler.options().saveTempsPrefix = dir.file("kernel");
    auto module = compiler.createModule("m");
    addMultiplyAdd(*module, compiler.backend(), compiler.options(), "f");
    Result<BinaryBufferRef> assembly = compiler.backend().emitAssembly(
        *module, compiler.makeRequest(mlir::UnknownLoc::get(&compiler.mlirContext()), 0, {}));
    bool needsPackage = llvm::StringRef(row.suffix) != ".s";
    if (needsPackage && !acceleratorExpected()) {
      ASSERT_FALSE(assembly);
      EXPECT_STREQ(assembly.errorText(), PleaseInstall);
      EXPECT_TRUE(dir.list().empty());
      continue;
    }
    ASSERT_TRUE(assembly) << assembly.errorText();
    std::string name =
        getSaveTempsFileName(dir.file("kernel"), row.suffix, llvm::arrayRefFromStringRef((*assembly)->bytes()));
    EXPECT_EQ(readFile(name), (*assembly)->bytes());
    EXPECT_EQ(dir.list().size(), 1u);
  }
}

} // namespace
