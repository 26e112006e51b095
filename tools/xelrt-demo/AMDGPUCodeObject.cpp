//===- tools/xelrt-demo/AMDGPUCodeObject.cpp - The demo kernel for AMD GPUs -===//
//
// The kernel is built as LLVM IR, compiled in process by the library's AMDGPU
// back end, and linked by LLVM 22's ld.lld, as a kernel compiler using the
// library does: the library makes objects, and HIP loads only linked code
// objects, which no part of the library writes.
//
//===----------------------------------------------------------------------===//
#include "tools/xelrt-demo/AMDGPUCodeObject.h"
#include "tools/xelrt-demo/HostCompileDemo.h"

#include "PLIX/backends/CodeGenRequest.h"
#include "PLIX/backends/TargetBackend.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPU/ChildProcess.h"

#include "mlir/IR/Location.h"
#include "mlir/IR/MLIRContext.h"

#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/IntrinsicsAMDGPU.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/Verifier.h"
#include "llvm/Support/Errno.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/Program.h"
#include "llvm/Support/TargetSelect.h"
#include "llvm/Support/raw_ostream.h"
#include "llvm/Target/TargetMachine.h"
#include "llvm/TargetParser/Triple.h"

#include <chrono>
#include <fcntl.h>
#include <unistd.h>

using namespace Q;
using namespace Q::PLIX;

namespace {

constexpr const char *Llvm22Linker = "/usr/lib/llvm-22/bin/ld.lld";
/// Far more than linking one small kernel takes.
constexpr std::chrono::seconds LinkTimeLimit{60};
/// What of the linker's complaints the error keeps.
constexpr size_t LinkerMessageLimit = 4096;

/// void xelrt_demo_add(i32 addrspace(1)* data, i32 n): data[id] += addend
/// for each work item id below n, with addend a global of the module the
/// host sets before the launch.
void buildAddKernel(llvm::Module &module, const TargetBackend &backend) {
  llvm::LLVMContext &context = module.getContext();
  llvm::Type *i32 = llvm::Type::getInt32Ty(context);
  llvm::Type *global = llvm::PointerType::get(context, 1);
  // Externally initialised, so the code generator does not fold its zero.
  auto *addend = new llvm::GlobalVariable(module, i32, /*isConstant=*/false, llvm::GlobalValue::ExternalLinkage,
                                          llvm::ConstantInt::get(i32, 0), "addend", nullptr,
                                          llvm::GlobalValue::NotThreadLocal, /*AddressSpace=*/1,
                                          /*isExternallyInitialized=*/true);
  addend->setVisibility(llvm::GlobalValue::ProtectedVisibility);
  addend->setAlignment(llvm::Align(4));

  auto *kernel = llvm::Function::Create(llvm::FunctionType::get(llvm::Type::getVoidTy(context), {global, i32}, false),
                                        llvm::Function::ExternalLinkage, "xelrt_demo_add", module);
  kernel->setCallingConv(llvm::CallingConv::AMDGPU_KERNEL);
  backend.addTargetFunctionAttributes(*kernel);
  auto *entry = llvm::BasicBlock::Create(context, "entry", kernel);
  auto *body = llvm::BasicBlock::Create(context, "body", kernel);
  auto *done = llvm::BasicBlock::Create(context, "done", kernel);
  llvm::IRBuilder<> builder(entry);
  llvm::Value *item = builder.CreateIntrinsic(llvm::Intrinsic::amdgcn_workitem_id_x, {});
  builder.CreateCondBr(builder.CreateICmpULT(item, kernel->getArg(1)), body, done);
  builder.SetInsertPoint(body);
  llvm::Value *word = builder.CreateGEP(i32, kernel->getArg(0), builder.CreateZExt(item, builder.getInt64Ty()));
  builder.CreateStore(builder.CreateAdd(builder.CreateLoad(i32, word), builder.CreateLoad(i32, addend)), word);
  builder.CreateBr(done);
  builder.SetInsertPoint(done);
  builder.CreateRetVoid();
}

/// Writes \p bytes to the new file \p path (it must not exist yet).
bool writeNewFile(const std::string &path, llvm::StringRef bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  llvm::raw_fd_ostream out(fd, /*shouldClose=*/true);
  out << bytes;
  out.close();
  return !out.has_error();
}

/// The first line of the file at \p path, at most LinkerMessageLimit bytes.
std::string firstLineOf(const std::string &path) {
  llvm::ErrorOr<std::unique_ptr<llvm::MemoryBuffer>> text = llvm::MemoryBuffer::getFile(path);
  if (!text)
    return "";
  return (*text)->getBuffer().take_front(LinkerMessageLimit).split('\n').first.str();
}

/// Links \p object into a code object with \p linker and the back end's
/// linker arguments.
Result<std::string> link(const TargetBackend &backend, llvm::StringRef object, const std::string &linker) {
  ScratchDirectory scratch;
  if (std::error_code ec = scratch.create("xelrt-demo-amdgpu"))
    return makeErrorMessage("cannot make a temporary folder for the link: " + ec.message());
  std::string input = scratch.file("xelrt_demo_add.o"), output = scratch.file("xelrt_demo_add.hsaco"),
              messages = scratch.file("linker-messages.txt");
  if (!writeNewFile(input, object))
    return makeErrorMessage("cannot write the object to " + input);
  int messagesFd = ::open(messages.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (messagesFd < 0)
    return makeErrorMessage("cannot make " + messages);

  llvm::SmallVector<llvm::StringRef, 2> extra;
  backend.addLinkerArguments(extra);
  std::vector<std::string> argv = {linker, "-shared"};
  for (llvm::StringRef argument : extra)
    argv.push_back(argument.str());
  argv.insert(argv.end(), {input, "-o", output});
  Driver::ChildProcessOptions options;
  options.standardError = Driver::ChildOutput::descriptor(messagesFd);
  options.deadline = std::chrono::steady_clock::now() + LinkTimeLimit;
  Driver::ChildOutcome outcome = Driver::runChildProcess(linker, argv, options);
  ::close(messagesFd);

  switch (outcome.kind) {
  case Driver::ChildOutcome::Kind::Exited:
    if (outcome.exitCode == 0)
      break;
    return makeErrorMessage(linker + " failed (exit code " + llvm::Twine(outcome.exitCode) +
                            "): " + firstLineOf(messages));
  case Driver::ChildOutcome::Kind::TimedOut:
    return makeErrorMessage(linker + " did not finish within " + llvm::Twine(LinkTimeLimit.count()) + " seconds");
  case Driver::ChildOutcome::Kind::Signalled:
    return makeErrorMessage(linker + " was ended by signal " + llvm::Twine(outcome.signalNumber));
  default:
    return makeErrorMessage("cannot run " + linker + ": " + llvm::sys::StrError(outcome.error));
  }
  llvm::ErrorOr<std::unique_ptr<llvm::MemoryBuffer>> linked = llvm::MemoryBuffer::getFile(output);
  if (!linked)
    return makeErrorMessage("cannot read the code object " + output + ": " + linked.getError().message());
  return (*linked)->getBuffer().str();
}

} // namespace

std::string findAMDGPULinker() {
  if (::access(Llvm22Linker, X_OK) == 0)
    return Llvm22Linker;
  if (llvm::ErrorOr<std::string> found = llvm::sys::findProgramByName("ld.lld-22"))
    return *found;
  return {};
}

Result<std::string> buildAMDGPUDemoCodeObject(llvm::StringRef arch, const std::string &linker) {
  LLVMInitializeAMDGPUTargetInfo();
  LLVMInitializeAMDGPUTarget();
  LLVMInitializeAMDGPUTargetMC();
  LLVMInitializeAMDGPUAsmPrinter();

  llvm::Triple triple("amdgcn-amd-amdhsa");
  Result<DemoTarget> demoTarget = makeDemoTarget(triple, arch);
  if (!demoTarget)
    return demoTarget.takeError();
  TargetBackend *backend = demoTarget->backend;
  std::unique_ptr<llvm::TargetMachine> &machine = demoTarget->machine;

  llvm::LLVMContext context;
  llvm::Module module("xelrt_demo_add", context);
  module.setTargetTriple(triple);
  module.setDataLayout(machine->createDataLayout());
  buildAddKernel(module, *backend);
  std::string problems;
  llvm::raw_string_ostream verifierOut(problems);
  if (llvm::verifyModule(module, &verifierOut))
    return makeErrorMessage("the kernel does not verify: " + problems);

  TargetBackendOptions options;
  options.optLevel = 2;
  options.triple = triple.str();
  options.cpu = arch.str();
  mlir::MLIRContext mlirContext;
  mlir::Location location = mlir::FileLineColLoc::get(&mlirContext, "demo/add.vexa", 1, 1);
  if (Result<void> linked = backend->linkDeviceLibraries(location, module, options); !linked)
    return linked.takeError();

  auto emitCode = [&](llvm::Module &m, BinaryBufferOStream &stream, llvm::CodeGenFileType fileType) {
    return emitWithTargetMachine(*machine, m, stream, fileType);
  };
  auto keep = [](BinaryBufferRef &&object, llvm::StringRef) -> Result<BinaryBufferRef> { return std::move(object); };
  CodeGenRequest request(&options, machine.get(), location);
  request.emitCode = emitCode;
  request.onObject = keep;
  Result<BinaryBufferRef> object = backend->emitObject(module, request);
  if (!object)
    return object.takeError();
  return link(*backend, (*object)->bytes(), linker);
}
