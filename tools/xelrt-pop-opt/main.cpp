//===- tools/xelrt-pop-opt/main.cpp - Test driver of the POP lowerings ----===//
//
// MLIR's opt driver with the LLVM dialect, the kernel compiler's dialects and
// the passes that drive libXELRT's target lowerings, so each lowering can be
// checked end to end with FileCheck, mlir-translate and opt.
//
//===----------------------------------------------------------------------===//
#include "tools/xelrt-pop-opt/Passes.h"

#include "platform/plix/Registration.h"

#include "mlir/Dialect/LLVMIR/LLVMDialect.h"
#include "mlir/IR/DialectRegistry.h"
#include "mlir/Tools/mlir-opt/MlirOptMain.h"

int main(int argc, char **argv) {
  mlir::DialectRegistry registry;
  registry.insert<mlir::LLVM::LLVMDialect>();
  Q::PLIX::registerCompilerDialects(registry);
  Q::PLIX::tools::registerLowerPOPPass();
  Q::PLIX::tools::registerElementsPasses();
  return mlir::asMainReturnCode(mlir::MlirOptMain(argc, argv, "libXELRT POP lowering driver\n", registry));
}
