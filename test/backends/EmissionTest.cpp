//===- test/backends/EmissionTest.cpp - Host code emission ----------------===//
//
// The default emitting operations driven by a compiler with real LLVM target
// machines; objects checked by llvm-readelf-22 and the system C compiler,
// assembly by FileCheck-22, save-temps names by an independent digest.
//
//===----------------------------------------------------------------------===//
#include "PLIX/backends/SaveTemps.h"
#include "TestCompiler.h"
#include "TestSupport.h"

#include "mlir/IR/BuiltinAttributes.h"
#include "mlir/IR/Location.h"

#include "llvm/ADT/StringExtras.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <xxhash.h>

using namespace Q;
using namespace Q::PLIX;
using namespace Q::PLIX::testing;

namespace {

constexpr const char *X86 = "x86_64-unknown-linux-gnu";
constexpr const char *ReadElf = "/usr/lib/llvm-22/bin/llvm-readelf";

// Creates a compiler, or records a test failure and returns null. ADD_FAILURE is used because the
// ASSERT macros work only in functions that return void; callers therefore assert on the pointer
// themselves.
std::unique_ptr<TestCompiler> makeCompiler(llvm::StringRef triple, llvm::StringRef cpu = "") {
  Result<std::unique_ptr<TestCompiler>> compiler = TestCompiler::create(triple, cpu);
  if (!compiler) {
    ADD_FAILURE() << compiler.errorText();
    return nullptr;
  }
  return compiler.takeValue();
}

// Copies the bytes, so the string stays valid after the buffer is released.
std::string text(const BinaryBufferRef &buffer) { return buffer->bytes().str(); }

// Takes one function all the way: emitted as an object, inspected by readelf, linked with a C main
// and run. The callback puts the object on disk for the tools, so emitObject has to come before
// them.
TEST(HostEmission, X86ObjectLinksWithACMainAndRuns) {
  auto compiler = makeCompiler(X86);
  ASSERT_TRUE(compiler);
  EXPECT_EQ(compiler->backend().getName(), "host");
  auto module = compiler->createModule("kernels");
  addMultiplyAdd(*module, compiler->backend(), compiler->options(), "xelrt_multiply_add");

  TempDirectory dir;
  std::string receivedName;
  auto keepObject = [&](BinaryBufferRef &&object, llvm::StringRef name) -> Result<BinaryBufferRef> {
    receivedName = name.str();
    writeFile(dir.file("kernel.o"), object->bytes());
    return std::move(object);
  };
  // Only the last part of the path and the request's number enter the object's name: kernel.vexa
  // and 3 give kernel.vexa3. Folder, line and column are dropped.
  mlir::Location location = mlir::FileLineColLoc::get(&compiler->mlirContext(), "/work/models/kernel.vexa", 4, 2);
  Result<BinaryBufferRef> object =
      compiler->backend().emitObject(*module, compiler->makeRequest(location, 3, keepObject));
  ASSERT_TRUE(object) << object.errorText();
  EXPECT_EQ(receivedName, "kernel.vexa3");
  // One owner is left: the callback passed its reference on and emitObject kept none for itself.
  EXPECT_EQ((*object)->useCount(), 1);

  ChildResult header = runProgram(ReadElf, {"--file-header", "--symbols", dir.file("kernel.o")});
  ASSERT_EQ(header.exitCode, 0) << header.output;
  EXPECT_EQ(fileCheck(header.output, R"(
CHECK: Class: ELF64
CHECK: Type: REL (Relocatable file)
CHECK: Machine: Advanced Micro Devices X86-64
CHECK: FUNC GLOBAL DEFAULT {{[0-9]+}} xelrt_multiply_add
)"),
            "");

  // The C program declares the function itself, so linking needs the plain symbol name and running
  // needs the C calling convention. The result, 42 + 7 = 49, shows that both arguments arrive and
  // the value comes back.
  writeFile(dir.file("main.c"), R"(#include <stdio.h>
int xelrt_multiply_add(int a, int b);
int main(void) {
  printf("6 * 7 + 7 = %d\n", xelrt_multiply_add(6, 7));
  return 0;
}
)");
  ChildResult link = runProgram(systemCCompiler(), {dir.file("main.c"), dir.file("kernel.o"), "-o", dir.file("main")});
  ASSERT_EQ(link.exitCode, 0) << link.output;
  ChildResult run = runProgram(dir.file("main"), {});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output, "6 * 7 + 7 = 49\n");
}

TEST(HostEmission, ObjectsAreNamedAfterTheFirstFileLocation) {
  auto compiler = makeCompiler(X86);
  ASSERT_TRUE(compiler);
  mlir::MLIRContext &context = compiler->mlirContext();
  auto file = [&](const char *name) { return mlir::FileLineColLoc::get(&context, name, 1, 1); };
  mlir::Location unknown = mlir::UnknownLoc::get(&context);
  // Each row packs the file into another kind of MLIR location. A fused location skips the unknown
  // part and takes the file after it, a call site takes the callee and not the caller, and a
  // location without a file falls back to vexa-object. The number is appended each time, so
  // /a/b/c.vexa with 12 gives c.vexa12.
  const struct {
    mlir::Location location;
    uint64_t number;
    const char *name;
  } rows[] = {
      {file("/a/b/c.vexa"), 12, "c.vexa12"},
      {unknown, 0, "vexa-object0"},
      {mlir::FusedLoc::get(&context, {unknown, file("/x/fused.vexa")}), 1, "fused.vexa1"},
      {mlir::NameLoc::get(mlir::StringAttr::get(&context, "kernel"), file("named.vexa")), 7, "named.vexa7"},
      {mlir::CallSiteLoc::get(file("/callee.vexa"), file("/caller.vexa")), 2, "callee.vexa2"},
      {mlir::FileLineColRange::get(mlir::StringAttr::get(&context, "dir/range.vexa"), 1, 2, 3, 4), 5, "range.vexa5"},
  };
  for (const auto &row : rows) {
    auto module = compiler->createModule("m");
    addMultiplyAdd(*module, compiler->backend(), compiler->options(), "f");
    std::string name;
    auto onObject = [&](BinaryBufferRef &&object, llvm::StringRef objectName) -> Result<BinaryBufferRef> {
      name = objectName.str();
      return std::move(object);
    };
    Result<BinaryBufferRef> object =
        compiler->backend().emitObject(*module, compiler->makeRequest(row.location, row.number, onObject));
    ASSERT_TRUE(object) << object.errorText();
    EXPECT_EQ(name, row.name);
  }
}

TEST(HostEmission, OnObjectDecidesTheResult) {
  auto compiler = makeCompiler(X86);
  ASSERT_TRUE(compiler);
  auto module = compiler->createModule("m");
  addMultiplyAdd(*module, compiler->backend(), compiler->options(), "f");
  mlir::Location location = mlir::UnknownLoc::get(&compiler->mlirContext());

  // A callee that keeps a copy and leaves the reference: emitObject drops it.
  BinaryBufferRef kept;
  auto refuse = [&](BinaryBufferRef &&object, llvm::StringRef) -> Result<BinaryBufferRef> {
    // A named rvalue reference is an lvalue, so this copies the reference and the buffer has two
    // owners for a moment. The count of 1 checked below shows that emitObject released its own
    // even though the callback failed.
    kept = object;
    return makeErrorMessage("the linker said no");
  };
  Result<BinaryBufferRef> refused = compiler->backend().emitObject(*module, compiler->makeRequest(location, 0, refuse));
  ASSERT_FALSE(refused);
  EXPECT_STREQ(refused.errorText(), "the linker said no");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->useCount(), 1);
  EXPECT_GT(kept->size(), 0u);

  // A callee that answers with another buffer.
  auto replace = [&](BinaryBufferRef &&, llvm::StringRef) -> Result<BinaryBufferRef> {
    // 6 is the length of the word without its terminating zero, so the comparison below sees
    // exactly these letters.
    return BinaryBufferRef::adopt(new BinaryBuffer("linked", 6));
  };
  Result<BinaryBufferRef> replaced =
      compiler->backend().emitObject(*module, compiler->makeRequest(location, 0, replace));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(text(*replaced), "linked");
}

// Replaces code generation by a callback that writes some output and then fails. Both emitAssembly
// and emitObject must return the callback's message with the suffix added, and the partial output
// must not reach onObject.
TEST(HostEmission, CodeGeneratorErrorsGainTheFixedSuffix) {
  auto compiler = makeCompiler(X86);
  ASSERT_TRUE(compiler);
  auto module = compiler->createModule("m");
  mlir::Location location = mlir::UnknownLoc::get(&compiler->mlirContext());
  bool objectSeen = false;
  auto onObject = [&](BinaryBufferRef &&object, llvm::StringRef) -> Result<BinaryBufferRef> {
    objectSeen = true;
    return std::move(object);
  };
  // This folder does not exist, so an attempt to save the partial assembly would fail with an
  // error of its own and replace the text expected here.
  compiler->options().saveTempsPrefix = "/nonexistent-directory/k";
  for (const char *message : {"", "boom"}) {
    CodeGenRequest request = compiler->makeRequest(location, 0, onObject);
    auto failing = [&](llvm::Module &, BinaryBufferOStream &out, llvm::CodeGenFileType) -> Result<void> {
      out << "partial";
      return *message ? makeErrorMessage(message) : Result<void>::error("");
    };
    request.emitCode = failing;
    // With an empty message the text begins with the comma; the suffix is added without regard to
    // what precedes it.
    std::string expected = std::string(message) + ", llc failed to codegen LLVM IR to object code";
    Result<BinaryBufferRef> assembly = compiler->backend().emitAssembly(*module, request);
    ASSERT_FALSE(assembly);
    EXPECT_EQ(std::string(assembly.errorText()), expected);
    Result<BinaryBufferRef> object = compiler->backend().emitObject(*module, request);
    ASSERT_FALSE(object);
    EXPECT_EQ(std::string(object.errorText()), expected);
  }
  EXPECT_FALSE(objectSeen);
}

TEST(HostEmission, AssemblyHonoursTheFramePointerPolicy) {
  auto compiler = makeCompiler(X86);
  ASSERT_TRUE(compiler);
  mlir::Location location = mlir::UnknownLoc::get(&compiler->mlirContext());
  for (bool framePointer : {false, true}) {
    // Set before the function is built, because addMultiplyAdd is given the options too. The
    // function calls nothing and needs no frame of its own, so %rbp turns up only when the policy
    // asks for it.
    compiler->options().framePointer = framePointer;
    auto module = compiler->createModule("m");
    addMultiplyAdd(*module, compiler->backend(), compiler->options(), "leaf");
    Result<BinaryBufferRef> assembly =
        compiler->backend().emitAssembly(*module, compiler->makeRequest(location, 0, {}));
    ASSERT_TRUE(assembly) << assembly.errorText();
    EXPECT_EQ(fileCheck(text(*assembly), framePointer ? "CHECK: leaf:\nCHECK: pushq %rbp\n"
                                                      : "CHECK: leaf:\nCHECK-NOT: %rbp\nCHECK: ret\n"),
              "");
  }
}

TEST(HostEmission, AssemblyForOtherTargets) {
  const struct {
    const char *triple, *cpu, *backend, *checks;
  } rows[] = {
      {"aarch64-unknown-linux-gnu", "", "host", "CHECK: f:\nCHECK: madd w0, w0, w1, w8\n"},
      {"nvptx64-nvidia-cuda", "sm_80", "nvptx",
       "CHECK: .target sm_80\nCHECK: .visible .func (.param .b32 func_retval0) f(\n"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.triple);
    auto compiler = makeCompiler(row.triple, row.cpu);
    ASSERT_TRUE(compiler);
    EXPECT_EQ(compiler->backend().getName(), row.backend);
    auto module = compiler->createModule("m");
    addMultiplyAdd(*module, compiler->backend(), compiler->options(), "f");
    // Comparing the two truths checks both directions: a GPU function must carry norecurse and a
    // host function must not. The rows cover one of each.
    EXPECT_TRUE(module->getFunction("f")->hasFnAttribute(llvm::Attribute::NoRecurse) == compiler->backend().isGPU());
    Result<BinaryBufferRef> assembly = compiler->backend().emitAssembly(
        *module, compiler->makeRequest(mlir::UnknownLoc::get(&compiler->mlirContext()), 0, {}));
    ASSERT_TRUE(assembly) << assembly.errorText();
    EXPECT_EQ(fileCheck(text(*assembly), row.checks), "");
  }
}

TEST(HostEmission, AMDGPUObjectsUseTheDefaultEmission) {
  auto compiler = makeCompiler("amdgcn-amd-amdhsa", "gfx942");
  ASSERT_TRUE(compiler);
  EXPECT_EQ(compiler->backend().getName(), "amdgpu");
  auto module = compiler->createModule("m");
  addMultiplyAdd(*module, compiler->backend(), compiler->options(), "f");
  TempDirectory dir;
  auto keep = [&](BinaryBufferRef &&object, llvm::StringRef name) -> Result<BinaryBufferRef> {
    // The object's own name serves as the file name. An unknown location with the number 0 gives
    // vexa-object0, which readelf opens below, so another name would show up as a missing file.
    writeFile(dir.file(name), object->bytes());
    return std::move(object);
  };
  Result<BinaryBufferRef> object = compiler->backend().emitObject(
      *module, compiler->makeRequest(mlir::UnknownLoc::get(&compiler->mlirContext()), 0, keep));
  ASSERT_TRUE(object) << object.errorText();
  ChildResult header = runProgram(ReadElf, {"--file-header", dir.file("vexa-object0")});
  EXPECT_EQ(fileCheck(header.output, "CHECK: Machine: EM_AMDGPU\nCHECK: Flags: {{.*}}gfx942\n"), "") << header.output;
}

/// The save-temps name, recomputed with the xxHash library itself.
std::string expectedSaveTempsName(llvm::StringRef prefix, llvm::StringRef suffix, llvm::StringRef bytes) {
  XXH128_hash_t digest = XXH3_128bits(bytes.data(), bytes.size());
  // The high half comes first, in lower case, and neither half is padded to 16 digits. Halves of
  // 0xab and 0x1 with the prefix k and the suffix .s would give k.ab1.s.
  return (prefix + "." + llvm::utohexstr(digest.high64, true) + llvm::utohexstr(digest.low64, true) + suffix).str();
}

TEST(SaveTemps, AssemblyIsKeptUnderItsContentDigest) {
  auto compiler = makeCompiler(X86);
  ASSERT_TRUE(compiler);
  TempDirectory dir;
  compiler->options().saveTempsPrefix = dir.file("k");
  auto module = compiler->createModule("m");
  addMultiplyAdd(*module, compiler->backend(), compiler->options(), "f");
  mlir::Location location = mlir::UnknownLoc::get(&compiler->mlirContext());
  // The second round emits the same module again. Equal bytes have an equal digest, so it writes
  // to the first round's file and the folder still holds one entry.
  for (int round = 0; round < 2; ++round) {
    Result<BinaryBufferRef> assembly =
        compiler->backend().emitAssembly(*module, compiler->makeRequest(location, 0, {}));
    ASSERT_TRUE(assembly) << assembly.errorText();
    std::string expected = expectedSaveTempsName(dir.file("k"), ".s", text(*assembly));
    EXPECT_EQ(readFile(expected), text(*assembly));
  }
  EXPECT_EQ(dir.list().size(), 1u) << "the same bytes give the same name";
}

TEST(SaveTemps, NamesDropLeadingZerosOfEachHalf) {
  TempDirectory dir;
  // Search for contents whose digest has a short half, then check the name.
  bool shortHalfSeen = false;
  // A half is short when its top hex digit is zero, about one chance in sixteen for each half, so
  // 4096 contents are ample. The loop ends at the first one found.
  for (unsigned i = 0; i < 4096 && !shortHalfSeen; ++i) {
    std::string bytes = "content " + std::to_string(i);
    XXH128_hash_t digest = XXH3_128bits(bytes.data(), bytes.size());
    // Shifting by 60 leaves the top hex digit. With both digits nonzero each half prints all 16,
    // and padding would make no difference to the name.
    if ((digest.high64 >> 60) != 0 && (digest.low64 >> 60) != 0)
      continue;
    shortHalfSeen = true;
    std::string name = getSaveTempsFileName(dir.file("p"), ".x", llvm::arrayRefFromStringRef(bytes));
    EXPECT_EQ(name, expectedSaveTempsName(dir.file("p"), ".x", bytes));
    // A full name adds a dot, 32 digits and the two characters of .x to the prefix. Being strictly
    // shorter proves that a digit was dropped.
    EXPECT_LT(name.size(), dir.file("p").size() + 1 + 32 + 2);
    ASSERT_TRUE(saveTempsFile(dir.file("p"), ".x", bytes.data(), bytes.size()));
    EXPECT_EQ(readFile(name), bytes);
  }
  // Guards against a search that found nothing, in which case the checks in the loop would not
  // have run.
  EXPECT_TRUE(shortHalfSeen);
  EXPECT_TRUE(saveTempsFile("", ".x", "ignored", 7)) << "an empty prefix writes nothing";
}

TEST(SaveTemps, WithoutAPrefixNothingIsLookedUp) {
  auto compiler = makeCompiler(X86);
  ASSERT_TRUE(compiler);
  // Only the options change; the compiler was created for x86 and can still generate code. The
  // first emission has no prefix and succeeds, so the triple was not looked up. The second has a
  // prefix, fails on the triple and leaves no file.
  compiler->options().triple = "riscv64-unknown-linux-gnu"; // no traits accept it
  auto module = compiler->createModule("m");
  addMultiplyAdd(*module, compiler->backend(), compiler->options(), "f");
  mlir::Location location = mlir::UnknownLoc::get(&compiler->mlirContext());
  Result<BinaryBufferRef> assembly = compiler->backend().emitAssembly(*module, compiler->makeRequest(location, 0, {}));
  ASSERT_TRUE(assembly) << assembly.errorText();

  TempDirectory dir;
  compiler->options().saveTempsPrefix = dir.file("k");
  Result<BinaryBufferRef> refused = compiler->backend().emitAssembly(*module, compiler->makeRequest(location, 0, {}));
  ASSERT_FALSE(refused);
  EXPECT_STREQ(refused.errorText(), "target 'riscv64-unknown-linux-gnu' is not supported by this build");
  EXPECT_TRUE(dir.list().empty());
}

TEST(SaveTemps, UnwritableLocationsFailTheAssembly) {
  auto compiler = makeCompiler(X86);
  ASSERT_TRUE(compiler);
  TempDirectory dir;
  writeFile(dir.file("plain-file"), "x");
  auto module = compiler->createModule("m");
  addMultiplyAdd(*module, compiler->backend(), compiler->options(), "f");
  mlir::Location location = mlir::UnknownLoc::get(&compiler->mlirContext());
  // Two ways in which a file cannot be created: the parent folder is missing, or the parent is a
  // plain file. Both give the same fixed error, and the assembly is not returned although
  // generating it worked.
  for (std::string prefix : {dir.file("missing-directory/k"), dir.file("plain-file/k")}) {
    compiler->options().saveTempsPrefix = prefix;
    Result<BinaryBufferRef> assembly =
        compiler->backend().emitAssembly(*module, compiler->makeRequest(location, 0, {}));
    ASSERT_FALSE(assembly);
    EXPECT_STREQ(assembly.errorText(), "failed to save asm to saveTempsPrefix");
  }
}

// A write that fails half-way (here: the file-size limit standing in for a
// full disk) comes back as a failure instead of ending the process from the
// unchecked stream's destructor; the partial file is removed.
[[noreturn]] void saveUnderAFileSizeLimit(const TempDirectory &dir) {
  std::string bytes(1 << 20, 'z');
  // Writing past the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, the write itself fails and saveTempsFile can report it. The 1 MiB of data is far
  // above the limit of 4096 bytes, so the failure comes part-way.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{4096, 4096};
  setrlimit(RLIMIT_FSIZE, &limit);
  bool saved = saveTempsFile(dir.file("k"), ".s", bytes.data(), bytes.size());
  // Status 0 needs both a false result and an empty folder. std::_Exit runs no destructors or exit
  // handlers, so nothing else can alter the status under the reduced limit.
  std::_Exit(!saved && dir.list().empty() ? 0 : 1);
}

TEST(SaveTempsDeathTest, FailedWritesReturnFalse) {
  TempDirectory dir;
  // EXPECT_EXIT runs the statement in a child process, so the ignored signal and the lowered
  // file-size limit end with it and do not affect other tests.
  EXPECT_EXIT(saveUnderAFileSizeLimit(dir), ::testing::ExitedWithCode(0), "");
}

} // namespace
