; A module shaped as the Metal pipeline leaves it before its kernels get
; bodies: AIR declarations with typed-pointer-looking address spaces,
; threadgroup and constant globals.
target datalayout = "e-p:64:64:64-i1:8:8-i8:8:8-i16:16:16-i32:32:32-i64:64:64-f32:32:32-f64:64:64-v16:16:16-v24:32:32-v32:32:32-v48:64:64-v64:64:64-v96:128:128-v128:128:128-v192:256:256-v256:256:256-v512:512:512-v1024:1024:1024-n8:16:32"
target triple = "air64-apple-macosx15.0.0"

%struct.Params = type { i32, float, [2 x i64] }

@shared = internal addrspace(3) global [256 x float] undef, align 4
@shared_ints = internal addrspace(3) global [64 x i32] undef, align 16
@params = addrspace(2) constant %struct.Params { i32 3, float 2.5, [2 x i64] [i64 1, i64 -1] }, align 8
@lookup = internal addrspace(2) constant [4 x half] [half 0xH3C00, half 0xH4000, half 0xH4200, half 0xH0000]
@device_table = addrspace(1) global ptr addrspace(1) null

declare float @air.fast_sin.f32(float) #0
declare <4 x float> @air.fast_fma.v4f32(<4 x float>, <4 x float>, <4 x float>) #0
declare void @air.wg.barrier(i32, i32) #1
declare float @air.atomic.global.add.f32(ptr addrspace(1) nocapture, float, i32, i32, i1) #1
declare i32 @air.atomic.local.xchg.i32(ptr addrspace(3) nocapture, i32, i32, i32, i1) #1
declare void @kernel(ptr addrspace(1) noalias, ptr addrspace(2), i32 zeroext, <3 x i32>) #2

attributes #0 = { nounwind readnone willreturn }
attributes #1 = { convergent nounwind }
attributes #2 = { "metal.kernel"="true" }
