; Static strings become stack copies, logging calls become air.os_log calls,
; internal functions are inlined; a module not aimed at AIR stays as it is.
; RUN: %xelrt-plix-opt -passes=plix-metal-module-rewrite %s | FileCheck %s
; RUN: sed -e 's/air64-apple/arm64-apple/' %s | %xelrt-plix-opt -passes=plix-metal-module-rewrite | FileCheck %s --check-prefix=HOST

target datalayout = "e-p:64:64:64-i1:8:8-i8:8:8-i16:16:16-i32:32:32-i64:64:64-f32:32:32-f64:64:64-v16:16:16-v24:32:32-v32:32:32-v48:64:64-v64:64:64-v96:128:128-v128:128:128-v192:256:256-v256:256:256-v512:512:512-v1024:1024:1024-n8:16:32"
target triple = "air64-apple-macosx15.0.0"

; The module's own format is used as it is; the other two are created once.
; CHECK:     @static_string_hello = private constant [6 x i8] c"hello\00"
; CHECK:     @.vexa.log.fmt = private addrspace(2) constant [3 x i8] c"%d\00"
; CHECK:     @.vexa.log.subsystem = private addrspace(2) constant [5 x i8] c"vexa\00"
; CHECK-NEXT: @.vexa.log.category = private addrspace(2) constant [6 x i8] c"print\00"
; CHECK-NOT: @.vexa.log
@static_string_hello = private constant [6 x i8] c"hello\00"
@static_string_zero = private constant [6 x i8] zeroinitializer
@static_string_declared = external constant [6 x i8]
@static_string_constant_space = private addrspace(2) constant [3 x i8] c"hi\00"
@.vexa.log.fmt = private addrspace(2) constant [3 x i8] c"%d\00"

; Two uses in one function share one copy made at the entry.
; CHECK-LABEL: define void @kernel(ptr %message)
; CHECK-NEXT:    [[BUF2:%.*]] = alloca [64 x i32], align 4
; CHECK-NEXT:    [[BUF1:%.*]] = alloca [64 x i32], align 4
; CHECK-NEXT:    [[COPY:%.*]] = alloca [6 x i8], align 16
; CHECK-NEXT:    store [6 x i8] c"hello\00", ptr [[COPY]], align 1
; CHECK-NOT:     alloca
; CHECK:         load i8, ptr [[COPY]]
; CHECK-NEXT:    load i8, ptr [[COPY]]
; CHECK-NEXT:    load i8, ptr @static_string_zero
; CHECK-NEXT:    load i8, ptr @static_string_declared
; CHECK-NEXT:    load i8, ptr addrspace(2) @static_string_constant_space
; The message's 64 bytes go into the buffer's 32-bit slots.
; CHECK-NEXT:    [[B0:%.*]] = getelementptr inbounds i8, ptr %message, i64 0
; CHECK-NEXT:    [[C0:%.*]] = load i8, ptr [[B0]], align 1
; CHECK-NEXT:    [[Z0:%.*]] = zext i8 [[C0]] to i32
; CHECK-NEXT:    [[S0:%.*]] = getelementptr inbounds [64 x i32], ptr [[BUF1]], i32 0, i32 0
; CHECK-NEXT:    store i32 [[Z0]], ptr [[S0]], align 4
; CHECK:         [[B63:%.*]] = getelementptr inbounds i8, ptr %message, i64 63
; CHECK-NEXT:    [[C63:%.*]] = load i8, ptr [[B63]], align 1
; CHECK-NEXT:    [[Z63:%.*]] = zext i8 [[C63]] to i32
; CHECK-NEXT:    [[S63:%.*]] = getelementptr inbounds [64 x i32], ptr [[BUF1]], i32 0, i32 63
; CHECK-NEXT:    store i32 [[Z63]], ptr [[S63]], align 4
; CHECK-NEXT:    call void @air.os_log(ptr addrspace(2) @.vexa.log.subsystem, ptr addrspace(2) @.vexa.log.category, i32 1, ptr addrspace(2) @.vexa.log.fmt, ptr [[BUF1]], i64 256)
; CHECK-NOT:     __vexa_metal_os_log_64
; CHECK:         call void @air.os_log({{.*}}, ptr [[BUF2]], i64 256)
; CHECK-NEXT:    ret void
define void @kernel(ptr %message) {
  %a = load i8, ptr @static_string_hello
  %b = load i8, ptr @static_string_hello
  %c = load i8, ptr @static_string_zero
  %d = load i8, ptr @static_string_declared
  %e = load i8, ptr addrspace(2) @static_string_constant_space
  call void @__vexa_metal_os_log_64(ptr %message)
  call void @__vexa_metal_os_log_64(ptr @static_string_hello)
  ret void
}

; Another function gets its own copy.
; CHECK-LABEL: define internal void @helper()
; CHECK-NEXT:    [[OWN:%.*]] = alloca [6 x i8], align 16
; CHECK-NEXT:    store [6 x i8] c"hello\00", ptr [[OWN]], align 1
; CHECK-NEXT:    load i8, ptr [[OWN]]
define internal void @helper() noinline {
  %a = load i8, ptr @static_string_hello
  ret void
}

; CHECK: define internal void @internal_kernel() #[[NOINLINE:[0-9]+]]
define internal void @internal_kernel() noinline "metal.kernel" {
  ret void
}
; CHECK: define private void @private_helper() #[[NOINLINE_ONLY:[0-9]+]]
define private void @private_helper() noinline {
  ret void
}
; CHECK: define internal void @unoptimised() #[[OPTNONE:[0-9]+]]
define internal void @unoptimised() noinline optnone {
  ret void
}

; The hook is gone; air.os_log is declared without attributes.
; CHECK-NOT: __vexa_metal_os_log_64
; CHECK:     declare void @air.os_log(ptr addrspace(2), ptr addrspace(2), i32, ptr addrspace(2), ptr, i64){{$}}
declare void @__vexa_metal_os_log_64(ptr)

; CHECK-DAG: attributes #[[NOINLINE]] = { noinline "metal.kernel" }
; CHECK-DAG: attributes #[[NOINLINE_ONLY]] = { noinline }
; CHECK-DAG: attributes #[[OPTNONE]] = { noinline optnone }
; CHECK-DAG: attributes #{{[0-9]+}} = { alwaysinline }

; HOST-NOT: alloca
; HOST-NOT: air.os_log
; HOST-NOT: alwaysinline
; HOST:     call void @__vexa_metal_os_log_64(ptr %message)
