/*
 * Maps a field-type enumerator to its spelled name by indexing a table laid out in enumerator
 * order. The table's size is fieldTypeCount, so each new type needs an entry here at the same
 * position.
 */
#include "fieldtypes.h"

#include <array>

namespace kv {

QString fieldTypeName(TRtcFieldTypes type)
{
    static constexpr std::array<const char *, fieldTypeCount> names = {
        "ft_Unknown", "ft_String", "ft_Smallint", "ft_Integer", "ft_Word", "ft_Boolean",
        "ft_Float", "ft_Currency", "ft_BCD", "ft_Date", "ft_Time", "ft_DateTime", "ft_Bytes",
        "ft_VarBytes", "ft_AutoInc", "ft_Blob", "ft_Memo", "ft_Graphic", "ft_FmtMemo",
        "ft_ParadoxOle", "ft_DBaseOle", "ft_TypedBinary", "ft_Cursor", "ft_FixedChar",
        "ft_WideString", "ft_Largeint", "ft_ADT", "ft_Array", "ft_Reference", "ft_DataSet",
        "ft_OraBlob", "ft_OraClob", "ft_Variant", "ft_Interface", "ft_IDispatch", "ft_Guid",
        "ft_TimeStamp", "ft_FMTBcd", "ft_FixedWideChar", "ft_WideMemo", "ft_OraTimeStamp",
        "ft_OraInterval", "ft_LongWord", "ft_Shortint", "ft_Byte", "ft_Extended",
        "ft_Connection", "ft_Params", "ft_Stream", "ft_TimeStampOffset", "ft_Object", "ft_Single",
    };
    const int i = static_cast<int>(type);
    // Negative values and values at or above fieldTypeCount give an empty string instead of
    // reading past the table.
    return i >= 0 && i < fieldTypeCount ? QString::fromLatin1(names[i]) : QString();
}

} // namespace kv
