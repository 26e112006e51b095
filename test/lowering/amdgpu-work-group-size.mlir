// The ROCDL flat work-group size becomes the string the AMDGPU back end
// reads; a malformed one is an error on the function.
// RUN: xelrt-pop-opt %s -split-input-file -verify-diagnostics --pass-pipeline='builtin.module(xelrt-lower-pop{triple=amdgcn-amd-amdhsa cpu=gfx942})' | FileCheck %s

// CHECK-LABEL: llvm.func @single()
// CHECK-SAME: rocdl.flat_work_group_size = "1, 256"
llvm.func @single() attributes {rocdl.flat_work_group_size = 256 : i64} {
  llvm.return
}

// CHECK-LABEL: llvm.func @pair()
// CHECK-SAME: rocdl.flat_work_group_size = "64, 128"
// CHECK-SAME: rocdl.reqd_work_group_size = array<i32: 64, 1, 1>
llvm.func @pair() attributes {rocdl.flat_work_group_size = #pop.array<[64 : i64, #pop.int<32, 128, si32>]>, rocdl.reqd_work_group_size = array<i32: 64, 1, 1>} {
  llvm.return
}

// Unsigned bounds are their unsigned values.
// CHECK-LABEL: llvm.func @unsigned()
// CHECK-SAME: rocdl.flat_work_group_size = "128, 40000"
llvm.func @unsigned() attributes {rocdl.flat_work_group_size = #pop.array<[128 : ui8, 40000 : ui16]>} {
  llvm.return
}

// CHECK-LABEL: llvm.func @unsigned_single()
// CHECK-SAME: rocdl.flat_work_group_size = "1, 200"
llvm.func @unsigned_single() attributes {rocdl.flat_work_group_size = 200 : ui8} {
  llvm.return
}

// -----

// expected-error @below {{unsupported `rocdl.flat_work_group_size`: ArrayAttr must contain exactly one or two values}}
llvm.func @three() attributes {rocdl.flat_work_group_size = #pop.array<[1 : i64, 2 : i64, 3 : i64]>} {
  llvm.return
}

// -----

// expected-error @below {{unsupported `rocdl.flat_work_group_size`: attribute type must be either an ArrayAttr of 1 or 2 elements or an IntegerAttr}}
llvm.func @text() attributes {rocdl.flat_work_group_size = "256"} {
  llvm.return
}
