// The POP work-group size becomes the AIR function attribute the Metal back
// end reads (the second value of a pair); other POP attributes and other
// dialects' stay. Kernels carry "metal.kernel"; a malformed size is an error
// on the function.
// RUN: xelrt-pop-opt %s -split-input-file -verify-diagnostics --pass-pipeline='builtin.module(xelrt-lower-pop{triple=air64-apple-macosx15.0.0})' | FileCheck %s

// CHECK-LABEL: llvm.func @single()
// CHECK-SAME: passthrough = {{\[\["air.max_work_group_size", "256"\], \["metal.kernel", "true"\]\]}}
llvm.func @single() attributes {plix.kernel, pop.air.max_work_group_size = 256 : i64} {
  llvm.return
}

// CHECK-LABEL: llvm.func @pair()
// CHECK-SAME: passthrough = {{\[\["air.max_work_group_size", "128"\]\]}}
llvm.func @pair() attributes {pop.air.max_work_group_size = #pop.array<[64 : i64, #pop.int<32, 128, si32>]>} {
  llvm.return
}

// CHECK-LABEL: llvm.func @one()
// CHECK-SAME: passthrough = {{\[\["air.max_work_group_size", "64"\]\]}}
llvm.func @one() attributes {pop.air.max_work_group_size = #pop.array<[64 : i64]>} {
  llvm.return
}

// CHECK-LABEL: llvm.func @negative()
// CHECK-SAME: passthrough = {{\[\["air.max_work_group_size", "-3"\]\]}}
llvm.func @negative() attributes {pop.air.max_work_group_size = -3 : i64} {
  llvm.return
}

// An unsigned size is its unsigned value.
// CHECK-LABEL: llvm.func @unsigned()
// CHECK-SAME: passthrough = {{\[\["air.max_work_group_size", "200"\]\]}}
llvm.func @unsigned() attributes {pop.air.max_work_group_size = 200 : ui8} {
  llvm.return
}

// CHECK-LABEL: llvm.func @unsigned_pair()
// CHECK-SAME: passthrough = {{\[\["air.max_work_group_size", "40000"\]\]}}
llvm.func @unsigned_pair() attributes {pop.air.max_work_group_size = #pop.array<[128 : ui8, 40000 : ui16]>} {
  llvm.return
}

// Not the attribute: a longer name, another dialect's.
// CHECK-LABEL: llvm.func @others()
// CHECK-SAME: pop.air.max_work_group_size_x = 8 : i64
// CHECK-SAME: rocdl.flat_work_group_size = 8 : i64
// CHECK-NOT: passthrough
llvm.func @others() attributes {pop.air.max_work_group_size_x = 8 : i64, rocdl.flat_work_group_size = 8 : i64} {
  llvm.return
}

// -----

// expected-error @below {{unsupported `"pop.air.max_work_group_size"`: attribute type must be either an ArrayAttr of 1 or 2 elements or an IntegerAttr}}
llvm.func @text() attributes {pop.air.max_work_group_size = "256"} {
  llvm.return
}

// -----

// expected-error @below {{unsupported `"pop.air.max_work_group_size"`: ArrayAttr must contain exactly one or two values}}
llvm.func @three() attributes {pop.air.max_work_group_size = #pop.array<[1 : i64, 2 : i64, 3 : i64]>} {
  llvm.return
}
