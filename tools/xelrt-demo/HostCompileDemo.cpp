//===- tools/xelrt-demo/HostCompileDemo.cpp - Compile for the host --------===//
#include "tools/xelrt-demo/HostCompileDemo.h"

#include "PLIX/backends/CodeGenRequest.h"
#include "PLIX/backends/TargetBackend.h"

#include "mlir/IR/Location.h"
#include "mlir/IR/MLIRContext.h"

#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/LegacyPassManager.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/Verifier.h"
#include "llvm/MC/TargetRegistry.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/Path.h"
#include "llvm/Support/Program.h"
#include "llvm/Support/TargetSelect.h"
#include "llvm/Support/raw_ostream.h"
#include "llvm/Target/TargetMachine.h"
#include "llvm/TargetParser/Host.h"
#include "llvm/TargetParser/Triple.h"

#include <optional>

using namespace Q;
using namespace Q::PLIX;

/// int64_t xelrt_sum_of_squares(int64_t n): 1*1 + 2*2 + ... + n*n.
static void buildSumOfSquares(llvm::Module &module, const TargetBackend &backend, const TargetBackendOptions &options) {
  llvm::LLVMContext &context = module.getContext();
  llvm::Type *i64 = llvm::Type::getInt64Ty(context);
  auto *function = llvm::Function::Create(llvm::FunctionType::get(i64, {i64}, false), llvm::Function::ExternalLinkage,
                                          "xelrt_sum_of_squares", module);
  // The number from getFramePointerKind picks the string directly, so the order here must follow
  // that numbering, and a kind above 2 has no entry.
  static const char *const FramePointer[] = {"none", "non-leaf", "all"};
  function->addFnAttr("frame-pointer", FramePointer[backend.getFramePointerKind(options)]);
  backend.addTargetFunctionAttributes(*function);

  auto *entry = llvm::BasicBlock::Create(context, "entry", function);
  auto *loop = llvm::BasicBlock::Create(context, "loop", function);
  auto *done = llvm::BasicBlock::Create(context, "done", function);
  llvm::IRBuilder<> builder(entry);
  llvm::Value *n = function->getArg(0);
  // The comparison is signed, so zero and negative n skip the loop and return 0. The loop tests at
  // its bottom and would otherwise add 1*1 even for n = 0.
  builder.CreateCondBr(builder.CreateICmpSGT(n, builder.getInt64(0)), loop, done);

  builder.SetInsertPoint(loop);
  // Here i is the last number already added, not the one being added; the body works on next = i +
  // 1. For n = 3, next runs 1, 2, 3 and total runs 1, 5, 14.
  llvm::PHINode *i = builder.CreatePHI(i64, 2, "i");
  llvm::PHINode *sum = builder.CreatePHI(i64, 2, "sum");
  llvm::Value *next = builder.CreateAdd(i, builder.getInt64(1));
  llvm::Value *total = builder.CreateAdd(sum, builder.CreateMul(next, next));
  // The edges are filled in only now because next and total are made after the phis that take
  // them. Each phi needs one value per predecessor: 0 from entry and the updated value from the
  // loop itself.
  i->addIncoming(builder.getInt64(0), entry);
  sum->addIncoming(builder.getInt64(0), entry);
  i->addIncoming(next, loop);
  sum->addIncoming(total, loop);
  builder.CreateCondBr(builder.CreateICmpSLT(next, n), loop, done);

  builder.SetInsertPoint(done);
  // The done block is reached from two places, so the result depends on the edge taken: 0 straight
  // from entry, or the last total from the loop.
  llvm::PHINode *result = builder.CreatePHI(i64, 2, "result");
  result->addIncoming(builder.getInt64(0), entry);
  result->addIncoming(total, loop);
  builder.CreateRet(result);
}

// The name and signature declared here must match what buildSumOfSquares makes, since a C link
// matches by name alone and would not notice a different type. The program should print 385.
static constexpr const char *Caller = R"(#include <stdint.h>
#include <stdio.h>
int64_t xelrt_sum_of_squares(int64_t n);
int main(void) {
  printf("sum of squares 1..10 = %lld\n", (long long)xelrt_sum_of_squares(10));
  return 0;
}
)";

// Any folder from an earlier call is removed first, as path can remember only one.
std::error_code ScratchDirectory::create(llvm::StringRef prefix) {
  remove();
  return llvm::sys::fs::createUniqueDirectory(prefix, path);
}

// An empty path means no folder is owned. Clearing it afterwards makes a second call harmless,
// which matters because both create and the destructor come through here.
void ScratchDirectory::remove() {
  if (!path.empty())
    llvm::sys::fs::remove_directories(path);
  path.clear();
}

// Returns true only when the whole text reached the file; otherwise the reason has already been
// printed to out.
static bool writeFile(const std::string &path, llvm::StringRef bytes, llvm::raw_ostream &out) {
  std::error_code ec;
  llvm::raw_fd_ostream file(path, ec, llvm::sys::fs::OF_None);
  if (!ec) {
    file << bytes;
    // Output is buffered, so a failure such as a full disk may show only once close flushes it.
    // The error is therefore read after closing.
    file.close();
    ec = file.error();
    // A raw_fd_ostream destroyed with an error still pending ends the process, so the error is
    // copied to ec and then cleared.
    file.clear_error();
  }
  if (ec)
    out << "error: cannot write " << path << ": " << ec.message() << "\n";
  return !ec;
}

Result<DemoTarget> makeDemoTarget(const llvm::Triple &triple, llvm::StringRef cpu) {
  DemoTarget made;
  // Each registered back end is asked in turn, and the first that returns one for the triple wins.
  for (const std::unique_ptr<TargetBackend> &entry : getTargetBackendRegistry())
    if ((made.backend = entry->getBackendFor(triple)))
      break;
  if (!made.backend)
    return makeErrorMessage("no back end for " + triple.str());
  std::string error;
  const llvm::Target *target = llvm::TargetRegistry::lookupTarget(triple, error);
  if (!target)
    return makeErrorMessage(error);
  // The empty string asks for no features beyond those the CPU name implies. Position-independent
  // code lets the system compiler link the object into a position-independent executable, a common
  // default.
  made.machine.reset(target->createTargetMachine(triple, cpu, "", llvm::TargetOptions(), llvm::Reloc::PIC_));
  if (!made.machine)
    return makeErrorMessage("no LLVM target machine for " + triple.str() + " " + cpu);
  return made;
}

Result<void> emitWithTargetMachine(llvm::TargetMachine &machine, llvm::Module &module, BinaryBufferOStream &out,
                                   llvm::CodeGenFileType fileType) {
  llvm::legacy::PassManager passes;
  // This call returns true when the target cannot produce the file type, the reverse of the usual
  // sense.
  if (machine.addPassesToEmitFile(passes, out, nullptr, fileType))
    return Result<void>::error("the target cannot emit this file type");
  passes.run(module);
  return Result<void>::success();
}

int runHostCompileDemo(llvm::raw_ostream &out) {
  // Registration has to come before makeDemoTarget, whose lookup finds only targets already
  // registered.
  llvm::InitializeNativeTarget();
  llvm::InitializeNativeTargetAsmPrinter();

  llvm::Triple triple(llvm::sys::getDefaultTargetTriple());
  Result<DemoTarget> demoTarget = makeDemoTarget(triple, llvm::sys::getHostCPUName());
  if (!demoTarget) {
    out << "error: " << demoTarget.errorText() << "\n";
    return 1;
  }
  TargetBackend *backend = demoTarget->backend;
  std::unique_ptr<llvm::TargetMachine> &machine = demoTarget->machine;
  out << "Compiling for " << triple.str() << " with the '" << backend->getName() << "' back end\n";

  TargetBackendOptions options;
  options.optLevel = 2;
  options.triple = triple.str();
  options.cpu = llvm::sys::getHostCPUName().str();

  llvm::LLVMContext context;
  llvm::Module module("demo", context);
  module.setTargetTriple(triple);
  // The layout comes from the same machine that will generate the code, so sizes and alignments in
  // the IR agree with it.
  module.setDataLayout(machine->createDataLayout());
  buildSumOfSquares(module, *backend, options);
  // verifyModule returns true for a broken module and has then written the details to stderr.
  if (llvm::verifyModule(module, &llvm::errs()))
    return 1;

  ScratchDirectory scratch;
  if (std::error_code ec = scratch.create("xelrt-demo")) {
    out << "error: cannot create a scratch directory: " << ec.message() << "\n";
    return 1;
  }

  auto emitCode = [&](llvm::Module &m, BinaryBufferOStream &stream, llvm::CodeGenFileType fileType) {
    return emitWithTargetMachine(*machine, m, stream, fileType);
  };
  std::string objectPath;
  // Called with the finished object: saves it for the link step, then hands the same buffer back
  // to the back end. objectPath is set nowhere else, so linking depends on this having run during
  // emitObject.
  auto onObject = [&](BinaryBufferRef &&object, llvm::StringRef name) -> Result<BinaryBufferRef> {
    objectPath = scratch.file((name + ".o").str());
    if (!writeFile(objectPath, object->bytes(), out))
      return Result<BinaryBufferRef>::error("cannot keep the object");
    out << "Object " << name << ": " << object->size() << " bytes\n";
    return std::move(object);
  };
  mlir::MLIRContext mlirContext;
  CodeGenRequest request(&options, machine.get(), mlir::FileLineColLoc::get(&mlirContext, "demo/sum.vexa", 1, 1), 0);
  request.emitCode = emitCode;
  request.onObject = onObject;
  Result<BinaryBufferRef> object = backend->emitObject(module, request);
  if (!object) {
    out << "error: " << object.errorText() << "\n";
    return 1;
  }

  std::string callerPath = scratch.file("main.c");
  std::string programPath = scratch.file("demo");
  std::string outputPath = scratch.file("output");
  if (!writeFile(callerPath, Caller, out))
    return 1;
  llvm::ErrorOr<std::string> compiler = llvm::sys::findProgramByName("cc");
  if (!compiler) {
    out << "error: no system C compiler (cc) to link the object with\n";
    return 1;
  }
  // The entries are stdin, stdout and stderr. The first is inherited, while the other two name one
  // file, so normal output and error messages end up together in it.
  std::optional<llvm::StringRef> redirects[] = {std::nullopt, llvm::StringRef(outputPath), llvm::StringRef(outputPath)};
  // The first argument is the program's own name, as in argv[0]; the real arguments follow it.
  llvm::StringRef linkArgs[] = {*compiler, callerPath, objectPath, "-o", programPath};
  // The limit is 60 seconds. A negative code means the compiler could not be started, crashed or
  // timed out, so any nonzero value counts as failure.
  if (int code = llvm::sys::ExecuteAndWait(*compiler, linkArgs, std::nullopt, redirects, 60)) {
    auto log = llvm::MemoryBuffer::getFile(outputPath);
    out << "error: linking failed (" << code << ")\n" << (log ? (*log)->getBuffer() : "") << "\n";
    return 1;
  }
  llvm::StringRef runArgs[] = {programPath};
  // The same redirects are used again, so the program's output replaces whatever the linker wrote;
  // the linker's log must be read before this.
  int code = llvm::sys::ExecuteAndWait(programPath, runArgs, std::nullopt, redirects, 60);
  auto printed = llvm::MemoryBuffer::getFile(outputPath);
  out << "Linked with a C caller and ran it (exit code " << code << "):\n  "
      << (printed ? (*printed)->getBuffer() : "");
  // Crashes and timeouts give negative codes, so everything but 0 is folded into 1.
  return code == 0 ? 0 : 1;
}
