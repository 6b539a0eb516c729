/*
 * Puts the native fast paths behind the one function shape that the path tables hold. Each entry
 * unpacks the request, calls a path and turns its answer into an outcome: nothing there means not
 * applicable, a value means done. Composite and put-alpha call the same function and divide the
 * one-operation batches between them, so a given batch reaches it through one of the two at most.
 * Flip and transpose is the one path here that can also refuse.
 */
#include "quarne/compute/pool_gpu/native_entry.h"

#include "quarne/compute/pool_gpu/native/byte_ops.h"
#include "quarne/compute/pool_gpu/native/composite.h"
#include "quarne/compute/pool_gpu/native/flip_transpose.h"
#include "quarne/compute/pool_gpu/native/layout_entry.h"

namespace quarne::compute::pool_gpu {

namespace {

// Only the presence of an answer is tested, not its success: a present answer is passed on as
// done, whatever Result it carries.
NativeOutcome answered(NativeAnswer a) {
  return a ? NativeOutcome::done(std::move(*a)) : NativeOutcome::not_applicable();
}

}  // namespace

NativeOutcome native_rgb_crop(const NativeRequest& r) {
  return answered(run_native_rgb_crop(r.gpu, r.ops, r.image, r.mode));
}
NativeOutcome native_rgb_luma_merge(const NativeRequest& r) {
  return answered(run_native_rgb_luma_merge(r.gpu, r.ops, r.image, r.mode));
}
NativeOutcome native_masked_byte_paste(const NativeRequest& r) {
  return answered(run_native_masked_byte_paste(r.gpu, r.ops, r.image, r.mode));
}
NativeOutcome native_hsv_pad(const NativeRequest& r) {
  return answered(run_native_hsv_pad(r.gpu, r.ops, r.image, r.mode));
}
NativeOutcome native_rgb_to_rgba_paste(const NativeRequest& r) {
  return answered(run_native_rgb_to_rgba_paste(r.gpu, r.ops, r.image, r.mode));
}
NativeOutcome native_byte_paste(const NativeRequest& r) {
  return answered(run_native_byte_paste(r.gpu, r.ops, r.image, r.mode));
}

// The composite, then the put-alpha paths, share one entry that tells them
// apart by operation.
NativeOutcome native_composite(const NativeRequest& r) {
  // The size is tested first, so ops[0] is not read on an empty batch.
  if (r.ops.size() != 1 || !r.ops[0].is<op::CompositeModule>())
    return NativeOutcome::not_applicable();
  if (auto done = gpu_native_composite_put_alpha(r.gpu, r.ops, r.image, r.mode))
    return NativeOutcome::done(std::move(*done));
  return NativeOutcome::not_applicable();
}

NativeOutcome native_put_alpha(const NativeRequest& r) {
  // The complement of the test in native_composite: every other lone operation goes through, and
  // the shared function decides whether it applies.
  if (r.ops.size() != 1 || r.ops[0].is<op::CompositeModule>())
    return NativeOutcome::not_applicable();
  if (auto done = gpu_native_composite_put_alpha(r.gpu, r.ops, r.image, r.mode))
    return NativeOutcome::done(std::move(*done));
  return NativeOutcome::not_applicable();
}

NativeOutcome native_byte_op(const NativeRequest& r) {
  if (auto done = gpu_native_byte_op(r.gpu, r.ops, r.image, r.mode))
    return NativeOutcome::done(std::move(*done));
  return NativeOutcome::not_applicable();
}

NativeOutcome native_flip_transpose(const NativeRequest& r) {
  NativeGeometryOutcome o = gpu_native_flip_transpose(r.gpu, r.ops, r.image, r.mode);
  // The result is looked at before the refusal, so it would win if both were set.
  if (o.result) return NativeOutcome::done(std::move(*o.result));
  if (o.refusal) return NativeOutcome::refused(std::move(*o.refusal));
  return NativeOutcome::not_applicable();
}

}  // namespace quarne::compute::pool_gpu
