// The network information window's settings, kept under the current user's key
// "Software\Drunmoth\<program name>" (Boolean values as 0 or 1).
#pragma once

#include "client/netinfo/netinfo_views.h"

#include <QRect>
#include <QString>

#include <optional>

class Registry;

struct NetinfoSettings {
    std::optional<QRect> position; // left, top, right, bottom
    int windowState = 0;           // 0 normal, 1 minimised, 2 maximised
    bool showToolBar = true;
    bool showStatusBar = true;
    bool showByName = true;
    bool showAllEndpoints = true;
    bool autoRefresh = false;
    bool appendStatistics = false;
    bool autoSave = false;
    bool closeToTray = false;
    int statType = stRoute; // written only: the window always opens on the route view
    int interval = 1000;
    QString lastFile;

    // The key of the program named programName (its file name without extension).
    static QString key(const QString &programName);
    // Values that are missing or unreadable keep their defaults.
    static NetinfoSettings read(const Registry &registry, const QString &key);
    bool write(Registry &registry, const QString &key) const;
};
