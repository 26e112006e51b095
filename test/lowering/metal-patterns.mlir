// The Metal lowering's minimum, maximum, conversion and rounding patterns:
// AIR names by element type and converted type, one declaration per name at
// the start of the module, and what stays for the generic lowering. Patterns
// run without rollback: one that changed IR before declining would be fatal.
// RUN: xelrt-pop-opt %s -split-input-file --pass-pipeline='builtin.module(xelrt-lower-pop{triple=air64-apple-macosx15.0.0 allow-pattern-rollback=false})' | FileCheck %s
// RUN: xelrt-pop-opt %s -split-input-file --pass-pipeline='builtin.module(xelrt-lower-pop{triple=air64-apple-macosx15.0.0 pointer-width=32 allow-pattern-rollback=false})' | FileCheck %s --check-prefix=PTR32

!f32 = !plix.simd<1 : index, #plix.dtype<f32>>
!f16 = !plix.simd<1 : index, #plix.dtype<f16>>
!f32x4 = !plix.simd<4 : index, #plix.dtype<f32>>
!si32 = !plix.simd<1 : index, #plix.dtype<si32>>
!ui8 = !plix.simd<1 : index, #plix.dtype<ui8>>
!bool = !plix.simd<1 : index, #plix.dtype<bool>>
!index = !plix.simd<1 : index, #plix.dtype<index>>
!uindex = !plix.simd<1 : index, #plix.dtype<uindex>>

// Names by the result's element type; the operand types' suffixes follow,
// adjacent repeats once. Declarations come first, each once.
// CHECK-LABEL: module
// CHECK-DAG: llvm.func @air.min.s.i32(i32, i32) -> i32
// CHECK-DAG: llvm.func @air.max.s.i32(i32, i32) -> i32
// CHECK-DAG: llvm.func @air.min.u.i8(i8, i8) -> i8
// CHECK-DAG: llvm.func @air.min.u.i1(i1, i1) -> i1
// CHECK-DAG: llvm.func @air.min.s.i64(i64, i64) -> i64
// CHECK-DAG: llvm.func @air.max.u.i64(i64, i64) -> i64
// CHECK-DAG: llvm.func @air.fmin.f32.f16(f32, f16) -> f32
// CHECK-DAG: llvm.func @air.fmax.v4f32(vector<4xf32>, vector<4xf32>) -> vector<4xf32>
// CHECK-DAG: llvm.func @air.fmin.f32.i32.f32(f32, i32, f32) -> f32
// CHECK-LABEL: llvm.func @names(
// CHECK: llvm.call @air.min.s.i32(%{{.*}}, %{{.*}}) : (i32, i32) -> i32
// CHECK: llvm.call @air.min.s.i32(
// CHECK: llvm.call @air.max.s.i32(
// CHECK: llvm.call @air.min.u.i8(
// CHECK: llvm.call @air.min.u.i1(
// CHECK: llvm.call @air.min.s.i64(
// CHECK: llvm.call @air.max.u.i64(
// CHECK: llvm.call @air.fmin.f32.f16(
// CHECK: llvm.call @air.fmax.v4f32(
// CHECK: llvm.call @air.fmin.f32.i32.f32(
// CHECK-NOT: pop.
// The index width follows the target's pointer width.
// PTR32-DAG: llvm.func @air.min.s.i32(i32, i32) -> i32
// PTR32-DAG: llvm.func @air.max.u.i32(i32, i32) -> i32
llvm.func @names(%i: i32, %b: i8, %t: i1, %w: i64, %f: f32, %h: f16, %v: vector<4xf32>) {
  %si = builtin.unrealized_conversion_cast %i : i32 to !si32
  %ui = builtin.unrealized_conversion_cast %b : i8 to !ui8
  %bo = builtin.unrealized_conversion_cast %t : i1 to !bool
  %ix = builtin.unrealized_conversion_cast %w : i64 to !index
  %ux = builtin.unrealized_conversion_cast %w : i64 to !uindex
  %fx = builtin.unrealized_conversion_cast %f : f32 to !f32
  %hx = builtin.unrealized_conversion_cast %h : f16 to !f16
  %vx = builtin.unrealized_conversion_cast %v : vector<4xf32> to !f32x4
  %0 = pop.min %si, %si : (!si32, !si32) -> !si32
  %1 = pop.min %0, %si : (!si32, !si32) -> !si32
  %2 = pop.max %1, %si : (!si32, !si32) -> !si32
  %3 = pop.min %ui, %ui : (!ui8, !ui8) -> !ui8
  %4 = pop.min %bo, %bo : (!bool, !bool) -> !bool
  %5 = pop.min %ix, %ix : (!index, !index) -> !index
  %6 = pop.max %ux, %ux : (!uindex, !uindex) -> !uindex
  %7 = pop.min %fx, %hx : (!f32, !f16) -> !f32
  %8 = pop.max %vx, %vx : (!f32x4, !f32x4) -> !f32x4
  %9 = pop.min %fx, %si, %fx : (!f32, !si32, !f32) -> !f32
  llvm.return
}

// -----

!f32 = !plix.simd<1 : index, #plix.dtype<f32>>
!f16 = !plix.simd<1 : index, #plix.dtype<f16>>
!bf16 = !plix.simd<1 : index, #plix.dtype<bf16>>
!f32x4 = !plix.simd<4 : index, #plix.dtype<f32>>
!f16x4 = !plix.simd<4 : index, #plix.dtype<f16>>
!si32 = !plix.simd<1 : index, #plix.dtype<si32>>
!si64 = !plix.simd<1 : index, #plix.dtype<si64>>
!ui8 = !plix.simd<1 : index, #plix.dtype<ui8>>
!bool = !plix.simd<1 : index, #plix.dtype<bool>>
!e4m3 = !plix.simd<1 : index, #plix.dtype<f8e4m3fn>>
!e5m2 = !plix.simd<1 : index, #plix.dtype<f8e5m2>>
!e4m3x4 = !plix.simd<4 : index, #plix.dtype<f8e4m3fn>>
!f32unknown = !plix.simd<#plix.type<index>, #plix.dtype<f32>>

// Conversions name the destination first. The 8-bit float formats travel
// as i8, so AIR names could not tell them apart: those casts stay.
// CHECK-LABEL: llvm.func @casts(
// CHECK: llvm.call @air.convert.f.f32.s.i32(%{{.*}}) : (i32) -> f32
// CHECK: llvm.call @air.convert.u.i8.f.f16(%{{.*}}) : (f16) -> i8
// CHECK: llvm.call @air.convert.f.f32.u.i1(%{{.*}}) : (i1) -> f32
// CHECK: llvm.call @air.convert.f.v4f16.f.v4f32(%{{.*}}) : (vector<4xf32>) -> vector<4xf16>
// CHECK: llvm.call @air.convert.f.bf16.f.f16(%{{.*}}) : (f16) -> bf16
// CHECK: pop.cast %{{.*}} : !plix.simd<1 : index, #plix.dtype<f32>> to !plix.simd<1 : index, #plix.dtype<f8e4m3fn>>
// CHECK: pop.cast %{{.*}} : !plix.simd<1 : index, #plix.dtype<f32>> to !plix.simd<1 : index, #plix.dtype<f8e5m2>>
// CHECK: pop.cast %{{.*}} : !plix.simd<4 : index, #plix.dtype<f8e4m3fn>> to !plix.simd<4 : index, #plix.dtype<f32>>
// CHECK: pop.cast %{{.*}} : !plix.simd<#plix.type<index>{{.*}}, #plix.dtype<f32>> to !plix.simd<#plix.type<index>{{.*}}, #plix.dtype<f16>>
// CHECK-NOT: air.convert{{.*}}i8.f
// CHECK-NOT: air.convert.f.i8
// Width-1 casts the target does not claim (f32 to and from the 16-bit float
// formats, integer to integer) are the generic lowering's: no AIR call.
// CHECK-LABEL: llvm.func @unclaimed_casts(
// CHECK: pop.cast %{{.*}} : !plix.simd<1 : index, #plix.dtype<f32>> to !plix.simd<1 : index, #plix.dtype<f16>>
// CHECK: pop.cast %{{.*}} : !plix.simd<1 : index, #plix.dtype<f32>> to !plix.simd<1 : index, #plix.dtype<bf16>>
// CHECK: pop.cast %{{.*}} : !plix.simd<1 : index, #plix.dtype<f16>> to !plix.simd<1 : index, #plix.dtype<f32>>
// CHECK: pop.cast %{{.*}} : !plix.simd<1 : index, #plix.dtype<bf16>> to !plix.simd<1 : index, #plix.dtype<f32>>
// CHECK: pop.cast %{{.*}} : !plix.simd<1 : index, #plix.dtype<si32>> to !plix.simd<1 : index, #plix.dtype<si64>>
// CHECK-NOT: air.convert
llvm.func @casts(%i: i32, %h: f16, %t: i1, %f: f32, %v: vector<4xf32>, %e: vector<4xi8>) {
  %si = builtin.unrealized_conversion_cast %i : i32 to !si32
  %hx = builtin.unrealized_conversion_cast %h : f16 to !f16
  %bo = builtin.unrealized_conversion_cast %t : i1 to !bool
  %fx = builtin.unrealized_conversion_cast %f : f32 to !f32
  %vx = builtin.unrealized_conversion_cast %v : vector<4xf32> to !f32x4
  %ex = builtin.unrealized_conversion_cast %e : vector<4xi8> to !e4m3x4
  %fu = builtin.unrealized_conversion_cast %f : f32 to !f32unknown
  %0 = pop.cast %si : !si32 to !f32
  %1 = pop.cast %hx : !f16 to !ui8
  %2 = pop.cast %bo : !bool to !f32
  %4 = pop.cast %vx : !f32x4 to !f16x4
  %5 = pop.cast %hx : !f16 to !bf16
  %6 = pop.cast %fx : !f32 to !e4m3
  %7 = pop.cast %fx : !f32 to !e5m2
  %8 = pop.cast %ex : !e4m3x4 to !f32x4
  %9 = pop.cast %fu : !f32unknown to !plix.simd<#plix.type<index>, #plix.dtype<f16>>
  llvm.return
}

llvm.func @unclaimed_casts(%i: i32, %h: f16, %f: f32, %b: bf16) {
  %si = builtin.unrealized_conversion_cast %i : i32 to !si32
  %hx = builtin.unrealized_conversion_cast %h : f16 to !f16
  %fx = builtin.unrealized_conversion_cast %f : f32 to !f32
  %bx = builtin.unrealized_conversion_cast %b : bf16 to !bf16
  %0 = pop.cast %fx : !f32 to !f16
  %1 = pop.cast %fx : !f32 to !bf16
  %2 = pop.cast %hx : !f16 to !f32
  %3 = pop.cast %bx : !bf16 to !f32
  %4 = pop.cast %si : !si32 to !si64
  llvm.return
}

// -----

!f32 = !plix.simd<1 : index, #plix.dtype<f32>>
!si32 = !plix.simd<1 : index, #plix.dtype<si32>>
!e4m3 = !plix.simd<1 : index, #plix.dtype<f8e4m3fn>>
!f32unknown = !plix.simd<#plix.type<index>, #plix.dtype<f32>>

// Rounding an integer is its operand; a float is "llvm.rint"; formats that
// travel as integers and types that do not convert stay.
// CHECK-LABEL: llvm.func @rounding(
// CHECK-SAME: %[[I:[^:]*]]: i32
// CHECK-COUNT-4: builtin.unrealized_conversion_cast
// CHECK-NEXT: %[[F:.*]] = llvm.call_intrinsic "llvm.rint"(%{{.*}}) : (f32) -> f32
// CHECK-NEXT: %{{.*}} = pop.round %{{.*}} : !plix.simd<1 : index, #plix.dtype<f8e4m3fn>>
// CHECK-NEXT: %{{.*}} = pop.round %{{.*}} : !plix.simd<#plix.type<index>{{.*}}, #plix.dtype<f32>>
// CHECK-NEXT: llvm.store %[[I]], %{{.*}} : i32, !llvm.ptr
// CHECK-NEXT: llvm.store %[[F]], %{{.*}} : f32, !llvm.ptr
llvm.func @rounding(%i: i32, %f: f32, %e: i8, %p: !llvm.ptr) {
  %si = builtin.unrealized_conversion_cast %i : i32 to !si32
  %fx = builtin.unrealized_conversion_cast %f : f32 to !f32
  %ex = builtin.unrealized_conversion_cast %e : i8 to !e4m3
  %fu = builtin.unrealized_conversion_cast %f : f32 to !f32unknown
  %0 = pop.round %si : !si32 to !si32
  %1 = pop.round %fx : !f32 to !f32
  %2 = pop.round %ex : !e4m3 to !e4m3
  %3 = pop.round %fu : !f32unknown to !f32unknown
  %il = builtin.unrealized_conversion_cast %0 : !si32 to i32
  %fl = builtin.unrealized_conversion_cast %1 : !f32 to f32
  llvm.store %il, %p : i32, !llvm.ptr
  llvm.store %fl, %p : f32, !llvm.ptr
  llvm.return
}

// -----

!f32 = !plix.simd<1 : index, #plix.dtype<f32>>

// A declaration already in the module is called, not declared again.
// CHECK-LABEL: module
// CHECK-NEXT: llvm.func @air.fmin.f32(f32, f32) -> f32 attributes {sym_visibility = "private"}
// CHECK-NOT: llvm.func @air.fmin
// CHECK: llvm.call @air.fmin.f32(
llvm.func @air.fmin.f32(f32, f32) -> f32 attributes {sym_visibility = "private"}

llvm.func @reuse(%a: f32) {
  %x = builtin.unrealized_conversion_cast %a : f32 to !f32
  %0 = pop.min %x, %x : (!f32, !f32) -> !f32
  llvm.return
}
