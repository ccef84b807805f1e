#pragma once

#include "rtcclient.h"

#include <QByteArray>
#include <QString>

namespace kv {

/// The program's settings file (INI): the data server in group [remote] (the client module's
/// keys), the code page of password digests, the embedded service's folder and the exam
/// project in [client].
/// Without a server address the program runs the data service itself (the embedded default).
struct AppSettings
{
    QString file;                          ///< the file these settings came from
    RtcClientSettings remote;              ///< data server connection
    bool embedded = true;                  ///< no server configured: run the service in-process
    QByteArray codePage = "GBK";           ///< ANSI code page of password digests
    QString dataFolder;                    ///< folder of the embedded service's database
    QString examProject;                   ///< exam project of the workspace ("" for the default)

    /// Reads the settings from `file`; a missing file gives the defaults. A value that does
    /// not parse (or an unknown code page) raises kv::Error naming the key.
    static AppSettings load(const QString &file);
    /// The settings file: $KALVENTO_SETTINGS when set, else kalvento.ini in the user's
    /// configuration folder.
    static QString defaultFile();
    /// The user's data folder, where the embedded service keeps its demo database.
    static QString defaultDataFolder();
};

} // namespace kv
