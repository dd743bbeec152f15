// SPDX-License-Identifier: MIT
// The repeat-width search stage: finds RepeatWidth for SourceImage while the progress window runs.
#include "decode/kernels.h"
#include "decode/pixel_buffer.h"
#include "decode/stages.h"
#include "platform/platform.h"
#include "progress/progress.h"

std::int32_t RepeatWidth = 0;

namespace {

struct CandidateRange {
  int first;
  int last;
};

void ReportCandidate(int shift, void* context) {
  const auto* range = static_cast<const CandidateRange*>(context);
  ProgressPercent.store(CandidatePercent(shift, range->first, range->last),
                        std::memory_order_relaxed);
}

}  // namespace

int FindRepeatWidth(int /*value*/) {
  ProgressCaption = "Analyzing image...";
  // Only a picture of 1..ImageMaxSide pixels each way gives a block: outside those sizes no
  // candidate would reach 100 % and the progress window would never end.
  PixelBuffer block{};
  if (!ReadImageBlock(0, block)) return 0;

  CandidateRange range{block.width >> 4, block.width >> 2};
  ProgressPercent.store(0, std::memory_order_relaxed);
  const int window = StartThread(RunProgressWindow, 0);
  const RepeatSearch found = SearchRepeatWidth(block.pixels, block.width, block.height,
                                               ShippedSearchKernel(), HardwareThreads(),
                                               ReportCandidate, &range);
  if (found.shift >= 0) RepeatWidth = found.shift;
  WaitThread(window);
  FreeBlock(block.pixels);
  return 0;
}
