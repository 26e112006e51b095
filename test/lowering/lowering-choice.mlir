// The driver picks the first registry entry that answers for the triple, as
// the compiler does, and the default (host) lowering for no triple.
// RUN: xelrt-pop-opt %s --pass-pipeline='builtin.module(xelrt-lower-pop{print-lowering})' 2>&1 >/dev/null | FileCheck %s --check-prefix=NONE
// RUN: xelrt-pop-opt %s --pass-pipeline='builtin.module(xelrt-lower-pop{triple=aarch64-apple-darwin print-lowering})' 2>&1 >/dev/null | FileCheck %s --check-prefix=HOST
// RUN: xelrt-pop-opt %s --pass-pipeline='builtin.module(xelrt-lower-pop{triple=amdgcn-amd-amdhsa cpu=gfx942 print-lowering})' 2>&1 >/dev/null | FileCheck %s --check-prefix=AMDGPU
// RUN: xelrt-pop-opt %s --pass-pipeline='builtin.module(xelrt-lower-pop{triple=nvptx64-nvidia-cuda cpu=sm_90a print-lowering})' 2>&1 >/dev/null | FileCheck %s --check-prefix=NVPTX
// RUN: xelrt-pop-opt %s --pass-pipeline='builtin.module(xelrt-lower-pop{triple=air64-apple-macosx pointer-width=32 print-lowering})' 2>&1 >/dev/null | FileCheck %s --check-prefix=METAL
// RUN: not xelrt-pop-opt %s --pass-pipeline='builtin.module(xelrt-lower-pop{triple=x86_64-unknown-linux-gnu data-layout=nonsense})' 2>&1 | FileCheck %s --check-prefix=LAYOUT

// NONE: lowering: host
// HOST: lowering: host
// AMDGPU: lowering: amdgpu
// NVPTX: lowering: nvptx
// METAL: lowering: metal
// LAYOUT: error: invalid data layout
module {
}
