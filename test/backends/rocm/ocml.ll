; A small stand-in for ROCm's ocml: math functions that read the control
; variables the linker adds to the kernel module, as the real library does.
target datalayout = "e-p:64:64-p1:64:64-p2:32:32-p3:32:32-p4:64:64-p5:32:32-p6:32:32-p7:160:256:256:32-p8:128:128:128:48-p9:192:256:256:32-i64:64-v16:16-v24:32-v32:32-v48:64-v96:128-v192:256-v256:256-v512:512-v1024:1024-v2048:2048-n32:64-S32-A5-G1-ni:7:8:9"
target triple = "amdgcn-amd-amdhsa"

@__oclc_finite_only_opt = external local_unnamed_addr addrspace(4) constant i8
@__oclc_daz_opt = external local_unnamed_addr addrspace(4) constant i8
@__oclc_correctly_rounded_sqrt32 = external local_unnamed_addr addrspace(4) constant i8
@__oclc_ISA_version = external local_unnamed_addr addrspace(4) constant i32

define float @__ocml_sqrt_f32(float %x) {
entry:
  %daz = load i8, ptr addrspace(4) @__oclc_daz_opt
  %exact = load i8, ptr addrspace(4) @__oclc_correctly_rounded_sqrt32
  %flush = icmp ne i8 %daz, 0
  %rounded = icmp ne i8 %exact, 0
  %root = call float @llvm.sqrt.f32(float %x)
  %approx = call float @llvm.amdgcn.sqrt.f32(float %x)
  %pick = select i1 %rounded, float %root, float %approx
  %zero = select i1 %flush, float 0.0, float %pick
  %tiny = fcmp olt float %x, 0x3810000000000000
  %result = select i1 %tiny, float %zero, float %pick
  ret float %result
}

define float @__ocml_fmax_f32(float %a, float %b) {
entry:
  %finite = load i8, ptr addrspace(4) @__oclc_finite_only_opt
  %fast = icmp ne i8 %finite, 0
  %max = call float @llvm.maxnum.f32(float %a, float %b)
  %plain = select i1 %fast, float %a, float %max
  ret float %plain
}

define float @__ocml_cos_f32(float %x) {
entry:
  %isa = load i32, ptr addrspace(4) @__oclc_ISA_version
  %new = icmp sge i32 %isa, 9000
  %c = call float @llvm.cos.f32(float %x)
  %r = select i1 %new, float %c, float 1.0
  ret float %r
}

declare float @llvm.sqrt.f32(float)
declare float @llvm.amdgcn.sqrt.f32(float)
declare float @llvm.maxnum.f32(float, float)
declare float @llvm.cos.f32(float)
