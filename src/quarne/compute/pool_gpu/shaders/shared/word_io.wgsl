// The usual three bindings: input words, output words and the shader's own
// Params block (declared by the shader; WGSL takes declarations in any order).
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<storage, read> params: Params;
