#pragma once

#include "rtcvalue.h"

namespace kv {

class MemTable;

/// Packs a local table into a server dataset value. With `ClearFieldDefs` the target is
/// emptied and gets one field per local field in order (memo fields as ft_WideString; with
/// `OnlyDataFields` no calculated or lookup fields); without it the target keeps its fields
/// and rows. Then every row the table presents (filter and master link apply) is appended,
/// each declared field filled from the local field of the same name when that is not null
/// (and, with `OnlyDataFields`, a data field): memos as 8-bit strings, other blobs as bytes
/// (a graphic's picture header stripped), the rest by the class of the declared type. The
/// table's cursor is left at its end.
void TableToRtcDataSet(MemTable *table, RtcDataSet &target, bool ClearFieldDefs,
                       bool OnlyDataFields);

} // namespace kv
