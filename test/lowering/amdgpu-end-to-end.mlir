// A gfx942 kernel with fp8 and bf8 casts both ways, the bf16 rounding
// sequence, a by-reference aggregate and a work-group size goes through the
// AMDGPU lowering, MLIR's translation and LLVM's AMDGPU code generator into an
// object whose code and metadata LLVM's readers check.
// RUN: xelrt-pop-opt %s --pass-pipeline='builtin.module(xelrt-lower-pop{triple=amdgcn-amd-amdhsa cpu=gfx942 allow-pattern-rollback=false},xelrt-materialize-elements,reconcile-unrealized-casts)' -o %t.mlir
// RUN: FileCheck %s --check-prefix=MLIR < %t.mlir
// RUN: mlir-translate --mlir-to-llvmir %t.mlir -o %t.ll
// RUN: FileCheck %s --check-prefix=IR < %t.ll
// RUN: llc -mtriple=amdgcn-amd-amdhsa -mcpu=gfx942 -filetype=obj %t.ll -o %t.o
// RUN: llvm-objdump -d --mcpu=gfx942 %t.o | FileCheck %s --check-prefix=ASM
// RUN: llvm-readelf --notes %t.o | FileCheck %s --check-prefix=NOTES

!f32x4 = !plix.simd<4 : index, #plix.dtype<f32>>
!fp8x4 = !plix.simd<4 : index, #plix.dtype<f8e4m3fnuz>>
!bf8x4 = !plix.simd<4 : index, #plix.dtype<f8e5m2fnuz>>
!bf16x4 = !plix.simd<4 : index, #plix.dtype<bf16>>
!params = !llvm.struct<(vector<4xf32>, vector<4xi8>)>

// MLIR-LABEL: llvm.func amdgpu_kernelcc @kernel(
// MLIR-SAME: %{{.*}}: !llvm.ptr<4> {llvm.byref = !llvm.struct<(vector<4xf32>, vector<4xi8>)>}
// MLIR-SAME: rocdl.flat_work_group_size = "1, 256"
// MLIR: %[[PARAMS:.*]] = llvm.addrspacecast %{{.*}} : !llvm.ptr<4> to !llvm.ptr<1>
// MLIR: llvm.load %[[PARAMS]]
// MLIR: llvm.intr.maxnum
// MLIR: llvm.intr.minnum
// MLIR: llvm.fcmp "uno"
// MLIR: llvm.call_intrinsic "llvm.amdgcn.cvt.pk.fp8.f32"
// MLIR: llvm.call_intrinsic "llvm.amdgcn.cvt.pk.f32.fp8"
// MLIR: llvm.call_intrinsic "llvm.amdgcn.cvt.pk.bf8.f32"
// MLIR-COUNT-4: llvm.inline_asm asm_dialect = att "v_cmp_u_f32 $0, $1, $1", "=s,v"
// MLIR-NOT: pop.

// IR: define amdgpu_kernel void @kernel(ptr addrspace(1) %0, ptr addrspace(4) byref({{.*}}) %1) #[[ATTRS:[0-9]+]]
// IR: attributes #[[ATTRS]] = {{.*}}"amdgpu-flat-work-group-size"="1, 256"

// ASM: v_cvt_pk_fp8_f32
// ASM: v_cvt_pk_f32_fp8
// ASM: v_cvt_pk_bf8_f32
// ASM: v_bfe_u32
// ASM: v_add3_u32
// ASM: v_cndmask_b32

// NOTES: .max_flat_workgroup_size: 256
llvm.func @kernel(%out: !llvm.ptr<1>, %params: !llvm.ptr<1> {llvm.byref = !params}) attributes {plix.kernel, rocdl.flat_work_group_size = 256 : i64} {
  %v = llvm.load %params : !llvm.ptr<1> -> vector<4xf32>
  %a = builtin.unrealized_conversion_cast %v : vector<4xf32> to !f32x4
  %e = pop.cast %a : !f32x4 to !fp8x4
  %f = pop.cast %e : !fp8x4 to !f32x4
  %g = pop.cast %a : !f32x4 to !bf8x4
  %b = pop.cast %f {approximate} : !f32x4 to !bf16x4
  %el = builtin.unrealized_conversion_cast %e : !fp8x4 to vector<4xi8>
  %gl = builtin.unrealized_conversion_cast %g : !bf8x4 to vector<4xi8>
  %bl = builtin.unrealized_conversion_cast %b : !bf16x4 to vector<4xbf16>
  llvm.store %el, %out : vector<4xi8>, !llvm.ptr<1>
  %o1 = llvm.getelementptr %out[1] : (!llvm.ptr<1>) -> !llvm.ptr<1>, vector<4xi8>
  llvm.store %gl, %o1 : vector<4xi8>, !llvm.ptr<1>
  %o2 = llvm.getelementptr %out[1] : (!llvm.ptr<1>) -> !llvm.ptr<1>, vector<4xbf16>
  llvm.store %bl, %o2 : vector<4xbf16>, !llvm.ptr<1>
  llvm.return
}
