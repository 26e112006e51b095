// Which casts the AMDGPU lowering takes over, by GPU: the conversion
// instructions read the FNUZ formats on gfx942 and the FN formats on gfx950
// and gfx12; other GPUs, other widths and other pairs keep their casts.
// Patterns run without rollback: a pattern that changed IR before declining
// would be fatal.
// RUN: xelrt-pop-opt %s --pass-pipeline='builtin.module(xelrt-lower-pop{triple=amdgcn-amd-amdhsa cpu=gfx942 allow-pattern-rollback=false})' | FileCheck %s --check-prefix=GFX942
// RUN: xelrt-pop-opt %s --pass-pipeline='builtin.module(xelrt-lower-pop{triple=amdgcn-amd-amdhsa cpu=gfx950 allow-pattern-rollback=false})' | FileCheck %s --check-prefix=GFX950
// RUN: xelrt-pop-opt %s --pass-pipeline='builtin.module(xelrt-lower-pop{triple=amdgcn-amd-amdhsa cpu=gfx1201 allow-pattern-rollback=false})' | FileCheck %s --check-prefix=GFX950
// RUN: xelrt-pop-opt %s --pass-pipeline='builtin.module(xelrt-lower-pop{triple=amdgcn-amd-amdhsa cpu=gfx90a allow-pattern-rollback=false})' | FileCheck %s --check-prefix=GFX90A
// RUN: xelrt-pop-opt %s --pass-pipeline='builtin.module(xelrt-lower-pop{triple=r600-- cpu=gfx942 allow-pattern-rollback=false})' | FileCheck %s --check-prefix=GFX90A

!f32 = !plix.simd<1 : index, #plix.dtype<f32>>
!f32x2 = !plix.simd<2 : index, #plix.dtype<f32>>
!f32x3 = !plix.simd<3 : index, #plix.dtype<f32>>
!f32x5 = !plix.simd<5 : index, #plix.dtype<f32>>
!f32x6 = !plix.simd<6 : index, #plix.dtype<f32>>
!f32x8 = !plix.simd<8 : index, #plix.dtype<f32>>
!f32unknown = !plix.simd<#plix.type<index>, #plix.dtype<f32>>
!fn = !plix.simd<1 : index, #plix.dtype<f8e4m3fn>>
!fnuz = !plix.simd<1 : index, #plix.dtype<f8e4m3fnuz>>
!bfnx2 = !plix.simd<2 : index, #plix.dtype<f8e5m2>>
!bfnuzx2 = !plix.simd<2 : index, #plix.dtype<f8e5m2fnuz>>
!fnuzx3 = !plix.simd<3 : index, #plix.dtype<f8e4m3fnuz>>
!fnuzx5 = !plix.simd<5 : index, #plix.dtype<f8e4m3fnuz>>
!fnuzx6 = !plix.simd<6 : index, #plix.dtype<f8e4m3fnuz>>
!fnuzx8 = !plix.simd<8 : index, #plix.dtype<f8e4m3fnuz>>
!fnunknown = !plix.simd<#plix.type<index>, #plix.dtype<f8e4m3fnuz>>
!f16 = !plix.simd<1 : index, #plix.dtype<f16>>
!bf16 = !plix.simd<1 : index, #plix.dtype<bf16>>

// GFX942-LABEL: llvm.func @fnuz(
// GFX942: %[[LIMIT:.*]] = llvm.mlir.constant(-2.400000e+02 : f32) : f32
// GFX942: %[[LOW:.*]] = llvm.intr.maxnum(%[[X:.*]], %[[LIMIT]])
// GFX942: %[[HIGH:.*]] = llvm.mlir.constant(2.400000e+02 : f32) : f32
// GFX942: %[[Y:.*]] = llvm.intr.minnum(%[[LOW]], %[[HIGH]])
// GFX942: %[[NAN:.*]] = llvm.fcmp "uno" %[[X]], %[[X]] : f32
// GFX942: %[[C:.*]] = llvm.select %[[NAN]], %[[X]], %[[Y]]
// GFX942: %[[W:.*]] = llvm.call_intrinsic "llvm.amdgcn.cvt.pk.fp8.f32"(%[[C]], %[[C]], %{{.*}}, %{{.*}}) : (f32, f32, i32, i1) -> i32
// GFX942: llvm.trunc %[[W]] : i32 to i8
// GFX942: llvm.call_intrinsic "llvm.amdgcn.cvt.pk.f32.bf8"(%{{.*}}, %{{.*}}) : (i32, i1) -> vector<2xf32>
// GFX942: llvm.call_intrinsic "llvm.amdgcn.cvt.pk.fp8.f32"
// GFX942: llvm.call_intrinsic "llvm.amdgcn.cvt.pk.fp8.f32"
// GFX942: llvm.bitcast %{{.*}} : vector<2xi32> to vector<8xi8>
// GFX942-LABEL: llvm.func @fn(
// GFX942-COUNT-2: pop.cast
// GFX950-LABEL: llvm.func @fnuz(
// GFX950-COUNT-3: pop.cast
// GFX950-LABEL: llvm.func @fn(
// GFX950: llvm.mlir.constant(-4.480000e+02 : f32) : f32
// GFX950: llvm.call_intrinsic "llvm.amdgcn.cvt.pk.fp8.f32"
// GFX950: llvm.call_intrinsic "llvm.amdgcn.cvt.pk.f32.bf8"
// GFX950-NOT: pop.cast
// GFX950: llvm.return
// GFX90A-LABEL: llvm.func @fnuz(
// GFX90A-COUNT-3: pop.cast
// GFX90A-LABEL: llvm.func @fn(
// GFX90A-COUNT-2: pop.cast
llvm.func @fnuz(%x: f32, %y: vector<2xi8>, %z: vector<8xf32>) {
  %a = builtin.unrealized_conversion_cast %x : f32 to !f32
  %b = builtin.unrealized_conversion_cast %y : vector<2xi8> to !bfnuzx2
  %c = builtin.unrealized_conversion_cast %z : vector<8xf32> to !f32x8
  %0 = pop.cast %a : !f32 to !fnuz
  %1 = pop.cast %b : !bfnuzx2 to !f32x2
  %2 = pop.cast %c : !f32x8 to !fnuzx8
  llvm.return
}
llvm.func @fn(%x: f32, %y: vector<2xi8>) {
  %a = builtin.unrealized_conversion_cast %x : f32 to !f32
  %b = builtin.unrealized_conversion_cast %y : vector<2xi8> to !bfnx2
  %0 = pop.cast %a : !f32 to !fn
  %1 = pop.cast %b : !bfnx2 to !f32x2
  llvm.return
}

// Widths other than 1, 2 and multiples of 4, unknown widths, f16 and bf16
// without the approximate marker keep their casts.
// GFX942-LABEL: llvm.func @declined(
// GFX942-COUNT-4: unrealized_conversion_cast
// GFX942-NEXT: pop.cast {{.*}} to !plix.simd<3 : index, #plix.dtype<f8e4m3fnuz>>
// GFX942-NEXT: pop.cast {{.*}} to !plix.simd<5 : index, #plix.dtype<f8e4m3fnuz>>
// GFX942-NEXT: pop.cast {{.*}} to !plix.simd<6 : index, #plix.dtype<f8e4m3fnuz>>
// GFX942-NEXT: pop.cast {{.*}} to !plix.simd<#plix.type<index> : index, #plix.dtype<f8e4m3fnuz>>
// GFX942-NEXT: unrealized_conversion_cast
// GFX942-NEXT: pop.cast {{.*}} : !plix.simd<1 : index, #plix.dtype<f16>> to !plix.simd<1 : index, #plix.dtype<f8e4m3fnuz>>
// GFX942-NEXT: unrealized_conversion_cast
// GFX942-NEXT: pop.cast {{.*}} : !plix.simd<1 : index, #plix.dtype<f32>> to !plix.simd<1 : index, #plix.dtype<bf16>>
// GFX942-NEXT: llvm.return
llvm.func @declined(%v3: vector<3xf32>, %v5: vector<5xf32>, %v6: vector<6xf32>, %h: f16, %x: f32) {
  %a = builtin.unrealized_conversion_cast %v3 : vector<3xf32> to !f32x3
  %b = builtin.unrealized_conversion_cast %v5 : vector<5xf32> to !f32x5
  %c = builtin.unrealized_conversion_cast %v6 : vector<6xf32> to !f32x6
  %d = builtin.unrealized_conversion_cast %v6 : vector<6xf32> to !f32unknown
  %0 = pop.cast %a : !f32x3 to !fnuzx3
  %1 = pop.cast %b : !f32x5 to !fnuzx5
  %2 = pop.cast %c : !f32x6 to !fnuzx6
  %3 = pop.cast %d : !f32unknown to !fnunknown
  %e = builtin.unrealized_conversion_cast %h : f16 to !f16
  %4 = pop.cast %e : !f16 to !fnuz
  %f = builtin.unrealized_conversion_cast %x : f32 to !f32
  %5 = pop.cast %f : !f32 to !bf16
  llvm.return
}

// The rounding sequence, on gfx942 only.
// GFX942-LABEL: llvm.func @bf16(
// GFX942: %[[C:.*]] = llvm.mlir.constant(32767 : i32) : i32
// GFX942: %[[QNAN:.*]] = llvm.mlir.constant(0x7FC00000 : f32) : f32
// GFX942: %[[M:.*]] = llvm.inline_asm asm_dialect = att "v_cmp_u_f32 $0, $1, $1", "=s,v" %[[X:.*]] : (f32) -> i64
// GFX942: %[[B:.*]] = llvm.inline_asm asm_dialect = att "v_bfe_u32 $0, $1, 16, 1", "=v,v" %[[X]] : (f32) -> i32
// GFX942: %[[A:.*]] = llvm.inline_asm asm_dialect = att "v_add3_u32 $0, $1, $2, $3", "=v,v,v,s" %[[X]], %[[B]], %[[C]] : (f32, i32, i32) -> i32
// GFX942: %[[K:.*]] = llvm.inline_asm asm_dialect = att "v_cndmask_b32 $0, $1, $2, $3", "=v,v,v,s" %[[A]], %[[QNAN]], %[[M]] : (i32, f32, i64) -> i32
// GFX942: %[[S:.*]] = llvm.mlir.constant(16 : i32) : i32
// GFX942: %[[H:.*]] = llvm.lshr %[[K]], %[[S]] : i32
// GFX942: %[[T:.*]] = llvm.trunc %[[H]] : i32 to i16
// GFX942: llvm.bitcast %[[T]] : i16 to bf16
// GFX950-LABEL: llvm.func @bf16(
// GFX950: pop.cast
llvm.func @bf16(%x: f32) {
  %a = builtin.unrealized_conversion_cast %x : f32 to !f32
  %0 = pop.cast %a {approximate} : !f32 to !bf16
  llvm.return
}

// By-reference aggregates of kernels arrive in the constant address space;
// their users keep the address space they were written for.
// GFX942-LABEL: llvm.func amdgpu_kernelcc @kernel(
// GFX942-SAME: %[[G:.*]]: !llvm.ptr<4> {llvm.byref = !llvm.struct<(i32, f32)>}
// GFX942-SAME: %[[F:.*]]: !llvm.ptr<4> {llvm.byref = !llvm.struct<(i32)>}
// GFX942-SAME: %[[K:.*]]: !llvm.ptr<4> {llvm.byref = !llvm.struct<(i64)>}
// GFX942-SAME: %{{.*}}: !llvm.ptr<1> {llvm.byref = i32}
// GFX942-SAME: %{{.*}}: i64
// GFX942: %[[F0:.*]] = llvm.addrspacecast %[[F]] : !llvm.ptr<4> to !llvm.ptr
// GFX942: %[[G1:.*]] = llvm.addrspacecast %[[G]] : !llvm.ptr<4> to !llvm.ptr<1>
// GFX942: llvm.load %[[G1]]
// GFX942: llvm.load %[[F0]]
// GFX942: llvm.load %[[K]]
// GFX942-LABEL: llvm.func @not_a_kernel(
// GFX942-SAME: !llvm.ptr<1> {llvm.byref = !llvm.struct<(i32, f32)>}
llvm.func @kernel(%g: !llvm.ptr<1> {llvm.byref = !llvm.struct<(i32, f32)>}, %f: !llvm.ptr {llvm.byref = !llvm.struct<(i32)>}, %k: !llvm.ptr<4> {llvm.byref = !llvm.struct<(i64)>}, %s: !llvm.ptr<1> {llvm.byref = i32}, %n: i64) attributes {plix.kernel} {
  %0 = llvm.load %g : !llvm.ptr<1> -> i32
  %1 = llvm.load %f : !llvm.ptr -> i32
  %2 = llvm.load %k : !llvm.ptr<4> -> i64
  llvm.return
}
llvm.func @not_a_kernel(%g: !llvm.ptr<1> {llvm.byref = !llvm.struct<(i32, f32)>}) {
  llvm.return
}
