// Setting the calling thread's pipeline telemetry aside for a while: work
// run beside a pipeline (a device sample) leaves no trace in its records.
#pragma once
#include <memory>

namespace quarne::compute {

// While it lives, the calling thread records nothing and its cells are set
// aside; then cells and switch are put back as they were.
class PipelineTelemetryAside {
 public:
  PipelineTelemetryAside();
  ~PipelineTelemetryAside();
  PipelineTelemetryAside(const PipelineTelemetryAside&) = delete;
  PipelineTelemetryAside& operator=(const PipelineTelemetryAside&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace quarne::compute
