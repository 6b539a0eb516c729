// The bindings of shaders that blend two buffers through a mask: `input`, a
// `second` buffer, the `mask`, `output` and the shader's own Params.
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read> second: array<u32>;
@group(0) @binding(2) var<storage, read> mask: array<u32>;
@group(0) @binding(3) var<storage, read_write> output: array<u32>;
@group(0) @binding(4) var<storage, read> params: Params;
