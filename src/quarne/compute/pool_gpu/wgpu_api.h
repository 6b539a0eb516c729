// The functions of the run-time loaded GPU library, resolved once by name.
// The declarations come from the headers installed with the library; the
// build never links against it, so a machine without it still loads the
// module and reports the GPU unavailable.
#pragma once
#include <string>

#if __has_include(<wgpu.h>)
#define QUARNE_HAVE_WGPU 1
#include <wgpu.h>

namespace quarne::compute::pool_gpu {

// Every function the back end calls. Functions the library exports but
// aborts in (wait-any, asynchronous pipeline creation, map-state queries,
// compilation info, proc-address lookup, label setters) are deliberately
// absent, so no code path can reach them.
#define QUARNE_WGPU_FUNCTIONS(X)                                                         \
  X(wgpuGetVersion)                                                                       \
  X(wgpuCreateInstance) X(wgpuInstanceRelease) X(wgpuInstanceRequestAdapter)             \
  X(wgpuInstanceEnumerateAdapters) X(wgpuInstanceProcessEvents)                          \
  X(wgpuAdapterGetInfo) X(wgpuAdapterInfoFreeMembers) X(wgpuAdapterHasFeature)           \
  X(wgpuAdapterGetLimits) X(wgpuAdapterRequestDevice) X(wgpuAdapterRelease)              \
  X(wgpuDeviceGetQueue) X(wgpuDeviceGetLimits) X(wgpuDeviceCreateBuffer)                 \
  X(wgpuDeviceCreateShaderModule) X(wgpuDeviceCreateBindGroupLayout)                     \
  X(wgpuDeviceCreatePipelineLayout) X(wgpuDeviceCreateComputePipeline)                   \
  X(wgpuDeviceCreateBindGroup) X(wgpuDeviceCreateCommandEncoder)                         \
  X(wgpuDevicePushErrorScope) X(wgpuDevicePopErrorScope) X(wgpuDevicePoll)               \
  X(wgpuDeviceDestroy) X(wgpuDeviceRelease)                                               \
  X(wgpuQueueWriteBuffer) X(wgpuQueueSubmit) X(wgpuQueueRelease)                          \
  X(wgpuQueueOnSubmittedWorkDone)                                                         \
  X(wgpuBufferMapAsync) X(wgpuBufferGetConstMappedRange) X(wgpuBufferGetMappedRange)     \
  X(wgpuBufferUnmap) X(wgpuBufferGetSize) X(wgpuBufferDestroy) X(wgpuBufferRelease)      \
  X(wgpuShaderModuleRelease) X(wgpuBindGroupLayoutRelease) X(wgpuPipelineLayoutRelease)  \
  X(wgpuComputePipelineGetBindGroupLayout) X(wgpuComputePipelineRelease)                 \
  X(wgpuBindGroupRelease)                                                                 \
  X(wgpuCommandEncoderBeginComputePass) X(wgpuCommandEncoderCopyBufferToBuffer)          \
  X(wgpuCommandEncoderClearBuffer) X(wgpuCommandEncoderFinish) X(wgpuCommandEncoderRelease) \
  X(wgpuComputePassEncoderSetPipeline) X(wgpuComputePassEncoderSetBindGroup)             \
  X(wgpuComputePassEncoderDispatchWorkgroups) X(wgpuComputePassEncoderEnd)               \
  X(wgpuComputePassEncoderRelease) X(wgpuCommandBufferRelease)

struct WgpuApi {
#define QUARNE_WGPU_MEMBER(name) decltype(&::name) name = nullptr;
  QUARNE_WGPU_FUNCTIONS(QUARNE_WGPU_MEMBER)
#undef QUARNE_WGPU_MEMBER
};

// The library at WGPU_LIB_PATH, or else the one in the folder told by
// set_wgpu_library_folder, loaded once for the process with every function
// resolved; null with the reason in *error when there is none, it cannot be
// loaded or it lacks a function.
const WgpuApi* wgpu_api(std::string* error);

}  // namespace quarne::compute::pool_gpu

#endif

namespace quarne::compute::pool_gpu {

// Where the installed GPU package keeps its library, found at run time by
// the Python layer (which can look the package up) before the first GPU
// use; an empty text says the package is not installed. The same build so
// serves machines with and without the package.
void set_wgpu_library_folder(std::string folder);

// Whether this build has the GPU layer at all: without its headers at build
// time the GPU back end is not compiled in.
bool wgpu_layer_built();

}  // namespace quarne::compute::pool_gpu
