#include "quarne/image/stat_result.h"

#include "common/checked.h"

namespace quarne::image {

StatResult StatResult::from_bands(std::span<const StatBand> bands) {
  const auto to_int = [](double v) { return common::saturating_cast<std::int64_t>(v); };
  std::vector<std::int64_t> count, median;
  std::vector<double> sum, sum2, mean, rms, var, stddev;
  std::vector<StatPair> extrema;
  const std::size_t n = bands.size();
  for (auto* v : {&count, &median}) v->reserve(n);
  for (auto* v : {&sum, &sum2, &mean, &rms, &var, &stddev}) v->reserve(n);
  extrema.reserve(n);
  for (const StatBand& b : bands) {
    count.push_back(to_int(b[0]));
    sum.push_back(b[1]);
    sum2.push_back(b[2]);
    mean.push_back(b[3]);
    median.push_back(to_int(b[4]));
    rms.push_back(b[5]);
    var.push_back(b[6]);
    stddev.push_back(b[7]);
    extrema.emplace_back(to_int(b[8]), to_int(b[9]));
  }
  return StatResult{std::move(count), std::move(sum),  std::move(sum2),
                    std::move(mean),  std::move(median), std::move(rms),
                    std::move(var),   std::move(stddev), std::move(extrema)};
}

}  // namespace quarne::image
