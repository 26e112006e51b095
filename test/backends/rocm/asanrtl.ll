; A small stand-in for ROCm's address-sanitizer device runtime: the report
; entries the instrumentation calls; each traps.
target datalayout = "e-p:64:64-p1:64:64-p2:32:32-p3:32:32-p4:64:64-p5:32:32-p6:32:32-p7:160:256:256:32-p8:128:128:128:48-p9:192:256:256:32-i64:64-v16:16-v24:32-v32:32-v48:64-v96:128-v192:256-v256:256-v512:512-v1024:1024-v2048:2048-n32:64-S32-A5-G1-ni:7:8:9"
target triple = "amdgcn-amd-amdhsa"

define void @__asan_report_load1(i64 %addr) { call void @llvm.trap()
  unreachable }
define void @__asan_report_load2(i64 %addr) { call void @llvm.trap()
  unreachable }
define void @__asan_report_load4(i64 %addr) { call void @llvm.trap()
  unreachable }
define void @__asan_report_load8(i64 %addr) { call void @llvm.trap()
  unreachable }
define void @__asan_report_load16(i64 %addr) { call void @llvm.trap()
  unreachable }
define void @__asan_report_load_n(i64 %addr, i64 %size) { call void @llvm.trap()
  unreachable }
define void @__asan_report_store1(i64 %addr) { call void @llvm.trap()
  unreachable }
define void @__asan_report_store2(i64 %addr) { call void @llvm.trap()
  unreachable }
define void @__asan_report_store4(i64 %addr) { call void @llvm.trap()
  unreachable }
define void @__asan_report_store8(i64 %addr) { call void @llvm.trap()
  unreachable }
define void @__asan_report_store16(i64 %addr) { call void @llvm.trap()
  unreachable }
define void @__asan_report_store_n(i64 %addr, i64 %size) { call void @llvm.trap()
  unreachable }

; Called by the module constructor the instrumentation adds.
define void @__asan_init() { ret void }
define void @__asan_version_mismatch_check_v8() { ret void }

; Never called by instrumented kernels.
define void @__asan_poison_region(i64 %addr, i64 %size) { ret void }

declare void @llvm.trap()
