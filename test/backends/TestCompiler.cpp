//===- test/backends/TestCompiler.cpp - A compiler driving the back ends --===//
#include "TestCompiler.h"

#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/LegacyPassManager.h"
#include "llvm/IR/Verifier.h"
#include "llvm/MC/TargetRegistry.h"
#include "llvm/Support/TargetSelect.h"
#include "llvm/TargetParser/Triple.h"

namespace Q::PLIX::testing {

// Turns a target triple into a working compiler for tests. TestCompiler::create registers LLVM's
// targets, picks a back end, builds a target machine and stores a callback that leads back to
// emitCode. createModule stamps modules with that machine's triple and layout, addMultiplyAdd
// fills them, and makeRequest passes out pointers into the compiler, which must therefore outlive
// its requests. Registration sits in a function-local static, so it runs once per process however
// many compilers are created.
static void initialiseTargets() {
  static const bool Done = [] {
    llvm::InitializeAllTargetInfos();
    llvm::InitializeAllTargets();
    llvm::InitializeAllTargetMCs();
    llvm::InitializeAllAsmPrinters();
    return true;
  }();
  (void)Done;
}

// Registry order decides between back ends that accept the same triple. The pointer returned is
// what getBackendFor answers, which need not be the entry asked, and the caller does not own it.
TargetBackend *selectBackend(llvm::StringRef tripleText) {
  llvm::Triple triple(tripleText);
  for (const std::unique_ptr<TargetBackend> &entry : getTargetBackendRegistry())
    if (TargetBackend *backend = entry->getBackendFor(triple))
      return backend;
  return nullptr;
}

Result<std::unique_ptr<TestCompiler>> TestCompiler::create(llvm::StringRef tripleText, llvm::StringRef cpu,
                                                           llvm::StringRef features) {
  // Must precede lookupTarget, which finds only registered targets.
  initialiseTargets();
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<TestCompiler> compiler(new TestCompiler());
  compiler->chosen = selectBackend(tripleText);
  if (!compiler->chosen)
    return makeErrorMessage("no back end for " + tripleText);

  llvm::Triple triple(tripleText);
  std::string error;
  const llvm::Target *target = llvm::TargetRegistry::lookupTarget(triple, error);
  if (!target)
    return makeErrorMessage(error);
  llvm::TargetOptions targetOptions;
  compiler->machine.reset(target->createTargetMachine(triple, cpu, features, targetOptions, llvm::Reloc::PIC_,
                                                      std::nullopt, llvm::CodeGenOptLevel::Default));
  if (!compiler->machine)
    return makeErrorMessage("no target machine for " + tripleText);

  // The callback captures the heap object's address, which stays the same when the unique_ptr
  // moves to the caller.
  TestCompiler *self = compiler.get();
  compiler->emitCodeCallback = [self](llvm::Module &module, BinaryBufferOStream &out, llvm::CodeGenFileType fileType) {
    return self->emitCode(module, out, fileType);
  };

  TargetBackendOptions &options = compiler->opts;
  // Level 2 matches the CodeGenOptLevel::Default given to the machine above; keep the two in step.
  options.optLevel = 2;
  options.triple = tripleText.str();
  options.cpu = cpu.str();
  options.features = features.str();
  return compiler;
}

std::unique_ptr<llvm::Module> TestCompiler::createModule(llvm::StringRef name) {
  auto module = std::make_unique<llvm::Module>(name, llvmContext);
  module->setTargetTriple(machine->getTargetTriple());
  module->setDataLayout(machine->createDataLayout());
  return module;
}

Result<void> TestCompiler::emitCode(llvm::Module &module, BinaryBufferOStream &out, llvm::CodeGenFileType fileType) {
  // verifyModule answers true for a broken module and prints the reasons to stderr.
  if (llvm::verifyModule(module, &llvm::errs()))
    return makeErrorMessage("the module does not verify");
  llvm::legacy::PassManager passes;
  // Also true on failure. Nothing has been generated yet: this only queues passes, and run does
  // the work.
  if (machine->addPassesToEmitFile(passes, out, nullptr, fileType))
    return makeErrorMessage("the target cannot emit this file type");
  passes.run(module);
  return Result<void>::success();
}

CodeGenRequest TestCompiler::makeRequest(mlir::Location location, uint64_t objectNumber, OnObjectFn onObject) {
  CodeGenRequest request{&opts, machine.get(), location, objectNumber};
  request.emitCode = emitCodeCallback;
  request.onObject = onObject;
  return request;
}

llvm::Function *addMultiplyAdd(llvm::Module &module, const TargetBackend &backend, const TargetBackendOptions &options,
                               llvm::StringRef name) {
  llvm::LLVMContext &context = module.getContext();
  llvm::Type *i32 = llvm::Type::getInt32Ty(context);
  auto *type = llvm::FunctionType::get(i32, {i32, i32}, false);
  auto *function = llvm::Function::Create(type, llvm::Function::ExternalLinkage, name, module);
  static const char *const FramePointer[] = {"none", "non-leaf", "all"};
  // The kind is used directly as an index, so 1 selects "non-leaf"; the table covers 0 to 2.
  function->addFnAttr("frame-pointer", FramePointer[backend.getFramePointerKind(options)]);
  backend.addTargetFunctionAttributes(*function);

  llvm::IRBuilder<> builder(llvm::BasicBlock::Create(context, "entry", function));
  llvm::Value *product = builder.CreateMul(function->getArg(0), function->getArg(1));
  // For arguments 3 and 4 the function returns 12 + 7 = 19. Neither operation carries a no-wrap
  // flag, so overflow wraps.
  builder.CreateRet(builder.CreateAdd(product, builder.getInt32(7)));
  return function;
}

} // namespace Q::PLIX::testing
