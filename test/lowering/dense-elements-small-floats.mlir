// Formats LLVM IR has no type for take one byte per element (1.0 is 0x38 and
// 448 is 0x7E in f8E4M3FN; 1.0 is 0x3C in f8E5M2); the bytes read back as
// the same values through MLIR's own dense attributes.
// RUN: xelrt-pop-opt %s --xelrt-test-build-elements | FileCheck %s --check-prefix=BYTES
// RUN: xelrt-pop-opt %s --xelrt-test-build-elements | xelrt-pop-opt --xelrt-materialize-elements | mlir-opt | FileCheck %s

// BYTES: #q.elements<vector<2xf8E4M3FN>, "387E">
// BYTES: #q.elements<vector<3xf8E5M2>, "3C">
// CHECK: dense<[1.000000e+00, 4.480000e+02]> : vector<2xf8E4M3FN>
// CHECK: dense<1.000000e+00> : vector<3xf8E5M2>
llvm.func @fp8() {
  %0 = llvm.mlir.constant(dense<[1.0, 448.0]> : vector<2xf8E4M3FN>) : vector<2xf8E4M3FN>
  %1 = llvm.mlir.constant(dense<1.0> : vector<3xf8E5M2>) : vector<3xf8E5M2>
  llvm.return
}
