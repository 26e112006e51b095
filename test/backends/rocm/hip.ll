; A small stand-in for ROCm's hip library.
target triple = "amdgcn-amd-amdhsa"

define void @__hip_device_fence() {
  fence syncscope("agent") seq_cst
  ret void
}
