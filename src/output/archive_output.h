#pragma once
// The archive's output, the same on every platform: it starts and commits by the plan
// (output/plan.h) over the steps that a platform performs (platform/output_steps.h),
// and names what a failure met. The platform's steps never call up into it: the zip
// command (cmd/zip.cpp) hands them over.
#include <cstddef>
#include <memory>
#include <string>

#include "output/plan.h"
#include "platform/fs.h"
#include "platform/output_steps.h"

namespace dravo::output {

// Starts the output over `steps` by the plan into `out`, which is set either way: after
// a failure it only tells failedPath. Returns 0 or the plan's failure.
int startOutput(std::unique_ptr<platform::OutputSteps> steps, std::unique_ptr<platform::ArchiveOutput>& out);

}  // namespace dravo::output
