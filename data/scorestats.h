#pragma once

#include "uRtcMemDataSetII.h"

#include <vector>

namespace kv {

/// Sorts the scores in ascending order (the first step of the percentile rank).
void bublerank(std::vector<double> &scores);
/// The percentile table of ascending `sorted` scores: D - 1 entries (D = 100 below 2000
/// scores, else 1000); entry j is the score at position ceil(j * N / D). With fewer than 100
/// scores the last positions lie past the top score; those entries hold the top score.
TdoubleList baifenweiget99point(const std::vector<double> &sorted);
/// The percentile table of unsorted scores, the same as baifenweiget99point of the sorted
/// scores; exam scores take few distinct values, which are counted instead of sorted.
TdoubleList percentileTableOf(const std::vector<double> &scores);
/// The rank of score `s` in `table`: 1 below the first entry, D at or above the last, else
/// j + 1 for the smallest j with t(j) <= s <= t(j+1).
int baifenweijieguo(const TdoubleList &table, double s);
/// The nine-level grade of a standard score: upper level on a boundary, except 1.75 (8).
int nineLevel(double z);

} // namespace kv
