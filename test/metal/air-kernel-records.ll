; The kernel records step on its own: one "air.kernel" record per kernel,
; with buffers, scalars and the optional work-group size.
; RUN: %xelrt-plix-opt -passes=plix-air-kernel-records %s | FileCheck %s
; Running the step again adds no record.
; RUN: %xelrt-plix-opt -passes=plix-air-kernel-records,plix-air-kernel-records %s | FileCheck %s

target triple = "air64-apple-macosx15.0.0"

%pair = type { i32, i32 }

define void @example(ptr addrspace(1) %a, i32 %n, ptr addrspace(1) %out) "metal.kernel" "air.kernel" {
  %i = sext i32 %n to i64
  %p = getelementptr float, ptr addrspace(1) %a, i64 %i
  %v = load float, ptr addrspace(1) %p
  %q = getelementptr float, ptr addrspace(1) %out, i64 %i
  store float %v, ptr addrspace(1) %q
  ret void
}

define void @kinds(ptr addrspace(1) readonly %r, ptr addrspace(2) writeonly %c, ptr addrspace(1) "writeonly" %w,
                   ptr addrspace(1) "memory"="argmem: readonly" %m, i1 %flag, double %d, ptr addrspace(1) %s,
                   <2 x i32> %v, ptr addrspace(1)) "metal.kernel" "air.max_work_group_size"="256x" {
  %x = load i32, ptr addrspace(1) %r
  %y = load half, ptr addrspace(2) %c
  store i16 0, ptr addrspace(1) %w
  %z = load i64, ptr addrspace(1) %m
  %e = load %pair, ptr addrspace(1) %s
  %b = load i8, ptr addrspace(1) %0
  ret void
}

define void @size_plain(ptr addrspace(1) %p) "metal.kernel" "air.max_work_group_size"=" +1024" {
  ret void
}

; No number, or one beyond 32 bits: no entry.
define void @size_text(ptr addrspace(1) %p) "metal.kernel" "air.max_work_group_size"="wide" {
  ret void
}

define void @size_huge(ptr addrspace(1) %p) "metal.kernel" "air.max_work_group_size"="4294967296" {
  ret void
}

define void @not_a_kernel(ptr addrspace(1) %p) "air.kernel" {
  ret void
}

; Buffer access from every spelling: enum and string attributes, each value
; of "memory", none, and the constant address space, which is read whatever
; it says. The first rule that applies wins.
define void @access(ptr addrspace(1) readonly %read_enum, ptr addrspace(1) "readonly" %read_string,
                    ptr addrspace(1) writeonly %write_enum, ptr addrspace(1) "writeonly" %write_string,
                    ptr addrspace(1) "memory"="argmem: readonly" %memory_read,
                    ptr addrspace(1) "memory"="argmem: writeonly" %memory_write,
                    ptr addrspace(1) "memory"="argmem: readwrite" %memory_read_write,
                    ptr addrspace(1) "memory"="none" %memory_other, ptr addrspace(1) %plain,
                    ptr addrspace(2) %constant, ptr addrspace(2) writeonly %constant_write,
                    ptr addrspace(2) "memory"="argmem: writeonly" %constant_memory_write,
                    ptr addrspace(1) writeonly "readonly" %both,
                    ptr addrspace(1) writeonly "memory"="argmem: readonly" %write_first) "metal.kernel" {
  ret void
}

; CHECK: define void @example({{.*}}) #[[EXAMPLE:[0-9]+]]
; CHECK: define void @not_a_kernel({{.*}}) #[[PLAIN:[0-9]+]]
; CHECK: attributes #[[EXAMPLE]] = { "metal.kernel" }
; CHECK: attributes #[[PLAIN]] = { "air.kernel" }

; CHECK: !air.kernel = !{![[EX:[0-9]+]], ![[KINDS:[0-9]+]], ![[PLAINSIZE:[0-9]+]], ![[TEXT:[0-9]+]], ![[HUGE:[0-9]+]], ![[ACCESS:[0-9]+]]}
; CHECK: ![[EX]] = !{ptr @example, ![[EMPTY:[0-9]+]], ![[EXARGS:[0-9]+]]}
; CHECK: ![[EMPTY]] = !{}
; CHECK: ![[EXARGS]] = !{![[A:[0-9]+]], ![[N:[0-9]+]], ![[OUT:[0-9]+]]}
; CHECK: ![[A]] = !{i32 0, !"air.buffer", !"air.location_index", i32 0, i32 1, !"air.read_write", !"air.address_space", i32 1, !"air.arg_type_name", !"float", !"air.arg_name", !"a"}
; CHECK: ![[N]] = !{i32 1, !"air.arg_type_name", !"int", !"air.arg_name", !"n"}
; CHECK: ![[OUT]] = !{i32 2, !"air.buffer", !"air.location_index", i32 2, i32 1, !"air.read_write", !"air.address_space", i32 1, !"air.arg_type_name", !"float", !"air.arg_name", !"out"}
; CHECK: ![[KINDS]] = !{ptr @kinds, ![[EMPTY]], ![[KARGS:[0-9]+]], ![[SIZE256:[0-9]+]]}
; CHECK-NEXT: ![[KARGS]] = !{
; CHECK-NEXT: !{i32 0, !"air.buffer", !"air.location_index", i32 0, i32 1, !"air.read", !"air.address_space", i32 1, !"air.arg_type_name", !"int", !"air.arg_name", !"r"}
; CHECK-NEXT: !{i32 1, !"air.buffer", !"air.location_index", i32 1, i32 1, !"air.read", !"air.address_space", i32 2, !"air.arg_type_name", !"half", !"air.arg_name", !"c"}
; CHECK-NEXT: !{i32 2, !"air.buffer", !"air.location_index", i32 2, i32 1, !"air.write", !"air.address_space", i32 1, !"air.arg_type_name", !"short", !"air.arg_name", !"w"}
; CHECK-NEXT: !{i32 3, !"air.buffer", !"air.location_index", i32 3, i32 1, !"air.read", !"air.address_space", i32 1, !"air.arg_type_name", !"long", !"air.arg_name", !"m"}
; CHECK-NEXT: !{i32 4, !"air.arg_type_name", !"int", !"air.arg_name", !"flag"}
; CHECK-NEXT: !{i32 5, !"air.arg_type_name", !"unknown", !"air.arg_name", !"d"}
; CHECK-NEXT: !{i32 6, !"air.buffer", !"air.location_index", i32 6, i32 1, !"air.read_write", !"air.address_space", i32 1, !"air.arg_type_name", !"void", !"air.arg_name", !"s"}
; CHECK-NEXT: !{i32 7, !"air.arg_type_name", !"vector", !"air.arg_name", !"v"}
; CHECK-NEXT: !{i32 8, !"air.buffer", !"air.location_index", i32 8, i32 1, !"air.read_write", !"air.address_space", i32 1, !"air.arg_type_name", !"char"}
; CHECK-NEXT: ![[SIZE256]] = !{!"air.max_work_group_size", i32 256}
; CHECK: ![[PLAINSIZE]] = !{ptr @size_plain, ![[EMPTY]], !{{[0-9]+}}, ![[SIZE1024:[0-9]+]]}
; CHECK: ![[SIZE1024]] = !{!"air.max_work_group_size", i32 1024}
; CHECK: ![[TEXT]] = !{ptr @size_text, ![[EMPTY]], !{{[0-9]+}}}
; CHECK: ![[HUGE]] = !{ptr @size_huge, ![[EMPTY]], !{{[0-9]+}}}
; CHECK: ![[ACCESS]] = !{ptr @access, ![[EMPTY]], ![[ACCESSARGS:[0-9]+]]}
; CHECK-NEXT: ![[ACCESSARGS]] = !{
; CHECK-NEXT: !{i32 0, !"air.buffer", !"air.location_index", i32 0, i32 1, !"air.read", !"air.address_space", i32 1, {{.*}}, !"air.arg_name", !"read_enum"}
; CHECK-NEXT: !{i32 1, !"air.buffer", !"air.location_index", i32 1, i32 1, !"air.read", !"air.address_space", i32 1, {{.*}}, !"air.arg_name", !"read_string"}
; CHECK-NEXT: !{i32 2, !"air.buffer", !"air.location_index", i32 2, i32 1, !"air.write", !"air.address_space", i32 1, {{.*}}, !"air.arg_name", !"write_enum"}
; CHECK-NEXT: !{i32 3, !"air.buffer", !"air.location_index", i32 3, i32 1, !"air.write", !"air.address_space", i32 1, {{.*}}, !"air.arg_name", !"write_string"}
; CHECK-NEXT: !{i32 4, !"air.buffer", !"air.location_index", i32 4, i32 1, !"air.read", !"air.address_space", i32 1, {{.*}}, !"air.arg_name", !"memory_read"}
; CHECK-NEXT: !{i32 5, !"air.buffer", !"air.location_index", i32 5, i32 1, !"air.write", !"air.address_space", i32 1, {{.*}}, !"air.arg_name", !"memory_write"}
; CHECK-NEXT: !{i32 6, !"air.buffer", !"air.location_index", i32 6, i32 1, !"air.read_write", !"air.address_space", i32 1, {{.*}}, !"air.arg_name", !"memory_read_write"}
; CHECK-NEXT: !{i32 7, !"air.buffer", !"air.location_index", i32 7, i32 1, !"air.read_write", !"air.address_space", i32 1, {{.*}}, !"air.arg_name", !"memory_other"}
; CHECK-NEXT: !{i32 8, !"air.buffer", !"air.location_index", i32 8, i32 1, !"air.read_write", !"air.address_space", i32 1, {{.*}}, !"air.arg_name", !"plain"}
; CHECK-NEXT: !{i32 9, !"air.buffer", !"air.location_index", i32 9, i32 1, !"air.read", !"air.address_space", i32 2, {{.*}}, !"air.arg_name", !"constant"}
; CHECK-NEXT: !{i32 10, !"air.buffer", !"air.location_index", i32 10, i32 1, !"air.read", !"air.address_space", i32 2, {{.*}}, !"air.arg_name", !"constant_write"}
; CHECK-NEXT: !{i32 11, !"air.buffer", !"air.location_index", i32 11, i32 1, !"air.read", !"air.address_space", i32 2, {{.*}}, !"air.arg_name", !"constant_memory_write"}
; CHECK-NEXT: !{i32 12, !"air.buffer", !"air.location_index", i32 12, i32 1, !"air.read", !"air.address_space", i32 1, {{.*}}, !"air.arg_name", !"both"}
; CHECK-NEXT: !{i32 13, !"air.buffer", !"air.location_index", i32 13, i32 1, !"air.write", !"air.address_space", i32 1, {{.*}}, !"air.arg_name", !"write_first"}
