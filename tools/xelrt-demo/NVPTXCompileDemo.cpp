//===- tools/xelrt-demo/NVPTXCompileDemo.cpp - A kernel to a cubin --------===//
#include "tools/xelrt-demo/NVPTXCompileDemo.h"
#include "tools/xelrt-demo/HostCompileDemo.h"

#include "PLIX/backends/CodeGenRequest.h"
#include "PLIX/backends/TargetBackend.h"
#include "TAVRIK/lib/Driver/DeviceContext/GPU/GPULibraryLoader.h"

#include "mlir/IR/Location.h"
#include "mlir/IR/MLIRContext.h"

#include "llvm/BinaryFormat/ELF.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/IntrinsicsNVPTX.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/Verifier.h"
#include "llvm/Support/Program.h"
#include "llvm/Support/TargetSelect.h"
#include "llvm/Support/raw_ostream.h"
#include "llvm/Target/TargetMachine.h"
#include "llvm/TargetParser/Triple.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unistd.h>

using namespace Q;
using namespace Q::PLIX;

static constexpr const char *ToolkitPtxas = "/usr/local/cuda/bin/ptxas";
// Used for both the target machine and the back end's options, which must name the same GPU
// architecture.
static constexpr const char *Architecture = "sm_80";

std::string findPtxas() {
  // A variable that is set but empty counts as unset. A configured path is returned without
  // checking that it exists, so a wrong one shows up only when the compile fails.
  if (const char *configured = std::getenv("VORLANT_NVPTX_COMPILER_PATH"); configured && *configured)
    return configured;
  if (::access(ToolkitPtxas, X_OK) == 0)
    return ToolkitPtxas;
  if (llvm::ErrorOr<std::string> found = llvm::sys::findProgramByName("ptxas"))
    return *found;
  return {};
}

/// void xelrt_scale(float addrspace(1)* data, float factor):
/// data[threadIdx.x] *= factor.
static void buildScaleKernel(llvm::Module &module, const TargetBackend &backend) {
  llvm::LLVMContext &context = module.getContext();
  llvm::Type *f32 = llvm::Type::getFloatTy(context);
  // Address space 1 is global device memory on NVPTX, where a buffer passed to a kernel lives.
  llvm::Type *global = llvm::PointerType::get(context, 1);
  auto *kernel = llvm::Function::Create(llvm::FunctionType::get(llvm::Type::getVoidTy(context), {global, f32}, false),
                                        llvm::Function::ExternalLinkage, "xelrt_scale", module);
  // This calling convention makes the function a PTX entry point that a host can launch, rather
  // than a function callable only from device code.
  kernel->setCallingConv(llvm::CallingConv::PTX_Kernel);
  backend.addTargetFunctionAttributes(*kernel);
  llvm::IRBuilder<> builder(llvm::BasicBlock::Create(context, "entry", kernel));
  llvm::Value *thread = builder.CreateIntrinsic(llvm::Intrinsic::nvvm_read_ptx_sreg_tid_x, {});
  // The thread index is an unsigned 32-bit value, so it is zero-extended to 64 bits; sign
  // extension could turn a large index into a negative offset.
  llvm::Value *element = builder.CreateGEP(f32, kernel->getArg(0), builder.CreateZExt(thread, builder.getInt64Ty()));
  llvm::Value *scaled = builder.CreateFMul(builder.CreateLoad(f32, element), kernel->getArg(1));
  builder.CreateStore(scaled, element);
  builder.CreateRetVoid();
}

int runNVPTXCompileDemo(llvm::raw_ostream &out, const std::string &ptxas) {
  // Having no ptxas is a skip and not a failure: returning 0 lets main go on to its next demo.
  if (ptxas.empty()) {
    out << "skipped: no ptxas (set VORLANT_NVPTX_COMPILER_PATH or install the CUDA toolkit at " << ToolkitPtxas
        << ")\n";
    return 0;
  }
  // The native-target initialisers cover only the host, so the NVPTX parts are registered by name,
  // before makeDemoTarget looks the target up.
  LLVMInitializeNVPTXTargetInfo();
  LLVMInitializeNVPTXTarget();
  LLVMInitializeNVPTXTargetMC();
  LLVMInitializeNVPTXAsmPrinter();

  llvm::Triple triple("nvptx64-nvidia-cuda");
  Result<DemoTarget> demoTarget = makeDemoTarget(triple, Architecture);
  if (!demoTarget) {
    out << "error: " << demoTarget.errorText() << "\n";
    return 1;
  }
  TargetBackend *backend = demoTarget->backend;
  std::unique_ptr<llvm::TargetMachine> &machine = demoTarget->machine;

  llvm::LLVMContext context;
  llvm::Module module("demo", context);
  module.setTargetTriple(triple);
  module.setDataLayout(machine->createDataLayout());
  buildScaleKernel(module, *backend);
  if (llvm::verifyModule(module, &llvm::errs()))
    return 1;

  // The CUDA compilation device runs the ptxas this names.
  {
    // The environment belongs to the whole process, so the change is made under the exclusive side
    // of the driver's lock. The block ends before emitObject, so the lock is not held while the
    // kernel compiles.
    std::unique_lock<std::shared_mutex> lock(Driver::environmentLock());
    ::setenv("VORLANT_NVPTX_COMPILER_PATH", ptxas.c_str(), 1);
  }
  TargetBackendOptions options;
  options.optLevel = 2;
  options.triple = triple.str();
  options.cpu = Architecture;
  auto emitCode = [&](llvm::Module &m, BinaryBufferOStream &stream, llvm::CodeGenFileType fileType) {
    return emitWithTargetMachine(*machine, m, stream, fileType);
  };
  mlir::MLIRContext mlirContext;
  CodeGenRequest request(&options, machine.get(), mlir::FileLineColLoc::get(&mlirContext, "demo/scale.vexa", 1, 1));
  request.emitCode = emitCode;
  // Unlike the host demo, no onObject hook is set: the cubin is inspected in memory and never
  // saved by this function.
  Result<BinaryBufferRef> cubin = backend->emitObject(module, request);
  if (!cubin) {
    out << "error: " << cubin.errorText() << "\n";
    return 1;
  }

  // The ELF header names the machine; its flags hold the SM number.
  const BinaryBuffer &bytes = **cubin;
  // Both start at zero so that a buffer too short for an ELF header falls through to the machine
  // check and is reported there, without reading past its end.
  uint16_t machineCode = 0;
  uint32_t flags = 0;
  if (bytes.size() >= sizeof(llvm::ELF::Elf64_Ehdr)) {
    // Copying the bytes avoids reading a field through a pointer that may not be aligned for its
    // type.
    std::memcpy(&machineCode, bytes.data() + offsetof(llvm::ELF::Elf64_Ehdr, e_machine), sizeof machineCode);
    std::memcpy(&flags, bytes.data() + offsetof(llvm::ELF::Elf64_Ehdr, e_flags), sizeof flags);
  }
  if (machineCode != llvm::ELF::EM_CUDA) {
    out << "error: the cubin is not an ELF file for NVIDIA CUDA\n";
    return 1;
  }
  // The number printed is read back from the cubin, not copied from Architecture, so it shows what
  // was really built. It is bits 8 to 15 of the flags: 0x5000 shifted right by 8 gives 0x50,
  // printed as sm_80.
  out << "Kernel xelrt_scale compiled by " << ptxas << " to a cubin of " << bytes.size() << " bytes for sm_"
      << ((flags >> 8) & 0xff) << "\n";
  return 0;
}
