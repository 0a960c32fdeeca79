// Implementation of service_log.h.
#include "service/service_log.h"

#include <QDir>

void ServiceLogs::openAll(const QString &directory)
{
    const QDir dir(directory);
    service.open(dir.filePath(serviceLogName()));
    LogData.open(dir.filePath(dataLogName()));
    LogL2.open(dir.filePath(linkLogName()));
}

void ServiceLogs::closeAll()
{
    service.close();
    LogData.close();
    LogL2.close();
}
