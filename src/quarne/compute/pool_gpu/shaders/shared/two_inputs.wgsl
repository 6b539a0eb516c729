// The bindings of shaders that read two buffers: `input`, a `second` buffer
// (a second image, the data or a table), `output` and the shader's own Params.
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read> second: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<storage, read> params: Params;
