// The cost of building one embedded shader on the process's device: its
// pipeline is made and dispatched once (the software device compiles at
// the first dispatch) over zeroed buffers, and the process's CPU seconds
// and wall seconds for that are printed. With "--list", prints every
// embedded shader file instead; "unavailable" and a reason without a device.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "quarne/compute/pool_gpu/device.h"
#include "quarne/compute/pool_gpu/mod.h"
#include "quarne/compute/pool_gpu/shaders.h"

namespace {

using namespace quarne::compute::pool_gpu;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int build(std::string_view file) {
  auto inner = GpuPool::ensure_init();
  if (!inner) {
    std::printf("unavailable %s\n", inner.error().message.c_str());
    return 0;
  }
  GpuInner& g = **inner;
  GpuDevice& dev = g.device();
  const auto source = embedded_shader(file);
  if (!source) {
    std::fprintf(stderr, "no embedded shader %.*s\n", int(file.size()), file.data());
    return 2;
  }
  const double cpu0 = cpu_seconds();
  const auto wall0 = std::chrono::steady_clock::now();
  auto p = g.resolve_pipeline(file, file, *source);
  if (!p) {
    std::fprintf(stderr, "%s\n", p.error().message.c_str());
    return 1;
  }
  // Zeroed buffers big enough for any parameter block: every shader reads
  // an output size of 0 and returns, but it is built all the same.
  constexpr std::uint64_t BYTES = 1 << 16;
  constexpr std::uint32_t STORAGE = USAGE_STORAGE | USAGE_COPY_DST | USAGE_COPY_SRC;
  std::vector<BufferPtr> buffers;
  std::vector<BufferBinding> bindings;
  for (std::uint32_t i = 0; i < (*p)->binding_count; ++i) {
    buffers.push_back(dev.create_buffer("build_probe", BYTES, STORAGE));
    if (!buffers.back()) return 1;
    dev.write_buffer(*buffers.back(), 0, std::vector<std::uint8_t>(BYTES));
    bindings.push_back({buffers.back().get(), 0, BYTES});
  }
  ObjectPtr group = dev.create_bind_group(file, *(*p)->bind_group_layout, bindings);
  if (!group) return 1;
  auto enc = dev.create_command_encoder("build_probe");
  enc->dispatch(*(*p)->pipeline, *group, 1, 1, 1);
  dev.submit(std::move(enc));
  if (auto r = g.wait_for_queue("shader build probe"); !r) {
    std::fprintf(stderr, "%s\n", r.error().message.c_str());
    return 1;
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall0;
  std::printf("%.3f %.3f\n", cpu_seconds() - cpu0, wall.count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
    for (const EmbeddedShader& s : embedded_shaders())
      std::printf("%.*s\n", int(s.file.size()), s.file.data());
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SHADER.wgsl | --list\n", argv[0]);
    return 2;
  }
  return build(argv[1]);
}
