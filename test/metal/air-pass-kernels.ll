; Hand-written kernels through the whole AIR module pass: every result must
; verify (the driver checks after each pass), pointers move to Metal address
; spaces, each kernel gets one record, and what AIR rejects is gone.
; RUN: %xelrt-plix-opt -passes=plix-metal-air %s | FileCheck %s
; A second run adds no record for a kernel it already recorded.
; RUN: %xelrt-plix-opt -passes=plix-metal-air,plix-metal-air %s | FileCheck %s --check-prefix=TWICE

target datalayout = "e-p:64:64:64-i1:8:8-i8:8:8-i16:16:16-i32:32:32-i64:64:64-f32:32:32-f64:64:64-v16:16:16-v24:32:32-v32:32:32-v48:64:64-v64:64:64-v96:128:128-v128:128:128-v192:256:256-v256:256:256-v512:512:512-v1024:1024:1024-n8:16:32"
target triple = "air64-apple-macosx15.0.0"

; CHECK: target datalayout = "e-p:64:64:64-i1:8:8-i8:8:8-i16:16:16-i32:32:32-i64:64:64-f32:32:32-f64:64:64-v16:16:16-v24:32:32-v32:32:32-v48:64:64-v64:64:64-v96:128:128-v128:128:128-v192:256:256-v256:256:256-v512:512:512-v1024:1024:1024-n8:16:32"
; CHECK: target triple = "air64-apple-macosx26.0.0"

%struct.Params = type { ptr, i32 }

declare i32 @air.threadgroup_position_in_grid.x()
declare i32 @air.threads_per_threadgroup.x()
declare i32 @air.thread_position_in_threadgroup.x()
declare void @air.wg.barrier(i32, i32) convergent
declare i32 @air.atomic.global.add.s.i32(ptr, i32, i32, i32, i1)
declare void @llvm.memcpy.p0.p0.i64(ptr, ptr, i64, i1)

@partial = external addrspace(3) global [64 x float]

; Thread positions read in helpers arrive as arguments down the call chain.
; CHECK-LABEL: define i32 @lane(<3 x i32> %threadgroup_position_in_grid, <3 x i32> %thread_position_in_threadgroup,
; CHECK-NEXT: [[X:%.*]] = extractelement <3 x i32> %thread_position_in_threadgroup, i64 0
; CHECK-NEXT: ret i32 [[X]]
define internal i32 @lane() {
  %t = call i32 @air.thread_position_in_threadgroup.x()
  ret i32 %t
}

; CHECK-LABEL: define void @vector_add(
; CHECK-SAME: ptr addrspace(1) "air-buffer-no-alias" "nocapture" "noundef" "readonly" %a,
; CHECK-SAME: ptr addrspace(1) "air-buffer-no-alias" "nocapture" "noundef" "readonly" %b,
; CHECK-SAME: ptr addrspace(1) "air-buffer-no-alias" "nocapture" "noundef" "writeonly" %out,
; CHECK-SAME: ptr addrspace(2) "air-buffer-no-alias" "nocapture" "noundef" "readonly" %n,
; CHECK-SAME: <3 x i32> %threadgroup_position_in_grid, <3 x i32> %thread_position_in_threadgroup, <3 x i32> %threads_per_threadgroup, <3 x i32> %threads_per_grid, i32 %thread_index_in_simdgroup)
; CHECK:   %.loaded = load i32, ptr addrspace(2) %n, align 4
; CHECK:   getelementptr inbounds float, ptr addrspace(1) %a
; CHECK:   store float %sum, ptr addrspace(1)
define void @vector_add(ptr %a, ptr %b, ptr %out, i32 %n) #0 {
entry:
  %g = call i32 @air.threadgroup_position_in_grid.x()
  %s = call i32 @air.threads_per_threadgroup.x()
  %t = call i32 @air.thread_position_in_threadgroup.x()
  %gs = mul i32 %g, %s
  %i = add i32 %gs, %t
  %in = icmp slt i32 %i, %n
  br i1 %in, label %body, label %done
body:
  %i64 = sext i32 %i to i64
  %pa = getelementptr inbounds float, ptr %a, i64 %i64
  %pb = getelementptr inbounds float, ptr %b, i64 %i64
  %va = load float, ptr %pa, align 4
  %vb = load float, ptr %pb, align 4
  %sum = fadd float %va, %vb
  %po = getelementptr inbounds float, ptr %out, i64 %i64
  store float %sum, ptr %po, align 4
  br label %done
done:
  ret void
}

; A scalar arrives through a constant pointer, a structure through a device
; pointer whose loaded copy holds device pointers.
; CHECK-LABEL: define void @scalar_struct(
; CHECK-SAME: ptr addrspace(1) {{.*}}"writeonly" %out, ptr addrspace(2) {{.*}}"readonly" %scale, ptr addrspace(1) {{.*}}"readonly" %p,
; CHECK:   %.loaded = load float, ptr addrspace(2) %scale, align 4
; CHECK:   [[AGG:%.*]] = load { ptr addrspace(1), i32 }, ptr addrspace(1) %p, align 8
; CHECK:   [[DATA:%.*]] = extractvalue { ptr addrspace(1), i32 } [[AGG]], 0
; CHECK:   getelementptr float, ptr addrspace(1) [[DATA]]
; CHECK-NOT: .dummy
; CHECK: ret void
define void @scalar_struct(ptr %out, float %scale, %struct.Params %p) #0 {
  %data = extractvalue %struct.Params %p, 0
  %i = call i32 @lane()
  %i64 = sext i32 %i to i64
  %src = getelementptr float, ptr %data, i64 %i64
  %v = load float, ptr %src
  %m = fmul float %v, %scale
  %dst = getelementptr float, ptr %out, i64 %i64
  store float %m, ptr %dst
  ret void
}

; A threadgroup reduction: the variable becomes a binding, the barrier
; keeps the kernel from being nosync, the atomic's declaration moves to the
; device address space, the fneg becomes an fsub without fast-math flags.
; CHECK-LABEL: define void @reduce(
; CHECK-SAME: %in, ptr addrspace(1) {{.*}}"writeonly" %total, ptr addrspace(1) "air-buffer-no-alias" "nocapture" "noundef" %count,
; CHECK-SAME: #[[REDUCE:[0-9]+]]
; CHECK:   load ptr addrspace(3), ptr addrspace(2) @partial
; CHECK:   call void @air.wg.barrier(i32 2, i32 1)
; CHECK:   [[NEG:%.*]] = fsub float -0.000000e+00, %r
; CHECK:   store float [[NEG]], ptr addrspace(1) %total
; CHECK:   call i32 @air.atomic.global.add.s.i32(ptr addrspace(1) %count,
define void @reduce(ptr %in, ptr %total, ptr %count) #0 {
  %t = call i32 @air.thread_position_in_threadgroup.x()
  %t64 = zext i32 %t to i64
  %src = getelementptr float, ptr %in, i64 %t64
  %v = load float, ptr %src
  %slot = getelementptr [64 x float], ptr addrspace(3) @partial, i64 0, i64 %t64
  store float %v, ptr addrspace(3) %slot
  call void @air.wg.barrier(i32 2, i32 1)
  %first = icmp eq i32 %t, 0
  br i1 %first, label %sum, label %done
sum:
  %a = load float, ptr addrspace(3) @partial
  %s1 = getelementptr [64 x float], ptr addrspace(3) @partial, i64 0, i64 1
  %b = load float, ptr addrspace(3) %s1
  %r = fadd float %a, %b
  %neg = fneg nnan float %r
  store float %neg, ptr %total
  %old = call i32 @air.atomic.global.add.s.i32(ptr %count, i32 1, i32 0, i32 2, i1 true)
  br label %done
done:
  ret void
}

; A helper that returns a pointer: its callers' results take the new return
; type, so the address computed from them is valid.
; CHECK-LABEL: define void @helper_pointer(
; CHECK:   [[PX:%.*]] = call ptr addrspace(1) @element(ptr addrspace(1) %x,
; CHECK:   [[Q:%.*]] = getelementptr float, ptr addrspace(1) [[PX]], i64 1
; CHECK:   load float, ptr addrspace(1) [[Q]]
; CHECK:   [[PY:%.*]] = call ptr addrspace(1) @element(ptr addrspace(1) %y,
; CHECK:   store float %v, ptr addrspace(1) [[PY]]
define void @helper_pointer(ptr %x, ptr %y) #0 {
  %i = call i32 @lane()
  %px = call ptr @element(ptr %x, i32 %i)
  %q = getelementptr float, ptr %px, i64 1
  %v = load float, ptr %q
  %py = call ptr @element(ptr %y, i32 %i)
  store float %v, ptr %py
  ret void
}

; A memcpy between buffers is declared again for device pointers; freeze
; and the lifetime markers go.
; CHECK-LABEL: define void @copy(
; CHECK-SAME: "writeonly" %dst, ptr addrspace(1) {{.*}}"readonly" %src,
; CHECK-NOT: freeze
; CHECK-NOT: lifetime
; CHECK:   call void @llvm.memcpy.p1.p1.i64(ptr addrspace(1) %dst, ptr addrspace(1) %src, i64 %.loaded, i1 false)
; CHECK-NEXT: ret void
define void @copy(ptr %dst, ptr %src, i64 %n) #0 {
  %tmp = alloca [16 x i8]
  call void @llvm.lifetime.start.p0(ptr %tmp)
  %f = freeze i64 %n
  call void @llvm.memcpy.p0.p0.i64(ptr %dst, ptr %src, i64 %f, i1 false)
  call void @llvm.lifetime.end.p0(ptr %tmp)
  ret void
}

; A buffer the kernel reads and writes is neither readonly nor writeonly.
; CHECK-LABEL: define void @in_place(ptr addrspace(1) "air-buffer-no-alias" "nocapture" "noundef" %x,
define void @in_place(ptr %x) #0 {
  %i = call i32 @lane()
  %i64 = zext i32 %i to i64
  %p = getelementptr float, ptr %x, i64 %i64
  %v = load float, ptr %p
  %d = fmul float %v, 2.0
  store float %d, ptr %p
  ret void
}

; CHECK-LABEL: define internal ptr addrspace(1) @element(ptr addrspace(1) %base, i32 %i)
; CHECK:   [[P:%.*]] = getelementptr float, ptr addrspace(1) %base
; CHECK:   ret ptr addrspace(1) [[P]]
define internal ptr @element(ptr %base, i32 %i) {
  %i64 = sext i32 %i to i64
  %p = getelementptr float, ptr %base, i64 %i64
  ret ptr %p
}

; CHECK-NOT: declare void @llvm.lifetime
; CHECK: attributes #[[REDUCE]] = {
; CHECK-NOT: nosync
; CHECK-SAME: "metal.kernel"
; CHECK-NOT: metal.air_
; CHECK-NOT: "metal.threads_per_grid"
; CHECK: !air.kernel = !{![[VADD:[0-9]+]], ![[SCALAR:[0-9]+]], ![[RED:[0-9]+]], ![[HELP:[0-9]+]], ![[COPY:[0-9]+]], ![[INPLACE:[0-9]+]]}
; CHECK: !air.version = !{![[VERSION:[0-9]+]]}
; CHECK: ![[VADD]] = !{ptr @vector_add, ![[EMPTY:[0-9]+]], ![[VADDARGS:[0-9]+]]}
; CHECK: ![[EMPTY]] = !{}
; CHECK: ![[VADDARGS]] = !{![[A:[0-9]+]], ![[B:[0-9]+]], ![[OUT:[0-9]+]], ![[N:[0-9]+]], ![[TG:[0-9]+]], ![[TPT:[0-9]+]], ![[TPTG:[0-9]+]], ![[TPG:[0-9]+]], ![[SIMD:[0-9]+]]}
; CHECK: ![[A]] = !{i32 0, !"air.buffer", !"air.location_index", i32 0, i32 1, !"air.read", !"air.address_space", i32 1, !"air.arg_type_name", !"float", !"air.arg_name", !"a"}
; CHECK: ![[OUT]] = !{i32 2, !"air.buffer", !"air.location_index", i32 2, i32 1, !"air.write", !"air.address_space", i32 1, !"air.arg_type_name", !"float", !"air.arg_name", !"out"}
; CHECK: ![[N]] = !{i32 3, !"air.buffer", !"air.location_index", i32 3, i32 1, !"air.read", !"air.address_space", i32 2, !"air.arg_type_name", !"int", !"air.arg_name", !"n"}
; CHECK: ![[TG]] = !{i32 4, !"air.threadgroup_position_in_grid", !"air.arg_type_name", !"uint3", !"air.arg_name", !"threadgroup_position_in_grid", !"air.arg_unused"}
; CHECK: ![[SIMD]] = !{i32 8, !"air.thread_index_in_simdgroup", !"air.arg_type_name", !"uint", !"air.arg_name", !"thread_index_in_simdgroup"}
; CHECK: !{i32 2, !"air.buffer", !"air.location_index", i32 2, i32 1, !"air.read_write", !"air.address_space", i32 1, !"air.arg_type_name", !"void", !"air.arg_name", !"count"}
; CHECK: !{i32 0, !"air.buffer", !"air.location_index", i32 0, i32 1, !"air.read_write", !"air.address_space", i32 1, !"air.arg_type_name", !"float", !"air.arg_name", !"x"}
; CHECK: ![[VERSION]] = !{i32 2, i32 8, i32 0}

; TWICE: !air.kernel = !{!{{[0-9]+}}, !{{[0-9]+}}, !{{[0-9]+}}, !{{[0-9]+}}, !{{[0-9]+}}, !{{[0-9]+}}}

attributes #0 = { "metal.kernel" "target-features"="+air2_8,+metal3_1" }
