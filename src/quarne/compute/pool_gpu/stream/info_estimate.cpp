/*
 * Prices the host memory that a copy of a header record takes, as a sum over its optional parts.
 * Two helpers price a list: one by element size alone, the other adding the buffer held in field 0
 * of its tuples. The main function starts from a flat amount and adds palette, lists and colour
 * profile; an absent part adds 0.
 */
#include "quarne/compute/pool_gpu/stream/info_estimate.h"

namespace quarne::compute::pool_gpu::stream {

namespace {

template <class L>
std::uint64_t list_bytes(const std::optional<L>& list) {
  if (!list) return 0;
  return static_cast<std::uint64_t>(list->size()) * sizeof(typename L::value_type);
}

template <class T>
std::uint64_t tuple_list_bytes(const std::optional<std::vector<T>>& list) {
  if (!list) return 0;
  std::uint64_t n = static_cast<std::uint64_t>(list->size()) * sizeof(T);
  // The owned byte buffers inside each entry count with their lengths.
  for (const auto& entry : *list) n += std::get<0>(entry).size();
  return n;
}

}  // namespace

std::uint64_t info_byte_estimate(const std::optional<kestrine::ImageInfo>& info) {
  if (!info) return 0;
  // A record with a 768-byte palette, no alpha and nothing else gives 4096 + 768 = 4864.
  std::uint64_t n = 4096;
  if (info->palette) n += info->palette->rgb.size() + info->palette->alpha.size();
  const auto& src = info->source;
  n += list_bytes(src.reserved_pairs);
  n += list_bytes(src.reserved_triples_a);
  n += list_bytes(src.reserved_triples_b);
  n += list_bytes(src.reserved_triples_c);
  n += tuple_list_bytes(src.reserved_named_blobs);
  // The helper above adds the buffers in field 0; field 1 of these tuples is a buffer too and is
  // added here.
  if (src.reserved_named_blobs)
    for (const auto& entry : *src.reserved_named_blobs) n += std::get<1>(entry).size();
  n += tuple_list_bytes(src.reserved_named_sizes);
  n += list_bytes(src.reserved_sextets);
  n += tuple_list_bytes(src.reserved_tagged);
  if (src.reserved_records) {
    n += static_cast<std::uint64_t>(src.reserved_records->size()) *
         sizeof(typename decltype(src.reserved_records)::value_type::value_type);
    // The record size above leaves out the elements of the nested list in field 0, charged here at
    // 16 bytes apiece.
    for (const auto& entry : *src.reserved_records)
      n += static_cast<std::uint64_t>(std::get<0>(entry).size()) * 16;
  }
  n += list_bytes(src.reserved_values);
  if (src.reserved_codes) n += static_cast<std::uint64_t>(src.reserved_codes->first.size()) * 4;
  if (info->source_color.icc)
    n += info->source_color.icc->name.size() + info->source_color.icc->data.size();
  return n;
}

}  // namespace quarne::compute::pool_gpu::stream
