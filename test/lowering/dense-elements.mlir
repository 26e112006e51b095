// Constants rebuilt as raw little-endian bytes (one element for a splat),
// turned back into builtin dense attributes from those bytes, pass MLIR's own
// verifier and translate to the expected LLVM constants.
// RUN: xelrt-pop-opt %s --xelrt-test-build-elements | FileCheck %s --check-prefix=BYTES
// RUN: xelrt-pop-opt %s --xelrt-test-build-elements | xelrt-pop-opt --xelrt-materialize-elements | mlir-opt | mlir-translate --mlir-to-llvmir | FileCheck %s
// RUN: xelrt-pop-opt %s --xelrt-test-build-elements | xelrt-pop-opt --xelrt-materialize-elements | mlir-translate --mlir-to-llvmir | opt -passes=verify -S | FileCheck %s

// BYTES: #q.elements<vector<4xf16>, "003C00C00038FF7B">
// BYTES: #q.elements<vector<4xbf16>, "803F00C0003F4040">
// BYTES: #q.elements<vector<4xf32>, "00002040">
// BYTES: #q.elements<vector<3xi16>, "0100FFFF0700">
// BYTES: #q.elements<vector<2xf64>, "000000000000F03F000000000000F0BF">

// CHECK-LABEL: define <4 x half> @halves()
// CHECK: ret <4 x half> <half 0xH3C00, half 0xHC000, half 0xH3800, half 0xH7BFF>
llvm.func @halves() -> vector<4xf16> {
  %0 = llvm.mlir.constant(dense<[1.0, -2.0, 0.5, 65504.0]> : vector<4xf16>) : vector<4xf16>
  llvm.return %0 : vector<4xf16>
}

// CHECK-LABEL: define <4 x bfloat> @bfloats()
// CHECK: ret <4 x bfloat> <bfloat 0xR3F80, bfloat 0xRC000, bfloat 0xR3F00, bfloat 0xR4040>
llvm.func @bfloats() -> vector<4xbf16> {
  %0 = llvm.mlir.constant(dense<[1.0, -2.0, 0.5, 3.0]> : vector<4xbf16>) : vector<4xbf16>
  llvm.return %0 : vector<4xbf16>
}

// CHECK-LABEL: define <4 x float> @splat()
// CHECK: ret <4 x float> splat (float 2.500000e+00)
llvm.func @splat() -> vector<4xf32> {
  %0 = llvm.mlir.constant(dense<2.5> : vector<4xf32>) : vector<4xf32>
  llvm.return %0 : vector<4xf32>
}

// CHECK-LABEL: define <3 x i16> @integers()
// CHECK: ret <3 x i16> <i16 1, i16 -1, i16 7>
llvm.func @integers() -> vector<3xi16> {
  %0 = llvm.mlir.constant(dense<[1, -1, 7]> : vector<3xi16>) : vector<3xi16>
  llvm.return %0 : vector<3xi16>
}

// CHECK-LABEL: define <2 x double> @doubles()
// CHECK: ret <2 x double> <double 1.000000e+00, double -1.000000e+00>
llvm.func @doubles() -> vector<2xf64> {
  %0 = llvm.mlir.constant(dense<[1.0, -1.0]> : vector<2xf64>) : vector<2xf64>
  llvm.return %0 : vector<2xf64>
}
