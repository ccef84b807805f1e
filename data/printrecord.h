#pragma once

#include <QString>

namespace kv {

class RtcClientModule;

/// One print job as the data service's print records take it: the document and where and
/// how it was printed. Who printed it, for which school and when, the service takes from
/// the signed-in session and its own clock.
struct PrintRecord
{
    QString templateFile; ///< the template's file name, without its folder
    QString title;        ///< the document's title
    QString printer;      ///< the printer the job went to
    int copies = 0;       ///< copies the user gets
    int pages = 0;        ///< pages of one copy
};

/// Sends the record of a print job to the data service ("PRINTLOG", docs/protocol.md).
/// Raises kv::Error "保存打印记录失败…" with the service's text when it is not recorded.
void recordPrint(RtcClientModule &client, const PrintRecord &record);

} // namespace kv
