// Which casts and abs operations the NVPTX lowering takes over, by GPU, and
// which it leaves to the compiler's generic lowering. Patterns run without
// rollback: a pattern that changed IR before declining would be fatal.
// RUN: xelrt-pop-opt %s --pass-pipeline='builtin.module(xelrt-lower-pop{triple=nvptx64-nvidia-cuda cpu=sm_90a allow-pattern-rollback=false})' | FileCheck %s --check-prefix=SM90A
// RUN: xelrt-pop-opt %s --pass-pipeline='builtin.module(xelrt-lower-pop{triple=nvptx64-nvidia-cuda cpu=sm_80 allow-pattern-rollback=false})' | FileCheck %s --check-prefix=SM80
// RUN: xelrt-pop-opt %s --pass-pipeline='builtin.module(xelrt-lower-pop{triple=nvptx64-nvidia-cuda cpu=sm_75 allow-pattern-rollback=false})' | FileCheck %s --check-prefix=SM75

!f32 = !plix.simd<1 : index, #plix.dtype<f32>>
!f32x3 = !plix.simd<3 : index, #plix.dtype<f32>>
!f32x4 = !plix.simd<4 : index, #plix.dtype<f32>>
!e4 = !plix.simd<1 : index, #plix.dtype<f8e4m3fn>>
!e4x3 = !plix.simd<3 : index, #plix.dtype<f8e4m3fn>>
!e4x4 = !plix.simd<4 : index, #plix.dtype<f8e4m3fn>>
!e4nuz = !plix.simd<1 : index, #plix.dtype<f8e4m3fnuz>>
!e5nuz = !plix.simd<1 : index, #plix.dtype<f8e5m2fnuz>>
!e5 = !plix.simd<1 : index, #plix.dtype<f8e5m2>>
!f16 = !plix.simd<1 : index, #plix.dtype<f16>>
!f16x2 = !plix.simd<2 : index, #plix.dtype<f16>>
!bf16x3 = !plix.simd<3 : index, #plix.dtype<bf16>>
!bf16x4 = !plix.simd<4 : index, #plix.dtype<bf16>>
!f32unknown = !plix.simd<#plix.type<index>, #plix.dtype<f32>>
!e4unknown = !plix.simd<#plix.type<index>, #plix.dtype<f8e4m3fn>>

// One lane: (0.0, x) converted, the low byte kept.
// SM90A-LABEL: llvm.func @one_lane(
// SM90A: %[[ZERO:.*]] = llvm.mlir.constant(0.000000e+00 : f32) : f32
// SM90A: %[[PAIR:.*]] = llvm.inline_asm asm_dialect = att "cvt.rn.satfinite.e5m2x2.f32 $0, $1, $2;", "=h,f,f" %[[ZERO]], %{{.*}} : (f32, f32) -> i16
// SM90A: llvm.trunc %[[PAIR]] : i16 to i8
// SM90A: %[[WIDE:.*]] = llvm.zext %{{.*}} : i8 to i16
// SM90A: %[[HALVES:.*]] = llvm.inline_asm asm_dialect = att "cvt.rn.f16x2.e5m2x2 $0, $1;", "=r,h" %[[WIDE]] : (i16) -> i32
// SM90A: %[[LOW:.*]] = llvm.trunc %[[HALVES]] : i32 to i16
// SM90A: llvm.bitcast %[[LOW]] : i16 to f16
// SM80-LABEL: llvm.func @one_lane(
// SM80-COUNT-2: pop.cast
llvm.func @one_lane(%x: f32) {
  %a = builtin.unrealized_conversion_cast %x : f32 to !f32
  %e = pop.cast %a : !f32 to !e5
  %h = pop.cast %e : !e5 to !f16
  llvm.return
}

// The FNUZ formats have no PTX conversion; odd and unknown widths are left
// whole rather than read out of range.
// SM90A-LABEL: llvm.func @declined(
// SM90A-NEXT: unrealized_conversion_cast
// SM90A-NEXT: unrealized_conversion_cast
// SM90A-NEXT: unrealized_conversion_cast
// SM90A-NEXT: unrealized_conversion_cast
// SM90A-NEXT: pop.cast {{.*}} to !plix.simd<1 : index, #plix.dtype<f8e5m2fnuz>>
// SM90A-NEXT: pop.cast {{.*}} : !plix.simd<1 : index, #plix.dtype<f8e4m3fnuz>> to
// SM90A-NEXT: pop.cast {{.*}} to !plix.simd<3 : index, #plix.dtype<f8e4m3fn>>
// SM90A-NEXT: pop.cast {{.*}} to !plix.simd<#plix.type<index> : index, #plix.dtype<f8e4m3fn>>
// SM90A-NEXT: unrealized_conversion_cast
// SM90A-NEXT: pop.abs {{.*}} : !plix.simd<4 : index, #plix.dtype<f32>>
// SM90A-NEXT: llvm.return
llvm.func @declined(%x: f32, %y: i8, %v: vector<3xf32>, %w: vector<4xf32>) {
  %a = builtin.unrealized_conversion_cast %x : f32 to !f32
  %b = builtin.unrealized_conversion_cast %y : i8 to !e4nuz
  %c = builtin.unrealized_conversion_cast %v : vector<3xf32> to !f32x3
  %d = builtin.unrealized_conversion_cast %w : vector<4xf32> to !f32unknown
  %0 = pop.cast %a : !f32 to !e5nuz
  %1 = pop.cast %b : !e4nuz to !f16
  %2 = pop.cast %c : !f32x3 to !e4x3
  %3 = pop.cast %d : !f32unknown to !e4unknown
  %f = builtin.unrealized_conversion_cast %w : vector<4xf32> to !f32x4
  %4 = pop.abs %f : !f32x4 to !f32x4
  llvm.return
}

// abs of bf16 needs sm_80, of f16 sm_53 with PTX 6.5 (sm_80 by default);
// odd widths stay whole.
// SM90A-LABEL: llvm.func @abs(
// SM90A: llvm.call_intrinsic "llvm.nvvm.fabs"(%{{.*}}) : (f16) -> f16
// SM90A: llvm.call_intrinsic "llvm.nvvm.fabs"(%{{.*}}) : (vector<2xbf16>) -> vector<2xbf16>
// SM90A: llvm.call_intrinsic "llvm.nvvm.fabs"(%{{.*}}) : (vector<2xbf16>) -> vector<2xbf16>
// SM90A: pop.abs {{.*}} : !plix.simd<3 : index, #plix.dtype<bf16>>
// SM80-LABEL: llvm.func @abs(
// SM80: llvm.call_intrinsic "llvm.nvvm.fabs"(%{{.*}}) : (f16) -> f16
// SM80-COUNT-2: llvm.call_intrinsic "llvm.nvvm.fabs"(%{{.*}}) : (vector<2xbf16>) -> vector<2xbf16>
// SM75-LABEL: llvm.func @abs(
// SM75-NOT: llvm.nvvm.fabs
// SM75-COUNT-3: pop.abs
llvm.func @abs(%h: f16, %b: vector<4xbf16>, %c: vector<3xbf16>) {
  %0 = builtin.unrealized_conversion_cast %h : f16 to !f16
  %1 = builtin.unrealized_conversion_cast %b : vector<4xbf16> to !bf16x4
  %2 = builtin.unrealized_conversion_cast %c : vector<3xbf16> to !bf16x3
  %3 = pop.abs %0 : !f16 to !f16
  %4 = pop.abs %1 : !bf16x4 to !bf16x4
  %5 = pop.abs %2 : !bf16x3 to !bf16x3
  llvm.return
}

// Two lanes of fp8 become one pair of f16 lanes.
// SM90A-LABEL: llvm.func @two_lanes(
// SM90A: llvm.bitcast %{{.*}} : vector<2xi8> to vector<1xi16>
// SM90A: llvm.inline_asm {{.*}}"cvt.rn.f16x2.e4m3x2 $0, $1;"
// SM90A: llvm.bitcast %{{.*}} : vector<1xi32> to vector<2xf16>
llvm.func @two_lanes(%x: vector<2xi8>) {
  %a = builtin.unrealized_conversion_cast %x : vector<2xi8> to !plix.simd<2 : index, #plix.dtype<f8e4m3fn>>
  %h = pop.cast %a : !plix.simd<2 : index, #plix.dtype<f8e4m3fn>> to !f16x2
  llvm.return
}
