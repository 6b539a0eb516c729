// Dropping a deeply nested structure (chains whose sources or operand images
// are themselves chains) one level at a time instead of recursing.
#pragma once
#include <memory>

namespace quarne::detail {

// Drops `handle`. When that frees an object whose destructor hands its own
// nested handles here, those are dropped in a loop by the outermost call on
// this thread, so the stack depth stays constant however deep the nesting.
void release_later(std::shared_ptr<const void> handle) noexcept;

}  // namespace quarne::detail
