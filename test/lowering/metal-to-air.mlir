// A POP kernel along the whole Metal road short of Apple's compiler: the
// Metal lowering turns minimum, maximum, conversions and thread-position
// reads into AIR calls and marks the kernel, MLIR translates it, the AIR
// module pass gives it its Metal signature and "air.kernel" record, the AIR
// writer writes typed-pointer bitcode, and LLVM 14 reads it back and verifies
// it. The back end's seven passes take the same module to bitcode that
// LLVM 14 verifies too.
// RUN: xelrt-pop-opt %s --pass-pipeline='builtin.module(xelrt-lower-pop{triple=air64-apple-macosx15.0.0 allow-pattern-rollback=false},reconcile-unrealized-casts)' -o %t.mlir
// RUN: mlir-translate --mlir-to-llvmir %t.mlir -o %t.ll
// RUN: opt -mtriple=x86_64-apple-macosx -passes=verify -disable-output %t.ll
// RUN: FileCheck %s --check-prefix=IR < %t.ll
// RUN: %xelrt-plix-opt -passes=plix-metal-air %t.ll -o %t.air.ll
// RUN: %air-write %t.air.ll -o %t.air
// RUN: /usr/bin/llvm-dis-14 %t.air -o %t.dis.ll
// RUN: FileCheck %s --check-prefix=AIR < %t.dis.ll
// RUN: /usr/bin/opt-14 -mtriple=x86_64-apple-macosx -passes=verify -disable-output %t.air
// RUN: %xelrt-plix-opt -passes='plix-metal-verifier,plix-metal-module-rewrite,function(plix-instruction-rewrite),plix-metal-air,plix-pointer-rewriter,plix-metal-rewrite-di,plix-metal-verifier' %t.ll -o %t.pipeline.ll
// RUN: %air-write %t.pipeline.ll -o %t.pipeline.air
// RUN: /usr/bin/llvm-dis-14 %t.pipeline.air -o %t.pipeline.dis.ll
// RUN: FileCheck %s --check-prefix=PIPELINE < %t.pipeline.dis.ll
// RUN: /usr/bin/opt-14 -mtriple=x86_64-apple-macosx -passes=verify -disable-output %t.pipeline.air

!f32 = !plix.simd<1 : index, #plix.dtype<f32>>
!si32 = !plix.simd<1 : index, #plix.dtype<si32>>
!ui32 = !plix.simd<1 : index, #plix.dtype<ui32>>

// The lowering leaves AIR calls and the kernel's passthrough attributes.
// IR-DAG: declare i32 @air.thread_position_in_threadgroup.x()
// IR-DAG: declare i32 @air.threadgroup_position_in_grid.x()
// IR-DAG: declare i32 @air.threads_per_threadgroup.x()
// IR-DAG: declare float @air.convert.f.f32.s.i32(i32)
// IR-DAG: declare float @air.fmin.f32(float, float)
// IR-DAG: declare float @air.fmax.f32(float, float)
// IR-DAG: declare i32 @air.max.s.i32(i32, i32)
// IR-DAG: declare i32 @air.convert.s.i32.f.f32(float)
// IR: define void @clamp_scale(ptr addrspace(1) %0, ptr addrspace(1) %1, ptr addrspace(1) %2, ptr addrspace(1) %3) #[[ATTRS:[0-9]+]]
// IR: attributes #[[ATTRS]] = { "air.max_work_group_size"="256" "metal.kernel"="true" }

// The AIR pass and the writer: typed pointers inferred from the loads and
// stores, the five thread-position arguments, whose reads became vector
// elements, the AIR functions declared with their types, and one record.
// AIR: target triple = "air64-apple-macosx15.0.0"
// AIR-DAG: declare float @air.fmin.f32(float, float)
// AIR-DAG: declare float @air.fmax.f32(float, float)
// AIR-DAG: declare float @air.convert.f.f32.s.i32(i32)
// AIR-DAG: declare i32 @air.max.s.i32(i32, i32)
// AIR-DAG: declare i32 @air.convert.s.i32.f.f32(float)
// AIR-LABEL: define void @clamp_scale(
// AIR-SAME: float addrspace(1)* {{.*}}%0, i32 addrspace(1)* {{.*}}%1, float addrspace(1)* {{.*}}%2, i32 addrspace(1)* {{.*}}%3,
// AIR-SAME: <3 x i32> %threadgroup_position_in_grid, <3 x i32> %thread_position_in_threadgroup, <3 x i32> %threads_per_threadgroup, <3 x i32> %threads_per_grid, i32 %thread_index_in_simdgroup)
// AIR-SAME: #[[ATTRS:[0-9]+]]
// AIR-DAG: extractelement <3 x i32> %thread_position_in_threadgroup, i64 0
// AIR-DAG: extractelement <3 x i32> %threadgroup_position_in_grid, i64 0
// AIR-DAG: extractelement <3 x i32> %threads_per_threadgroup, i64 0
// AIR-NOT: call i32 @air.thread
// AIR: call float @air.convert.f.f32.s.i32(i32
// AIR: call float @air.fmin.f32(float
// AIR: call float @air.fmax.f32(float
// AIR: call i32 @air.convert.s.i32.f.f32(float
// AIR: call i32 @air.max.s.i32(i32
// AIR: ret void
// AIR: attributes #[[ATTRS]] = { {{.*}}"metal.kernel"="true"
// AIR: !air.kernel = !{![[KERNEL:[0-9]+]]}
// AIR: !air.version = !{![[VERSION:[0-9]+]]}
// AIR: ![[KERNEL]] = !{void (float addrspace(1)*, i32 addrspace(1)*, float addrspace(1)*, i32 addrspace(1)*, <3 x i32>, <3 x i32>, <3 x i32>, <3 x i32>, i32)* @clamp_scale, !{{[0-9]+}}, ![[ARGS:[0-9]+]], ![[SIZE:[0-9]+]]}
// AIR: ![[ARGS]] = !{![[IN:[0-9]+]], ![[COUNTS:[0-9]+]], ![[OUT:[0-9]+]], ![[IOUT:[0-9]+]], ![[TG:[0-9]+]], ![[TID:[0-9]+]], ![[TPT:[0-9]+]], ![[TPG:[0-9]+]], ![[SIMD:[0-9]+]]}
// AIR-DAG: ![[IN]] = !{i32 0, !"air.buffer", !"air.location_index", i32 0, i32 1, !"air.read", !"air.address_space", i32 1, !"air.arg_type_name", !"float"}
// AIR-DAG: ![[COUNTS]] = !{i32 1, !"air.buffer", !"air.location_index", i32 1, i32 1, !"air.read", !"air.address_space", i32 1, !"air.arg_type_name", !"int"}
// AIR-DAG: ![[OUT]] = !{i32 2, !"air.buffer", !"air.location_index", i32 2, i32 1, !"air.write", !"air.address_space", i32 1, !"air.arg_type_name", !"float"}
// AIR-DAG: ![[IOUT]] = !{i32 3, !"air.buffer", !"air.location_index", i32 3, i32 1, !"air.write", !"air.address_space", i32 1, !"air.arg_type_name", !"int"}
// AIR-DAG: ![[TID]] = !{i32 5, !"air.thread_position_in_threadgroup", !"air.arg_type_name", !"uint3", !"air.arg_name", !"thread_position_in_threadgroup"
// AIR-DAG: ![[SIMD]] = !{i32 8, !"air.thread_index_in_simdgroup", !"air.arg_type_name", !"uint", !"air.arg_name", !"thread_index_in_simdgroup"}
// AIR-DAG: ![[SIZE]] = !{!"air.max_work_group_size", i32 256}
// AIR-DAG: ![[VERSION]] = !{i32 2, i32 7, i32 0}

// The seven passes: the same record and declarations reach the bitcode.
// PIPELINE-DAG: declare float @air.fmin.f32(float, float)
// PIPELINE-DAG: declare i32 @air.max.s.i32(i32, i32)
// PIPELINE-DAG: !air.kernel = !{![[KERNEL:[0-9]+]]}
// PIPELINE-DAG: ![[KERNEL]] = !{void ({{.*}})* @clamp_scale, !{{[0-9]+}}, !{{[0-9]+}}, ![[SIZE:[0-9]+]]}
// PIPELINE-DAG: ![[SIZE]] = !{!"air.max_work_group_size", i32 256}

module attributes {llvm.target_triple = "air64-apple-macosx15.0.0", llvm.data_layout = "e-p:64:64:64-i1:8:8-i8:8:8-i16:16:16-i32:32:32-i64:64:64-f32:32:32-f64:64:64-v16:16:16-v24:32:32-v32:32:32-v48:64:64-v64:64:64-v96:128:128-v128:128:128-v192:256:256-v256:256:256-v512:512:512-v1024:1024:1024-n8:16:32"} {
  // out[i] = max(min(in[i], float(counts[i])), in[i]) * in[i];
  // iout[i] = max(int(in[i]), counts[i]) for i = group * group size + thread.
  llvm.func @clamp_scale(%in: !llvm.ptr<1>, %counts: !llvm.ptr<1>, %out: !llvm.ptr<1>, %iout: !llvm.ptr<1>) attributes {plix.kernel, pop.air.max_work_group_size = #pop.array<[16 : i64, 256 : i64]>} {
    %tid = pop.call_llvm_intrinsic "llvm.air.thread_position_in_threadgroup.x" () : () -> !ui32
    %group = pop.call_llvm_intrinsic "llvm.air.threadgroup_position_in_grid.x" () : () -> !ui32
    %size = pop.call_llvm_intrinsic "llvm.air.threads_per_threadgroup.x" () : () -> !ui32
    %t = builtin.unrealized_conversion_cast %tid : !ui32 to i32
    %g = builtin.unrealized_conversion_cast %group : !ui32 to i32
    %s = builtin.unrealized_conversion_cast %size : !ui32 to i32
    %base = llvm.mul %g, %s : i32
    %i = llvm.add %base, %t : i32
    %pin = llvm.getelementptr %in[%i] : (!llvm.ptr<1>, i32) -> !llvm.ptr<1>, f32
    %pcounts = llvm.getelementptr %counts[%i] : (!llvm.ptr<1>, i32) -> !llvm.ptr<1>, i32
    %pout = llvm.getelementptr %out[%i] : (!llvm.ptr<1>, i32) -> !llvm.ptr<1>, f32
    %piout = llvm.getelementptr %iout[%i] : (!llvm.ptr<1>, i32) -> !llvm.ptr<1>, i32
    %a = llvm.load %pin : !llvm.ptr<1> -> f32
    %c = llvm.load %pcounts : !llvm.ptr<1> -> i32
    %x = builtin.unrealized_conversion_cast %a : f32 to !f32
    %n = builtin.unrealized_conversion_cast %c : i32 to !si32
    %nf = pop.cast %n : !si32 to !f32
    %lo = pop.min %x, %nf : (!f32, !f32) -> !f32
    %hi = pop.max %lo, %x : (!f32, !f32) -> !f32
    %hl = builtin.unrealized_conversion_cast %hi : !f32 to f32
    %scaled = llvm.fmul %hl, %a : f32
    llvm.store %scaled, %pout : f32, !llvm.ptr<1>
    %xi = pop.cast %x : !f32 to !si32
    %m = pop.max %xi, %n : (!si32, !si32) -> !si32
    %ml = builtin.unrealized_conversion_cast %m : !si32 to i32
    llvm.store %ml, %piout : i32, !llvm.ptr<1>
    llvm.return
  }
}
