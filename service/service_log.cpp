// Implementation of service_log.h.
#include "service/service_log.h"

#include <QDir>

void ServiceLogs::openAll(const QString &directory)
{
    const QDir dir(directory);
    // Root and the group of the log directory read them (the data log holds packet payloads);
    // nobody else.
    service.setFileMode(0640);
    LogData.setFileMode(0640);
    LogL2.setFileMode(0640);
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
