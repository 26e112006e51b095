; A small stand-in for ROCm's opencl library.
target triple = "amdgcn-amd-amdhsa"

define i32 @__printf_alloc(i32 %bytes) {
  ret i32 0
}
