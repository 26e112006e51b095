//===- test/backends/RegistryTest.cpp - Registries and their targets ------===//
//
// What the library registers at load time and what each target answers,
// as the operation tables of the back ends and traits give it.
//
//===----------------------------------------------------------------------===//
#include "PLIX/backends/CodeGenRequest.h"
#include "PLIX/backends/TargetBackend.h"
#include "PLIX/backends/TargetTraits.h"

#include "mlir/IR/MLIRContext.h"

#include "llvm/ADT/SmallString.h"
#include "llvm/Bitcode/BitcodeReader.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/GlobalVariable.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/LLVMContext.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/Verifier.h"
#include "llvm/Passes/PassBuilder.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/Program.h"
#include "llvm/Support/raw_ostream.h"
#include "llvm/TargetParser/ARMTargetParser.h"
#include "llvm/TargetParser/Triple.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

using namespace Q;
using namespace Q::PLIX;

namespace {

// Checks the process-wide back-end and traits registries, and the singleton traits objects,
// against literal tables of expected answers. Tests either walk a registry in order, which also
// pins the order, or fetch one entry by name with backendNamed and call it directly. Registry
// entries are shared by the whole process, so each test keeps its changing state in local option
// structs, pass managers, modules and LLVM contexts. Where a table cannot show the effect, LLVM
// itself is the judge: bitcode is read back and dumped, and a pipeline is parsed and run.
std::vector<std::string> backendNames() {
  std::vector<std::string> names;
  for (const auto &backend : getTargetBackendRegistry())
    names.push_back(backend->getName().str());
  return names;
}

// Returns the first entry with this name. The result is a reference, so a missing name cannot be
// reported as null: the failure is recorded first, to get the name into the log, and the abort
// then ends the whole test process, not just the current test.
TargetBackend &backendNamed(llvm::StringRef name) {
  for (const auto &backend : getTargetBackendRegistry())
    if (backend->getName() == name)
      return *backend;
  ADD_FAILURE() << "no back end " << name.str();
  std::abort();
}

// The order matters to any caller that takes the first entry accepting a triple: plugin is asked
// before host. Only the last entry, host, calls itself the default.
TEST(TargetBackendRegistry, HoldsTheFiveBackEndsInRegistrationOrder) {
  EXPECT_EQ(backendNames(), (std::vector<std::string>{"amdgpu", "metal", "nvptx", "plugin", "host"}));
  std::vector<bool> isDefault;
  for (const auto &backend : getTargetBackendRegistry())
    isDefault.push_back(backend->isDefaultBackend());
  EXPECT_EQ(isDefault, (std::vector<bool>{false, false, false, false, true}));
  // Both calls must yield the same object, because other tests keep references and pointers to
  // entries across calls and compare them by address.
  EXPECT_EQ(&getTargetBackendRegistry(), &getTargetBackendRegistry());
}

// The order differs from that of the back ends: here host comes first. The traits version of
// AnswersPerTarget pairs entries with its rows by index, so a change of order must be made there
// too.
TEST(TargetTraitsRegistry, HoldsTheFiveTraitsInRegistrationOrder) {
  std::vector<std::string> names;
  for (const auto &traits : getTargetTraitsRegistry())
    names.push_back(traits->getName().str());
  EXPECT_EQ(names, (std::vector<std::string>{"host", "amdgpu", "metal", "nvptx", "plugin"}));
}

// What each back end answers, in registry order.
struct BackendRow {
  const char *name;
  // Compared by address. A back end must hand out the singleton that the getter returns, not the
  // separate instance in the traits registry, even though both carry the same name.
  const TargetTraits *traits;
  bool gpu;
  // An empty optional means that there is no such address space, which is a different answer from
  // address space 0.
  std::optional<unsigned> sharedAddressSpace;
  bool ordered;
  // The answers with options.framePointer false and then true. The metal row has 0 in both, so the
  // flag makes no difference there.
  int framePointerDefault, framePointerAll;
  // The test passes in 5, so a 5 here means the value came through unchanged, while the 2 of the
  // GPU rows means the back end replaced it.
  uint32_t codeGenConfigFirst;
  // The pipeline for sanitizers 1 (address), 2 (thread) and 3 (both).
  const char *sanitizerPipeline[3];
  bool norecurse;
  // Only what the back end appends, without the arguments that were already in the list.
  std::vector<std::string> linkerArguments;
};

// The address sanitizer prints its kernel and use-after-scope options inside
// "<>" (removed below): both are off.
constexpr const char *Asan = "AddressSanitizerPass";
// The thread sanitizer takes two passes: a module pass, and a function pass that appears inside
// "function(...)" because a module pipeline can hold it only through an adaptor.
constexpr const char *Tsan = "ModuleThreadSanitizerPass,function(ThreadSanitizerPass)";
constexpr const char *AsanTsan = "AddressSanitizerPass,ModuleThreadSanitizerPass,function(ThreadSanitizerPass)";

TEST(TargetBackend, AnswersPerTarget) {
  const BackendRow rows[] = {
      {"amdgpu", getAMDGPUTargetTraits(), true, 3, false, 1, 2, 2, {Asan, "", Asan}, true, {"--no-undefined"}},
      {"metal", getMetalTargetTraits(), true, 3, false, 0, 0, 2, {Asan, "", Asan}, true, {}},
      {"nvptx", getNVPTXTargetTraits(), true, 3, true, 1, 2, 2, {"", "", ""}, true, {}},
      {"plugin", getHostTargetTraits(), false, std::nullopt, false, 1, 2, 5, {Asan, Tsan, AsanTsan}, false, {}},
      {"host", getHostTargetTraits(), false, std::nullopt, false, 1, 2, 5, {Asan, Tsan, AsanTsan}, false, {}},
  };
  llvm::LLVMContext context;
  // One module serves all rows. Each row adds a function under its own name, so the attribute
  // check reads a function that no other back end has touched.
  llvm::Module module("m", context);
  for (const BackendRow &row : rows) {
    SCOPED_TRACE(row.name);
    TargetBackend &backend = backendNamed(row.name);
    EXPECT_EQ(backend.getTargetTraits(), row.traits);
    EXPECT_EQ(backend.isGPU(), row.gpu);
    EXPECT_EQ(backend.usesDeviceKernels(), row.gpu);
    EXPECT_EQ(backend.getSharedAddressSpace(), row.sharedAddressSpace);
    EXPECT_EQ(backend.requiresFunctionOrder(), row.ordered);
    EXPECT_EQ(backend.requiresDeclarationOrder(), row.ordered);
    EXPECT_TRUE(backend.supportsLinking());

    TargetBackendOptions options;
    // The default has to be read before the next line sets the flag. The same options object then
    // goes on to the sanitizer loop with framePointer still true.
    EXPECT_EQ(backend.getFramePointerKind(options), row.framePointerDefault);
    options.framePointer = true;
    EXPECT_EQ(backend.getFramePointerKind(options), row.framePointerAll);

    // Four different values, so that a swapped or dropped field shows up. Only the first may
    // change; the other three must come back as 6, 7 and 8.
    CodeGenConfig config{5, 6, 7, 8};
    CodeGenConfig adjusted = backend.adjustCodeGenConfig(config);
    EXPECT_EQ(adjusted.first, row.codeGenConfigFirst);
    EXPECT_EQ(adjusted.compilerWord0, 6u);
    EXPECT_EQ(adjusted.compilerWord1, 7u);
    EXPECT_EQ(adjusted.compilerWord2, 8u);

    // Every flag bit alone and together; bits beyond the two mean nothing.
    for (uint8_t sanitizers : {0, 1, 2, 3, 4, 0xFC, 0xFF}) {
      // A new pass manager for each value, since addSanitizerPasses appends and passes from the
      // previous round would otherwise show in the printed pipeline.
      llvm::ModulePassManager passes;
      options.sanitizers = sanitizers;
      backend.addSanitizerPasses(passes, options);
      std::string pipeline;
      llvm::raw_string_ostream out(pipeline);
      // The callback returns class names as they are instead of mapping them to pipeline names, so
      // the expected strings are made of class names.
      passes.printPipeline(out, [](llvm::StringRef className) { return className; });
      // Class names print with their namespace; keep the last component.
      std::string shortNames;
      // Copies the text while leaving out each "llvm::". For
      // "llvm::ModuleThreadSanitizerPass,function(llvm::ThreadSanitizerPass)" the first cut is 0
      // and six characters go; the next cut is 35, which copies
      // "ModuleThreadSanitizerPass,function(" and drops six more; the last search finds nothing,
      // so the rest is copied and the loop ends.
      for (llvm::StringRef rest = pipeline; !rest.empty();) {
        size_t cut = rest.find("llvm::");
        if (cut == llvm::StringRef::npos) {
          shortNames += rest;
          break;
        }
        shortNames += rest.take_front(cut);
        rest = rest.drop_front(cut + 6);
      }
      llvm::erase_if(shortNames, [](char c) { return c == '<' || c == '>'; });
      // Keeps the two defined bits. 4 and 0xFC become 0 and must add no pass; 0xFF becomes 3 and
      // must behave like both sanitizers. The table has no entry for 0, hence the minus one: 1, 2
      // and 3 read elements 0, 1 and 2.
      uint8_t known = sanitizers & 3;
      EXPECT_EQ(shortNames, known ? row.sanitizerPipeline[known - 1] : "")
          << "sanitizers " << unsigned(sanitizers) << ": " << pipeline;
    }

    auto *function = llvm::Function::Create(llvm::FunctionType::get(llvm::Type::getVoidTy(context), false),
                                            llvm::Function::ExternalLinkage, row.name, module);
    backend.addTargetFunctionAttributes(*function);
    EXPECT_EQ(function->hasFnAttribute(llvm::Attribute::NoRecurse), row.norecurse);

    llvm::SmallVector<llvm::StringRef> arguments{"-shared", "-o", "x", "-lm"};
    backend.addLinkerArguments(arguments);
    // Skips the four arguments put in above, so the back end has to append at the end and must not
    // shorten the list.
    std::vector<std::string> added(arguments.begin() + 4, arguments.end());
    EXPECT_EQ(added, row.linkerArguments);
  }
}

// The plugin entry answers with the host's traits, so a back end's name cannot be derived from its
// traits. The traits registry does have an entry called plugin, but it is not the one returned
// here.
TEST(TargetBackend, NamesFollowTheTraitsExceptForThePlugInEntry) {
  EXPECT_EQ(backendNamed("host").getName(), "host");
  EXPECT_EQ(backendNamed("plugin").getTargetTraits()->getName(), "host");
}

TEST(TargetBackend, DefaultCodeGenOptionsAreAMemberwiseCopy) {
  TargetBackendOptions options;
  options.optLevel = 3;
  options.debugLevel = 2;
  options.sanitizers = SanitizeThread;
  options.triple = "x86_64-unknown-linux-gnu";
  options.cpu = "znver4";
  options.features = "+avx2";
  options.saveTempsPrefix = "/tmp/k";
  options.framePointer = true;
  options.compilerWord7 = 77;
  options.compilerList1 = {"a", "b"};
  options.compilerString7 = "last";
  // The second argument differs from options.triple on purpose. The copy must still say x86_64,
  // which shows that the default implementation does not let this argument replace the triple.
  TargetBackendOptions copy = backendNamed("host").getCodeGenOptions(options, "nvptx64-nvidia-cuda");
  EXPECT_EQ(copy.optLevel, 3u);
  EXPECT_EQ(copy.debugLevel, 2u);
  EXPECT_EQ(copy.sanitizers, SanitizeThread);
  EXPECT_EQ(copy.triple, "x86_64-unknown-linux-gnu");
  EXPECT_EQ(copy.cpu, "znver4");
  EXPECT_EQ(copy.features, "+avx2");
  EXPECT_EQ(copy.saveTempsPrefix, "/tmp/k");
  EXPECT_TRUE(copy.framePointer);
  EXPECT_EQ(copy.compilerWord7, 77u);
  EXPECT_EQ(copy.compilerList1, (llvm::SmallVector<std::string, 1>{"a", "b"}));
  EXPECT_EQ(copy.compilerString7, "last");
}

TEST(TargetBackend, LinkerArgumentIsAddedOnceHoweverLongTheList) {
  llvm::SmallVector<llvm::StringRef> arguments;
  // A hundred entries outgrow the vector's inline storage, so the append is tested on a list that
  // lives on the heap.
  for (int i = 0; i < 100; ++i)
    arguments.push_back("-x");
  backendNamed("amdgpu").addLinkerArguments(arguments);
  EXPECT_EQ(arguments.size(), 101u);
  EXPECT_EQ(arguments.back(), "--no-undefined");
  // The two dashes, "no", one dash and "undefined" make 2 + 2 + 1 + 9 = 14 characters, so no
  // terminating null is counted. The list holds StringRefs, which own nothing, so the text has to
  // outlive the call.
  EXPECT_EQ(arguments.back().size(), 14u);
}

TEST(TargetBackend, HostDefaultsLeaveTheModuleAlone) {
  llvm::LLVMContext context;
  llvm::Module module("m", context);
  TargetBackend &host = backendNamed("host");
  llvm::ModulePassManager passes;
  // False goes together with an empty pass manager: the host reports that it added nothing.
  EXPECT_FALSE(host.addModulePasses(passes));
  EXPECT_TRUE(passes.isEmpty());
  host.addTargetPasses(passes);
  EXPECT_TRUE(passes.isEmpty());
  mlir::MLIRContext mlirContext;
  EXPECT_TRUE(host.linkDeviceLibraries(mlir::UnknownLoc::get(&mlirContext), module, {}));
  std::string bitcode;
  llvm::raw_string_ostream out(bitcode);
  host.writeBitcode(module, out);
  // These four bytes are the magic number of raw LLVM bitcode, so the stream has to start with the
  // module itself and not with a wrapper header.
  EXPECT_TRUE(llvm::StringRef(bitcode).starts_with("BC\xC0\xDE"));
}

// The default bitcode keeps the module's use-list order (read back by LLVM's
// own reader) and carries neither a module hash nor a summary index (as LLVM's
// bitcode analyser lists the records).
TEST(TargetBackend, DefaultBitcodeKeepsUseListOrderWithoutHashOrSummary) {
  llvm::LLVMContext context;
  llvm::Module module("m", context);
  llvm::Type *i32 = llvm::Type::getInt32Ty(context);
  auto *global = new llvm::GlobalVariable(module, i32, false, llvm::GlobalValue::ExternalLinkage,
                                          llvm::ConstantInt::get(i32, 0), "g");
  auto *function = llvm::Function::Create(llvm::FunctionType::get(llvm::Type::getVoidTy(context), false),
                                          llvm::Function::ExternalLinkage, "f", module);
  llvm::IRBuilder<> builder(llvm::BasicBlock::Create(context, "entry", function));
  for (int i = 0; i < 4; ++i)
    builder.CreateStore(llvm::ConstantInt::get(i32, i), global);
  builder.CreateRetVoid();
  // An order the reader would not rebuild by itself.
  global->reverseUseList();
  // Identifies each store by the constant it writes, because pointers cannot be compared between
  // the original module and the one read back. The casts require every user of the value to be a
  // store of an integer constant.
  auto storedValues = [](const llvm::Value &value) {
    std::vector<int64_t> order;
    for (const llvm::Use &use : value.uses())
      order.push_back(
          llvm::cast<llvm::ConstantInt>(llvm::cast<llvm::StoreInst>(use.getUser())->getValueOperand())->getSExtValue());
    return order;
  };
  // A new use goes to the front of the list, so storing 0 to 3 leaves 3, 2, 1, 0, and the reversal
  // makes it 0, 1, 2, 3. This is recorded before writing, as the order that the file must
  // preserve.
  std::vector<int64_t> written = storedValues(*global);

  std::string bitcode;
  llvm::raw_string_ostream out(bitcode);
  backendNamed("host").writeBitcode(module, out);
  out.flush();

  // A second context keeps the module that is read back apart from the first one's types and
  // constants. It is declared before the module because it must outlive it.
  llvm::LLVMContext readContext;
  llvm::Expected<std::unique_ptr<llvm::Module>> read =
      llvm::parseBitcodeFile(llvm::MemoryBufferRef(bitcode, "m.bc"), readContext);
  ASSERT_TRUE(bool(read)) << llvm::toString(read.takeError());
  EXPECT_EQ(storedValues(*(*read)->getGlobalVariable("g")), written);

  llvm::SmallString<128> path;
  ASSERT_FALSE(llvm::sys::fs::createTemporaryFile("default", "bc", path));
  {
    std::error_code error;
    // The stream is buffered. It sits in its own block so that its destructor flushes and closes
    // the file before the analyser opens it.
    llvm::raw_fd_ostream file(path, error);
    ASSERT_FALSE(error);
    file << bitcode;
  }
  llvm::SmallString<128> dump;
  ASSERT_FALSE(llvm::sys::fs::createTemporaryFile("default", "txt", dump));
  // In the order standard input, standard output, standard error; the records are read from the
  // file that receives standard output.
  std::optional<llvm::StringRef> redirects[] = {llvm::StringRef(""), llvm::StringRef(dump), llvm::StringRef("")};
  std::string analyser = "/usr/lib/llvm-22/bin/llvm-bcanalyzer";
  // The argument list starts with the program name, as argv does. If the tool cannot be started
  // the result is not 0, and the check below fails.
  int exitCode = llvm::sys::ExecuteAndWait(analyser, {analyser, "-dump", path.str()}, std::nullopt, redirects);
  auto text = llvm::MemoryBuffer::getFile(dump);
  // Both files go before the assertions, since a failing ASSERT leaves the test at once and would
  // skip the clean-up. The dump has already been opened into a buffer by then.
  llvm::sys::fs::remove(path);
  llvm::sys::fs::remove(dump);
  ASSERT_EQ(exitCode, 0);
  ASSERT_TRUE(bool(text));
  llvm::StringRef records = (*text)->getBuffer();
  // Shows that the dump has real content; without it, the two checks for absent records would also
  // pass on empty output.
  EXPECT_TRUE(records.contains("<MODULE_BLOCK")) << records.str();
  EXPECT_TRUE(records.contains("<USELIST_BLOCK")) << records.str();
  EXPECT_FALSE(records.contains("<HASH")) << records.str();
  EXPECT_FALSE(records.contains("SUMMARY")) << records.str();
}

TEST(TargetBackend, CreateArchiveIsNotWiredWhateverTheInput) {
  TargetBackend &host = backendNamed("host");
  std::vector<BinaryBufferRef> objects;
  for (size_t count : {0, 1, 3}) {
    // The list is kept between rounds and only topped up: nothing for 0, one object for 1, two
    // more for 3. The answer must be the same failure each time.
    while (objects.size() < count)
      objects.push_back(BinaryBufferRef::adopt(new BinaryBuffer("obj", 3)));
    Result<BinaryBufferRef> archive = host.createArchive(objects);
    ASSERT_FALSE(archive);
    EXPECT_STREQ(archive.errorText(), "HostBackend::createArchive is not wired");
    EXPECT_EQ(archive.tag() & 3, 0) << "a static text";
  }
}

// What each traits object answers, in registry order.
struct TraitsRow {
  const char *name;
  // Null for plugin, in which case only the registered instance is checked.
  const TargetTraits *singleton;
  bool gpu, llvmTarget;
  std::optional<unsigned> privateAddressSpace;
  int code;
  const char *assembly, *ir, *object, *label;
  size_t architectures;
  bool alwaysAvailable;
};

TEST(TargetTraits, AnswersPerTarget) {
  const TraitsRow rows[] = {
      {"host", getHostTargetTraits(), false, true, std::nullopt, 0, ".s", ".ll", ".o", "", 0, true},
      {"amdgpu", getAMDGPUTargetTraits(), true, true, 5, 0, ".amdgcn", ".amdgcn.ll", ".o", "AMD (ROCm/HIP):", 18,
       false},
      {"metal", getMetalTargetTraits(), true, false, std::nullopt, 17, ".ll", ".metal.ll", ".metallib",
       "Apple Silicon GPU:", 10, false},
      {"nvptx", getNVPTXTargetTraits(), true, true, 5, 0, ".ptx", ".nvptx.ll", ".cubin", "NVIDIA (CUDA):", 22, false},
      {"plugin", nullptr, false, true, std::nullopt, 0, "", "", "", "", 0, false},
  };
  const TargetTraitsRegistry &registry = getTargetTraitsRegistry();
  // Has to stop the test on a mismatch, because the loop runs to the registry's size and uses the
  // same index for rows.
  ASSERT_EQ(registry.size(), std::size(rows));
  for (size_t i = 0; i < registry.size(); ++i) {
    const TraitsRow &row = rows[i];
    SCOPED_TRACE(row.name);
    // The registered instance and the singleton are separate objects, so every answer is checked
    // on both.
    std::vector<const TargetTraits *> both{registry[i].get()};
    if (row.singleton)
      both.push_back(row.singleton);
    for (const TargetTraits *traits : both) {
      EXPECT_EQ(traits->getName(), row.name);
      EXPECT_EQ(traits->isGPU(), row.gpu);
      EXPECT_EQ(traits->hasLLVMTarget(), row.llvmTarget);
      EXPECT_EQ(traits->getPrivateAddressSpace(), row.privateAddressSpace);
      EXPECT_EQ(traits->getTargetSpecificCode(), row.code);
      EXPECT_EQ(traits->getAssemblySuffix(), row.assembly);
      EXPECT_EQ(traits->getIRSuffix(), row.ir);
      EXPECT_EQ(traits->getObjectSuffix(), row.object);
      EXPECT_EQ(traits->getDisplayLabel(), row.label);
      EXPECT_EQ(traits->getSupportedArchitectures().size(), row.architectures);
      EXPECT_EQ(traits->isAlwaysAvailable(), row.alwaysAvailable);
      // An x86_64 triple comes back unchanged from all of them, including metal, which rewrites
      // only triples containing "air64".
      EXPECT_EQ(traits->getLLVMTargetTriple("x86_64-unknown-linux-gnu"), "x86_64-unknown-linux-gnu");
    }
    // The registered instance is not the singleton.
    EXPECT_NE(registry[i].get(), row.singleton);
  }
}

// Every row of the three architecture tables, in order.
TEST(TargetTraits, ArchitectureTablesRowByRow) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  // Aliases are ordinary rows and count towards the size: the 18 expected in AnswersPerTarget
  // include mi300x, mi355x and the "amdgpu:<arch>" pattern. A new architecture therefore needs a
  // change in both tests.
  const Rows amdgpu = {
      {"gfx90a", "CDNA2 (MI250X)"},        {"gfx942", "CDNA3 (MI300X)"},
      {"mi300a", "CDNA3 APU (MI300A)"},    {"mi300x", "(alias) -> gfx942"},
      {"gfx950", "CDNA4 (MI355X)"},        {"mi355x", "(alias) -> gfx950"},
      {"gfx1030", "RDNA2 (Radeon 6900)"},  {"gfx1033", "RDNA2 (Van Gogh)"},
      {"gfx1100", "RDNA3 (Radeon 7900)"},  {"gfx1101", "RDNA3 (Radeon 7800/7700)"},
      {"gfx1102", "RDNA3 (Radeon 7600)"},  {"gfx1103", "RDNA3 (Radeon 780M)"},
      {"gfx1150", "RDNA3+ (Radeon 880M)"}, {"gfx1151", "RDNA3+ (Radeon 8060S)"},
      {"gfx1152", "RDNA3+ (Radeon 860M)"}, {"gfx1200", "RDNA4 (Radeon 9060)"},
      {"gfx1201", "RDNA4 (Radeon 9070)"},  {"amdgpu:<arch>", "(alias) e.g., amdgpu:gfx942"},
  };
  const Rows metal = {
      {"apple-m1", "Apple M1"}, {"apple-m1-metal4", "Apple M1 (Metal 4.0 / macOS 26+)"},
      {"apple-m2", "Apple M2"}, {"apple-m2-metal4", "Apple M2 (Metal 4.0 / macOS 26+)"},
      {"apple-m3", "Apple M3"}, {"apple-m3-metal4", "Apple M3 (Metal 4.0 / macOS 26+)"},
      {"apple-m4", "Apple M4"}, {"apple-m4-metal4", "Apple M4 (Metal 4.0 / macOS 26+)"},
      {"apple-m5", "Apple M5"}, {"apple-m5-metal4", "Apple M5 (Metal 4.0 / macOS 26+)"},
  };
  const Rows nvptx = {
      {"sm_52", "Maxwell (GTX 970)"},
      {"sm_60", "Pascal (Tesla P100)"},
      {"sm_61", "Pascal (GTX 1060, GTX 1080 Ti)"},
      {"sm_75", "Turing (RTX 2060)"},
      {"sm_80", "Ampere datacenter (A100)"},
      {"sm_86", "Ampere workstation (A10)"},
      {"sm_87", "Ampere embedded (Jetson Orin)"},
      {"sm_89", "Ada Lovelace (L4, RTX 4090)"},
      {"sm_90", "Hopper (H100)"},
      {"sm_90a", "Hopper with extensions"},
      {"sm_100", "Blackwell datacenter (B100, B200)"},
      {"sm_100a", "Blackwell datacenter with extensions"},
      {"sm_103", "Blackwell datacenter (B300)"},
      {"sm_103a", "Blackwell datacenter with extensions"},
      {"sm_110", "Blackwell embedded (Jetson Thor)"},
      {"sm_110a", "Blackwell embedded with extensions"},
      {"sm_120", "Blackwell consumer (RTX 5090)"},
      {"sm_120a", "Blackwell consumer with extensions"},
      {"sm_121", "Blackwell (DGX Spark)"},
      {"sm_121a", "Blackwell with extensions"},
      {"cuda", "Generic CUDA"},
      {"nvidia:<arch>", "(alias) e.g., nvidia:sm_90a, nvidia:80"},
  };
  // Copies the rows into owned strings so that a single vector comparison covers length, order and
  // both texts.
  auto rowsOf = [](const TargetTraits *traits) {
    Rows rows;
    for (const SupportedArchitecture &row : traits->getSupportedArchitectures())
      rows.emplace_back(row.name.str(), row.description.str());
    return rows;
  };
  EXPECT_EQ(rowsOf(getAMDGPUTargetTraits()), amdgpu);
  EXPECT_EQ(rowsOf(getMetalTargetTraits()), metal);
  EXPECT_EQ(rowsOf(getNVPTXTargetTraits()), nvptx);
  // The registered instances list the same rows.
  for (const auto &traits : getTargetTraitsRegistry()) {
    if (traits->getName() == "amdgpu")
      EXPECT_EQ(rowsOf(traits.get()), amdgpu);
    if (traits->getName() == "metal")
      EXPECT_EQ(rowsOf(traits.get()), metal);
    if (traits->getName() == "nvptx")
      EXPECT_EQ(rowsOf(traits.get()), nvptx);
  }
}

// A compiler registers every back end's pass-builder callbacks at start-up
// and then builds its pipelines; no back end may end the process there.
TEST(TargetBackend, EveryBackEndRegistersItsPassBuilderCallbacks) {
  // The callbacks must be registered before the pipeline is parsed, because the builder calls them
  // while it puts "default<O2>" together.
  llvm::PassBuilder builder;
  for (const auto &backend : getTargetBackendRegistry())
    backend->registerPassBuilderCallbacks(builder);
  // Locals are destroyed in reverse order, so the module manager goes first and the loop manager
  // last; the outer managers hold proxies that refer to the inner ones.
  llvm::LoopAnalysisManager loops;
  llvm::FunctionAnalysisManager functions;
  llvm::CGSCCAnalysisManager cgscc;
  llvm::ModuleAnalysisManager modules;
  builder.registerModuleAnalyses(modules);
  builder.registerCGSCCAnalyses(cgscc);
  builder.registerFunctionAnalyses(functions);
  builder.registerLoopAnalyses(loops);
  // Links the four managers so that a pass at one level can reach analyses of another. The
  // pipeline mixes levels and could not run without this.
  builder.crossRegisterProxies(loops, functions, cgscc, modules);
  llvm::ModulePassManager passes;
  llvm::Error parsed = builder.parsePassPipeline(passes, "default<O2>");
  // Testing the Error also marks it as checked, which LLVM demands even on success. The message is
  // built only if the expectation fails.
  EXPECT_FALSE(bool(parsed)) << llvm::toString(std::move(parsed));

  llvm::LLVMContext context;
  llvm::Module module("m", context);
  auto *function = llvm::Function::Create(llvm::FunctionType::get(llvm::Type::getVoidTy(context), false),
                                          llvm::Function::ExternalLinkage, "f", module);
  // The function needs a body: function passes skip a bare declaration, and little of the pipeline
  // would run.
  llvm::ReturnInst::Create(context, llvm::BasicBlock::Create(context, "entry", function));
  passes.run(module, modules);
  // verifyModule returns true when the module is broken, so false is the good result.
  EXPECT_FALSE(llvm::verifyModule(module, &llvm::errs()));
}

TEST(TargetTraits, ArchitectureTablesEndWithTheirAliases) {
  // Counts back from the end: with the 22 nvptx rows, 0 gives index 21 and 1 gives index 20.
  // fromEnd must be less than the number of rows, or the unsigned subtraction wraps around.
  auto last = [](const TargetTraits *traits, size_t fromEnd) {
    auto rows = traits->getSupportedArchitectures();
    return rows[rows.size() - 1 - fromEnd];
  };
  EXPECT_EQ(last(getNVPTXTargetTraits(), 0).name, "nvidia:<arch>");
  EXPECT_EQ(last(getNVPTXTargetTraits(), 0).description, "(alias) e.g., nvidia:sm_90a, nvidia:80");
  EXPECT_EQ(last(getNVPTXTargetTraits(), 1).name, "cuda");
  EXPECT_EQ(last(getAMDGPUTargetTraits(), 0).name, "amdgpu:<arch>");
  EXPECT_EQ(getAMDGPUTargetTraits()->getSupportedArchitectures().front().name, "gfx90a");
  EXPECT_EQ(getMetalTargetTraits()->getSupportedArchitectures().front().description, "Apple M1");
  EXPECT_EQ(getNVPTXTargetTraits()->getSupportedArchitectures()[9].name, "sm_90a");
}

// Which target accepts which triple: the back end's getBackendFor and the
// traits' getTraitsFor agree, and only the matching entry answers.
TEST(TargetSelection, EachTripleHasOneBuiltInTarget) {
  // The near misses mark the limits of the metal match: a bare "air64" is not enough, and "xair64"
  // fails although it contains the name. The riscv64 row also needs the plugin entries to decline,
  // so this test expects no plug-in that accepts it.
  const struct {
    const char *triple;
    const char *target; // empty: none
  } rows[] = {
      {"x86_64-unknown-linux-gnu", "host"},
      {"aarch64-unknown-linux-gnu", "host"},
      {"i686-pc-linux-gnu", "host"},
      {"armv7-unknown-linux-gnueabihf", "host"},
      {"aarch64_be-unknown-linux-gnu", "host"},
      {"nvptx64-nvidia-cuda", "nvptx"},
      {"nvptx-nvidia-cuda", "nvptx"},
      {"amdgcn-amd-amdhsa", "amdgpu"},
      {"air64-apple-macosx14.0.0", "metal"},
      {"air64", ""},
      {"xair64-apple-macosx", ""},
      {"riscv64-unknown-linux-gnu", ""},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.triple);
    llvm::Triple triple(row.triple);
    // Collects every answer instead of stopping at the first, so a second entry accepting the same
    // triple would show up as an extra element.
    std::vector<std::string> backends, traits;
    for (const auto &backend : getTargetBackendRegistry()) {
      TargetBackend *answer = backend->getBackendFor(triple);
      if (answer) {
        // A built-in entry answers with itself, not with some other object of the same name.
        EXPECT_EQ(answer, backend.get());
        backends.push_back(answer->getName().str());
      }
      EXPECT_EQ(backend->supportsTarget(triple), answer != nullptr);
    }
    for (const auto &entry : getTargetTraitsRegistry())
      if (const TargetTraits *answer = entry->getTraitsFor(triple))
        traits.push_back(answer->getName().str());
    std::vector<std::string> expected;
    if (*row.target)
      expected.push_back(row.target);
    EXPECT_EQ(backends, expected);
    EXPECT_EQ(traits, expected);
  }
}

TEST(TargetTraits, DefaultCPUAndLLVMTriples) {
  const TargetTraits *host = getHostTargetTraits();
  EXPECT_EQ(host->getDefaultCPU(llvm::Triple("aarch64-unknown-linux-gnu")), "");
  EXPECT_EQ(host->getDefaultCPU(llvm::Triple("x86_64-unknown-linux-gnu")), "");
  // Compared with LLVM's own ARM table instead of a fixed name. The next line rules out that the
  // two agree only because both are empty.
  EXPECT_EQ(host->getDefaultCPU(llvm::Triple("armv7-unknown-linux-gnueabihf")), llvm::ARM::getDefaultCPU("armv7"));
  EXPECT_FALSE(host->getDefaultCPU(llvm::Triple("armv7-unknown-linux-gnueabihf")).empty());

  const TargetTraits *metal = getMetalTargetTraits();
  // A plain text replacement of the first "air64", wherever it stands: "x-air64-apple" changes in
  // the middle, and "air64-air64" changes only once, to "arm64-air64". Text without it is returned
  // as it was.
  EXPECT_EQ(metal->getLLVMTargetTriple("air64-apple-macosx14.0.0"), "arm64-apple-macosx14.0.0");
  EXPECT_EQ(metal->getLLVMTargetTriple("x-air64-apple"), "x-arm64-apple");
  EXPECT_EQ(metal->getLLVMTargetTriple("air64-air64"), "arm64-air64");
  EXPECT_EQ(metal->getLLVMTargetTriple("nvptx64-nvidia-cuda"), "nvptx64-nvidia-cuda");

  // This test is stricter than the replacement above: a bare "air64" does not count as an AIR
  // triple, and neither does the arm64 form that the replacement produces.
  EXPECT_TRUE(isAIRTriple(llvm::Triple("air64-apple-macosx")));
  EXPECT_FALSE(isAIRTriple(llvm::Triple("air64")));
  EXPECT_FALSE(isAIRTriple(llvm::Triple("arm64-apple-macosx")));
}

} // namespace
